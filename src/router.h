// Router: the expert transition matrix, prediction and update, the router
// state file, and training from a corpus.
//
// A matrix is expert_count x expert_count counts indexed [previous][next].
// Counts start at 1 or come from a state file; halving never takes a count
// below 1, and no arithmetic on counts can overflow whatever a file holds.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tokenizer.h"
#include "vocab.h"

namespace lexpak {

using TransitionMatrix = std::vector<std::vector<int32_t>>;

// A row whose sum exceeds this after an increment is halved.
inline constexpr int64_t kRowSumLimit = 128;

// The built-in default state, in the spaced bracket form.
extern const std::string_view EMBEDDED_ROUTER_STATE;

int predict_next_expert(int prev_expert, const TransitionMatrix& matrix);
// Counts the transition and halves the row when its sum passes the limit, in
// 64-bit arithmetic, so a count at the 32-bit limit goes on exactly as exact
// arithmetic would (its row is then halved at once, back within 32 bits). A
// result that 32 bits cannot hold, which only a row kept below the limit by
// negative counts can reach, is refused with std::overflow_error; the codec's
// RouterCopy keeps 64-bit counts and never meets it.
void update_transition_matrix(int prev_expert, int actual_expert, TransitionMatrix& matrix);

// A starting matrix prepared once for the copies of many messages: counts in
// 64 bits with each row's sum and largest count. Immutable; shared by threads.
struct RouterTable {
    static constexpr int kWidth = kExpertCount;
    std::vector<int64_t> counts;  // kWidth x kWidth, row by row
    std::array<int64_t, kWidth> sums{};
    std::array<int64_t, kWidth> maxima{};
};
// Throws std::invalid_argument unless the matrix is kWidth x kWidth.
RouterTable prepare_router(const TransitionMatrix& m);

// A private copy of the matrix for one message. A row is copied from the
// table only when it is first counted, so a short message costs a few rows,
// not the whole matrix; counts are 64-bit, so they follow exact arithmetic
// whatever the table holds (a message counts fewer than 2^31 transitions).
// Predicts and counts exactly as predict_next_expert and
// update_transition_matrix do on the matrix itself.
class RouterCopy {
public:
    static constexpr int kWidth = RouterTable::kWidth;

    explicit RouterCopy(const RouterTable& table);

    int predict(int prev_expert) {
        int& cached = predicted_[static_cast<size_t>(prev_expert)];
        if (cached < 0) cached = predict_row(prev_expert);
        return cached;
    }
    void update(int prev_expert, int actual_expert) {
        const auto r = static_cast<size_t>(prev_expert);
        predicted_[r] = -1;
        if ((copied_ & (uint32_t{1} << r)) == 0) copy_row(r);
        const int64_t counted = ++own_[r][static_cast<size_t>(actual_expert)];
        if (++sums_[r] > kRowSumLimit) {
            halve_row(r);
        } else {
            maxima_[r] = std::max(maxima_[r], counted);  // a select, not a branch
        }
    }

private:
    int predict_row(int prev_expert) const;
    void copy_row(size_t r);
    void halve_row(size_t r);

