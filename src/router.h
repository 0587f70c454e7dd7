// Router: the expert transition matrix, prediction and update, the router
// state file, and training from a corpus.
//
// A matrix is expert_count x expert_count counts indexed [previous][next].
// Counts start at 1 or come from a state file; halving never takes a count
// below 1, and no arithmetic on counts can overflow whatever a file holds.
#pragma once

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
void update_transition_matrix(int prev_expert, int actual_expert, TransitionMatrix& matrix);

// A private copy of a matrix for one message, in one flat block, with each
// row's sum and largest count kept current: predicting and counting cost a
// few operations unless the row is halved. Predicts and counts exactly as
// predict_next_expert and update_transition_matrix do on the matrix itself.
// The matrix must be square (load_router guarantees it for the engine's).
class RouterCopy {
public:
    explicit RouterCopy(const TransitionMatrix& m);
    int predict(int prev_expert);
    void update(int prev_expert, int actual_expert);

private:
    std::span<int32_t> row(int r);
    void refresh(int r);
    // A message touches few rows: their sums and maxima are found on first use.
    void ensure_fresh(int r);

    size_t width_;
    std::vector<int32_t> counts_;
    std::vector<int64_t> sums_;
    std::vector<int32_t> maxima_;
    std::vector<bool> fresh_;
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
