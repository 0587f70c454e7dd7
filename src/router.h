// Router: the expert transition matrix, prediction and update, the router
// state file, and training from a corpus.
//
// A matrix is expert_count x expert_count counts indexed [previous][next].
// Counts start at 1 or come from a state file; halving never takes a count
// below 1, and no arithmetic on counts can overflow whatever a file holds.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
        } else if (counted > maxima_[r]) {
            maxima_[r] = counted;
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

// Internal; exposed for tests.
std::string matrix_to_json(const TransitionMatrix& m);
TransitionMatrix json_to_matrix(std::string_view json);

}  // namespace lexpak