    const RouterTable& table_;
    std::array<const int64_t*, kWidth> rows_{};
    std::array<int64_t, kWidth> sums_{};
    std::array<int64_t, kWidth> maxima_{};
    std::array<int, kWidth> predicted_{};  // -1 until asked
    uint32_t copied_ = 0;                  // bit r: row r lives in own_
    std::array<std::array<int64_t, kWidth>, kWidth> own_;  // written row by row, on first count
};

// A number of a router state text outside the 32-bit range. what() is
// "stoi", the message of the standard conversion; the fields say where.
class RouterNumberOutOfRange : public std::out_of_range {
public:
    RouterNumberOutOfRange(size_t at, std::string digits)
        : std::out_of_range("stoi"), offset(at), number(std::move(digits)) {}
    size_t offset;       // byte offset of the number in the text
    std::string number;  // the digits as written
};

// Scans a router state text and checks that it is expert_count x
// expert_count; `label` names the state in errors (std::invalid_argument
// for a wrong shape, RouterNumberOutOfRange for a number outside 32 bits).
TransitionMatrix parse_router_state(std::string_view text, const std::string& label,
                                    int expert_count);
// The built-in default state, scanned once per process.
const TransitionMatrix& builtin_matrix();

// Writes the compact text form. Replaces the file atomically (temporary file in
// the same folder, then rename); throws std::runtime_error
// "Cannot write router state to: <path>" on any failure.
void save_router(const TransitionMatrix& matrix, const std::string& filepath);
// Reads a state file, or the built-in default (with a warning on std::cerr)
// when it cannot be opened for whatever reason (missing, unreadable, a
// directory or other non-regular file). Throws std::invalid_argument when the
// matrix is not expert_count x expert_count or the file is larger than
// kMaxRouterStateBytes, and RouterNumberOutOfRange ("stoi") for a number
// outside the 32-bit range.
TransitionMatrix load_router(const std::string& filepath, int expert_count);
// The same; *file_bytes receives the bytes of the file when it was read, and
// nothing when the built-in state took its place.
TransitionMatrix load_router(const std::string& filepath, int expert_count,
                             std::optional<std::string>* file_bytes);

// Counts expert transitions of consecutive tokens of `corpus_text` into a
// matrix of ones, as training does, and returns it.
TransitionMatrix count_transitions(std::string_view corpus_text, const VocabIndex& vocab_to_idx,
                                   int expert_count, int expert_size);

// Counts expert transitions of consecutive tokens of `corpus_text` into a
// matrix of ones, saves it to output_filepath and returns it. Writes two
// progress lines to `progress` (standard output unless told otherwise).
TransitionMatrix train_router_on_corpus(std::string_view corpus_text,
                                        const VocabIndex& vocab_to_idx, int expert_count,
                                        int expert_size, const std::string& output_filepath,
                                        std::ostream& progress);
TransitionMatrix train_router_on_corpus(std::string_view corpus_text,
                                        const VocabIndex& vocab_to_idx, int expert_count,
                                        int expert_size, const std::string& output_filepath);

// ---------------------------------------------------------------------------
// Counting for training a word list on messages.
//
// Every message counts each of its distinct tokens (word and spacing) once, by
// its lowercased word: as kCodable, or as kMixed when no casing code restores
// its letter case (such a word is spelled out whatever the list holds). A
// token that recurs within a message would be a back-reference, so only its
// first occurrence needs an index. Tokens are the codec's: runs of two or
// three words joined by single spaces merge when their lowercased text is one
// of `phrases`; other words come back whole. With `candidates`, each distinct
// run of two or three words joined by single spaces (before merging) also
// counts once per message, as kPhrase.
//
// Memory stays within `capacity` keys: when the table would pass it, the keys
// of the smallest counts are dropped and the largest count dropped is added
// to floor(). Afterwards any count may fall short by at most floor(), and
// every key whose true count exceeds floor() is still there; counting once
// more with only those keys (restricted()) makes their counts exact.
class TrainingCounter {
public:
    enum Kind : uint8_t { kCodable = 0, kMixed = 1, kPhrase = 2 };
    static constexpr size_t kKinds = 3;

    TrainingCounter(std::shared_ptr<const VocabIndex> phrases, bool candidates, size_t capacity);

    // Counts one message; `scratch` is the calling thread's.
    void add(std::string_view message, TokenizerScratch& scratch);
    // Adds the counts of another counter (its floor adds to this one's).
    void merge(const TrainingCounter& other);
    // A counter with the same phrases and keys, every count 0, that counts
    // only those keys from now on.
    TrainingCounter restricted() const;
    // A fresh counter with the same phrases, mode and capacity.
    TrainingCounter empty_copy() const;
    // A fresh counter for a little text on its way into this one (by merge):
    // same phrases and mode, never pruned.
    TrainingCounter front() const;

    // f(kind, lowercased key, count) for every key.
    template <typename F>
    void for_each(F f) const {
        for (const Slot& slot : slots_) {
            if (slot.count != 0 || (closed_ && slot.hash != 0)) f(Kind(slot.kind), key(slot), slot.count);
        }
    }
    uint64_t count(Kind kind, std::string_view lowered) const;

    uint64_t floor() const { return floor_; }
    uint64_t messages() const { return messages_; }
    uint64_t bytes() const { return bytes_; }
    size_t size() const { return used_; }
    size_t capacity() const { return capacity_; }
    bool candidates() const { return candidates_; }
    // Whether only the keys it holds are counted (see restricted()).
    bool closed() const { return closed_; }
    const std::shared_ptr<const VocabIndex>& phrases() const { return phrases_; }

    // A compact byte form, for sending counts between processes.
    std::string serialize() const;
    static TrainingCounter deserialize(std::string_view data,
                                       std::shared_ptr<const VocabIndex> phrases);

private:
    struct Slot {
        uint64_t hash = 0;     // 0: free (a real hash of 0 is stored as 1)
        uint64_t count = 0;
        uint32_t offset = 0;   // of the key in pool_
        uint32_t length = 0;
        uint8_t kind = 0;
    };

    std::string_view key(const Slot& slot) const {
        return std::string_view(pool_).substr(slot.offset, slot.length);
    }
    // Adds `n` to the key (lowercased from `text`), inserting it unless the
    // counter is closed.
    void bump(Kind kind, const char* text, size_t length, uint64_t hash, uint64_t n, bool lowered);
    void grow();
    void prune();

    std::shared_ptr<const VocabIndex> phrases_;
    bool candidates_ = false;
    bool closed_ = false;
    size_t capacity_ = 0;
    std::vector<Slot> slots_;
    size_t used_ = 0;
    std::string pool_;
    uint64_t floor_ = 0;
    uint64_t messages_ = 0;
    uint64_t bytes_ = 0;
    // Per message: tokens and phrases already counted in it.
    std::vector<uint64_t> seen_;
    std::vector<TokenSpan> spans_;
};

// Internal; exposed for tests.
std::string matrix_to_json(const TransitionMatrix& m);
TransitionMatrix json_to_matrix(std::string_view json);

}  // namespace lexpak
