/*
 * Keeps the expert transition counts that predict each word's expert, reads and writes them as
 * bracketed number text, and learns them from a corpus. load_router reads the file, or falls back
 * to the built-in state, and passes it through parse_router_state, which scans with json_to_matrix
 * and then checks the shape. For coding, prepare_router turns a checked matrix into a shared
 * RouterTable, and each message's RouterCopy copies a row only when it first changes it.
 * TrainingCounter is an open-addressing table of lowercased keys whose bytes live in one pool: add
 * tokenizes a message and calls bump, prune keeps the table within capacity, and merge and
 * serialize combine counters.
 */
#include "router.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "tokenizer.h"

namespace lexpak {

namespace {

// Every word outside the vocabulary counts as this expert, so a matrix needs
// at least this many rows and columns.
constexpr int kMinExpertCount = kLiteralExpert + 1;
// Halving divides every count of a row by this, keeping it at least kMinCount.
constexpr int32_t kHalvingDivisor = 2;
// Counts never go below this: count_transitions fills every cell with it, and halving raises a
// result of 0 back to it.
constexpr int32_t kMinCount = 1;

const char* const kWriteError = "Cannot write router state to: ";

// Plain ASCII test, so it takes any char value and does not depend on the locale.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Names the shape of a scanned matrix for the rejection message.
std::string describe_shape(const TransitionMatrix& m) {
    // Each row is compared with row 0 and the first mismatch is reported; an empty or one-row
    // matrix skips the loop.
    for (size_t r = 1; r < m.size(); ++r) {
        if (m[r].size() != m[0].size()) {
            return "rows of unequal length (row 0 has " + std::to_string(m[0].size()) +
                   " entries, row " + std::to_string(r) + " has " +
                   std::to_string(m[r].size()) + ")";
        }
    }
    // The guard keeps m[0] from being read when nothing was scanned, which yields "a 0 x 0
    // matrix".
    const size_t columns = m.empty() ? 0 : m[0].size();
    return "a " + std::to_string(m.size()) + " x " + std::to_string(columns) + " matrix";
}

bool is_square_of(const TransitionMatrix& m, int expert_count) {
    // A negative expert_count becomes 0 instead of a huge size_t, so only an empty matrix can
    // match it.
    const auto side = static_cast<size_t>(std::max(expert_count, 0));
    return m.size() == side &&
           std::all_of(m.begin(), m.end(), [&](const auto& row) { return row.size() == side; });
}

}  // namespace

// Read with json_to_matrix, like a file, and held to the same square-shape check in
// parse_router_state.
const std::string_view EMBEDDED_ROUTER_STATE =
    "[[16, 1, 9, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3], "
    "[4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[8, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[2, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1], "
    "[1, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]]";

namespace {

// 64 bits hold the sum of any row a file can describe without overflow
// (fewer than 2^32 counts of magnitude at most 2^31).
template <typename Count>
int64_t row_sum(std::span<const Count> row) {
    // Used both for the int32 rows of a TransitionMatrix and for the int64 rows of RouterCopy.
    int64_t sum = 0;
    for (Count v : row) sum += v;
    return sum;
}

// Prediction from one row, given its largest count.
template <typename Count>
int predict_in_row(int prev_expert, std::span<const Count> row, Count max_val) {
    // A tie that includes staying in the same expert is decided for staying.
    if (row[static_cast<size_t>(prev_expert)] == max_val) return prev_expert;
    // Otherwise the lowest column holding the maximum wins. For row [3,5,5], prev 0 gives 1 and
    // prev 2 stays at 2. max_val must occur in the row.
    return static_cast<int>(std::find(row.begin(), row.end(), max_val) - row.begin());
}

// Integer division truncates, so 7 gives 3, while 1 gives 0 and is raised to 1; zero or negative
// counts also come back as 1.
int64_t halved_count(int64_t v) { return std::max<int64_t>(kMinCount, v / kHalvingDivisor); }

}  // namespace

int predict_next_expert(int prev_expert, const TransitionMatrix& matrix) {
    // prev_expert must be a valid row index; it is not checked.
    const std::span<const int32_t> row = matrix[static_cast<size_t>(prev_expert)];
    if (row.empty()) return prev_expert;
    return predict_in_row(prev_expert, row, *std::max_element(row.begin(), row.end()));
}

void update_transition_matrix(int prev_expert, int actual_expert, TransitionMatrix& matrix) {
    std::vector<int32_t>& row = matrix[static_cast<size_t>(prev_expert)];
    const auto column = static_cast<size_t>(actual_expert);
    // Both values are taken in 64 bits, so the increment and the sum cannot overflow before the
    // limit test.
    const int64_t counted = int64_t{row[column]} + 1;
    const int64_t sum = row_sum(std::span<const int32_t>(row)) + 1;
    // Example with the limit of 128: in row [100,28], adding to column 0 makes the sum 129, so the
    // row is halved to [50,14]; a row summing 127 just takes the increment.
    if (sum <= kRowSumLimit) {
        if (counted > std::numeric_limits<int32_t>::max()) {
            throw std::overflow_error("router count beyond 32 bits in a row held below the halving limit");
        }
        row[column] = static_cast<int32_t>(counted);
        return;
    }
    // Halving brings every count, the new one included, within 32 bits.
    for (size_t c = 0; c < row.size(); ++c) {
        // The column being counted uses the incremented value, so the new count is halved along
        // with the others and is not lost.
        row[c] = static_cast<int32_t>(halved_count(c == column ? counted : int64_t{row[c]}));
    }
}

// Flattens the matrix row by row and works out each row's sum and largest count once, so
// RouterCopy never has to rescan the table.
RouterTable prepare_router(const TransitionMatrix& m) {
    constexpr auto kWidth = static_cast<size_t>(RouterTable::kWidth);
    if (!is_square_of(m, RouterTable::kWidth)) {
        throw std::invalid_argument("the router matrix must be " + std::to_string(kWidth) + " x " +
                                    std::to_string(kWidth));
    }
    RouterTable table;
    table.counts.reserve(kWidth * kWidth);
    for (size_t r = 0; r < kWidth; ++r) {
        table.counts.insert(table.counts.end(), m[r].begin(), m[r].end());
        table.sums[r] = row_sum(std::span<const int32_t>(m[r]));
        table.maxima[r] = *std::max_element(m[r].begin(), m[r].end());
    }
    return table;
}

RouterCopy::RouterCopy(const RouterTable& table)
    : table_(table), sums_(table.sums), maxima_(table.maxima) {
    // Every row starts pointing into the shared table, which is held by reference and must outlive
    // this copy.
    for (size_t r = 0; r < static_cast<size_t>(kWidth); ++r) rows_[r] = table.counts.data() + r * kWidth;
    // -1 marks a row whose prediction has not been computed; update sets it back to -1.
    predicted_.fill(-1);
}

int RouterCopy::predict_row(int prev_expert) const {
    const auto r = static_cast<size_t>(prev_expert);
    // Reads maxima_, which update keeps current, so a prediction costs one pass over the row and
    // no max search.
    return predict_in_row(prev_expert, std::span<const int64_t>(rows_[r], kWidth), maxima_[r]);
}

void RouterCopy::copy_row(size_t r) {
    // From here on the row is read from own_, so later predictions see this message's counts and
    // the table stays untouched.
    std::copy_n(rows_[r], kWidth, own_[r].begin());
    rows_[r] = own_[r].data();
    // The mask is a uint32_t shifted by r, so this bookkeeping holds only for row indices below
    // 32.
    copied_ |= uint32_t{1} << r;
}

void RouterCopy::halve_row(size_t r) {
    // Runs only after copy_row, because update copies first. Sum and maximum are worked out again
    // because halving changes both.
    int64_t sum = 0;
    int64_t max_val = std::numeric_limits<int64_t>::min();
    for (int64_t& v : own_[r]) {
        v = halved_count(v);
        sum += v;
        max_val = std::max(max_val, v);
    }
    sums_[r] = sum;
    maxima_[r] = max_val;
}

std::string matrix_to_json(const TransitionMatrix& m) {
    // Compact form with no spaces, e.g. {{1,2},{3,4}} becomes "[[1,2],[3,4]]"; rows of unequal
    // length are written as they are.
    std::string out = "[";
    for (size_t r = 0; r < m.size(); ++r) {
        if (r > 0) out += ',';
        out += '[';
        for (size_t c = 0; c < m[r].size(); ++c) {
            if (c > 0) out += ',';
            out += std::to_string(m[r][c]);
        }
        out += ']';
    }
    out += ']';
    return out;
}

// A tolerant bracket-and-number scanner, not a JSON parser: only the innermost
// brackets make rows, empty rows vanish, and anything it does not understand
// is skipped.
TransitionMatrix json_to_matrix(std::string_view json) {
    TransitionMatrix result;
    std::vector<int32_t> current_row;
    bool in_inner = false;
    size_t i = 0;
    while (i < json.size()) {
        const char c = json[i];
        if (c == '[') {
            // A '[' inside a row drops the numbers read so far in it, so "[1 [2]]" yields {{2}}.
            if (in_inner) current_row.clear();
            in_inner = true;
            ++i;
        } else if (c == ']') {
            // Example: "[[1, 2], [], [3]]" yields {{1,2},{3}}. The empty pair adds nothing and
            // leaves in_inner set, and the outer brackets make no row.
            if (!current_row.empty()) {
                result.push_back(current_row);
                current_row.clear();
                in_inner = false;
            }
            ++i;
        } else if (is_digit(c) || (c == '-' && i + 1 < json.size() && is_digit(json[i + 1]))) {
            size_t end = i + 1;
            while (end < json.size() && is_digit(json[end])) ++end;
            int32_t value = 0;
            // The range holds only digits, after an optional leading '-', so from_chars either
            // reads all of it or reports that it is out of range.
            const auto [ptr, ec] = std::from_chars(json.data() + i, json.data() + end, value);
            // Same failure as the standard string-to-int conversion, so callers
            // see one error for every number outside the 32-bit range.
            if (ec == std::errc::result_out_of_range) {
                throw RouterNumberOutOfRange(i, std::string(json.substr(i, end - i)));
            }
            current_row.push_back(value);
            i = end;
        } else {
            ++i;
        }
    }
    return result;
}

void save_router(const TransitionMatrix& matrix, const std::string& filepath) {
    // Written beside the target and renamed over it, so a failed save never
    // leaves a truncated file where a good one was.
    const std::string temp_path = filepath + ".tmp." + std::to_string(::getpid());
    const std::string text = matrix_to_json(matrix);
    bool written = false;
    {
        std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
        if (out) {
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            // Flush and close are both checked, because a write error can first show up when the
            // stream is closed.
            out.flush();
            written = static_cast<bool>(out);
            out.close();
            written = written && !out.fail();
        } else {
            // Nothing was created, so there is nothing to remove.
            throw std::runtime_error(kWriteError + filepath);
        }
    }
    std::error_code ec;
    // The error_code overloads do not throw, so a failed rename reaches the cleanup below. The
    // removal reuses ec and its own failure is ignored.
    if (written) std::filesystem::rename(temp_path, filepath, ec);
    if (!written || ec) {
        std::filesystem::remove(temp_path, ec);
        throw std::runtime_error(kWriteError + filepath);
    }
}

TransitionMatrix parse_router_state(std::string_view text, const std::string& label,
                                    int expert_count) {
    // Numbers outside 32 bits throw from the scan itself, before the shape is checked.
    TransitionMatrix matrix = json_to_matrix(text);
    // The codec indexes every expert number against the matrix, so a wrong
    // shape must stop here rather than reach it.
    if (!is_square_of(matrix, expert_count)) {
        throw std::invalid_argument("Router state " + label + " holds " + describe_shape(matrix) +
                                    "; lexpak needs " + std::to_string(expert_count) + " x " +
                                    std::to_string(expert_count));
    }
    return matrix;
}

const TransitionMatrix& builtin_matrix() {
    // A function-local static is initialised once even under concurrent first calls. Its shape is
    // not checked here.
    static const TransitionMatrix matrix = json_to_matrix(EMBEDDED_ROUTER_STATE);
    return matrix;
}

TransitionMatrix load_router(const std::string& filepath, int expert_count) {
    return load_router(filepath, expert_count, nullptr);
}

TransitionMatrix load_router(const std::string& filepath, int expert_count,
                             std::optional<std::string>* file_bytes) {
    // Cleared first, so an exception or a fallback never leaves bytes from an earlier call in it.
    if (file_bytes != nullptr) file_bytes->reset();
    AssetFile file = read_asset_file(filepath, kMaxRouterStateBytes);
    // A file that is too large is an error, not a reason to fall back; every other status except
    // kRead falls back to the built-in state.
    if (file.status == AssetFile::Status::kTooLarge) {
        throw std::invalid_argument("Router state '" + filepath + "' holds " +
                                    std::to_string(file.size) +
                                    " bytes; lexpak reads router states of at most " +
                                    std::to_string(kMaxRouterStateBytes) + " bytes");
    }
    if (file.status != AssetFile::Status::kRead) {
        std::cerr << "[WARN] Router state '" << filepath
                  << "' not found on disk. Loading embedded router state from memory.\n";
        // The built-in state is still checked against expert_count, so a count it does not match
        // throws even when no file exists.
        return parse_router_state(EMBEDDED_ROUTER_STATE, "'" + filepath + "'", expert_count);
    }
    // Set before parsing, so the caller has the bytes even when the parse below throws.
    if (file_bytes != nullptr) *file_bytes = file.bytes;
    return parse_router_state(file.bytes, "'" + filepath + "'", expert_count);
}

TransitionMatrix count_transitions(std::string_view corpus_text, const VocabIndex& vocab_to_idx,
                                   int expert_count, int expert_size) {
    // Repeated here because this function can be called directly; the check guarantees that the
    // row and column of kLiteralExpert exist.
    if (expert_count < kMinExpertCount) {
        throw std::invalid_argument("Router training needs at least " +
                                    std::to_string(kMinExpertCount) + " experts, got " +
                                    std::to_string(expert_count));
    }
    const auto side = static_cast<size_t>(expert_count);
    TransitionMatrix matrix(side, std::vector<int32_t>(side, kMinCount));
    // The codec starts from expert 0 too, so the first word counts in row 0.
    int prev_expert = 0;
    const SpannedText spans = tokenize_spans(corpus_text, vocab_to_idx, nullptr);
    for (const TokenSpan& token : spans.tokens) {
        const std::string_view word =
            corpus_text.substr(token.word_begin, token.word_end - token.word_begin);
        const int actual = get_actual_expert(word, vocab_to_idx, expert_size);
        // Starting from ones and halving once a row passes 128 keeps every count between 1 and
        // 128, so the 32-bit overflow error cannot occur here.
        update_transition_matrix(prev_expert, actual, matrix);
        prev_expert = actual;
    }
    return matrix;
}

TransitionMatrix train_router_on_corpus(std::string_view corpus_text,
                                        const VocabIndex& vocab_to_idx, int expert_count,
                                        int expert_size, const std::string& output_filepath,
                                        std::ostream& progress) {
    // Checked before any progress output, so a rejected call prints nothing.
    if (expert_count < kMinExpertCount) {
        throw std::invalid_argument("Router training needs at least " +
                                    std::to_string(kMinExpertCount) + " experts, got " +
                                    std::to_string(expert_count));
    }
    progress << "--- ROUTER TRAINING PHASE STARTED ---\n";
    TransitionMatrix matrix = count_transitions(corpus_text, vocab_to_idx, expert_count, expert_size);
    // A failed save throws before the completion line is written.
    save_router(matrix, output_filepath);
    progress << "Training completed. Saved pre-trained matrix to '" << output_filepath
             << "'.\n\n";
    return matrix;
}

TransitionMatrix train_router_on_corpus(std::string_view corpus_text,
                                        const VocabIndex& vocab_to_idx, int expert_count,
                                        int expert_size, const std::string& output_filepath) {
    return train_router_on_corpus(corpus_text, vocab_to_idx, expert_count, expert_size,
                                  output_filepath, std::cout);
}

}  // namespace lexpak

// ---------------------------------------------------------------------------
// TrainingCounter

namespace lexpak {

namespace {

// A power of two, as are its doublings. Every table here picks slots with hash & (size - 1), which
// depends on that.
constexpr size_t kMinCounterSlots = 64;
// Words a phrase candidate spans: two or three, as the tokenizer merges them.
constexpr size_t kLongestCandidate = 3;
constexpr uint64_t kKindMix = 0x9E3779B97F4A7C15ULL;

uint64_t kind_hash(uint64_t hash, TrainingCounter::Kind kind) {
    // The kind is mixed into the hash so that the same text counted under two kinds lands in
    // different slots. 0 means a free slot, so it becomes 1.
    const uint64_t h = hash ^ (static_cast<uint64_t>(kind) + 1) * kKindMix;
    return h == 0 ? 1 : h;
}

// Adds `h` to a per-message set of hashes (open addressing, 0 free); false
// when it was there.
bool insert_seen(std::vector<uint64_t>& seen, size_t& used, uint64_t h) {
    if (h == 0) h = 1;
    // Rehashes to twice the size, at least 64, before the table passes half full: with 64 slots
    // and 32 used, (33)*2 = 66 > 64, so it grows to 128.
    if ((used + 1) * 2 > seen.size()) {
        std::vector<uint64_t> old = std::move(seen);
        seen.assign(std::max(kMinCounterSlots, old.size() * 2), 0);
        for (uint64_t v : old) {
            if (v == 0) continue;
            size_t i = v & (seen.size() - 1);
            while (seen[i] != 0) i = (i + 1) & (seen.size() - 1);
            seen[i] = v;
        }
    }
    size_t i = h & (seen.size() - 1);
    while (seen[i] != 0) {
        if (seen[i] == h) return false;
        i = (i + 1) & (seen.size() - 1);
    }
    seen[i] = h;
    ++used;
    return true;
}

// Writes 7 bits per byte, low bits first, and sets the high bit on every byte but the last: 300
// becomes 0xAC 0x02.
void put_varint(std::string& out, uint64_t v) {
    while (v > 0x7F) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

uint64_t get_varint(std::string_view data, size_t& pos) {
    uint64_t v = 0;
    // Reads at most ten bytes. A longer run of continuation bytes is "damaged", and running off
    // the end of the data is "cut short".
    for (unsigned shift = 0; shift < 64; shift += 7) {
        if (pos >= data.size()) throw std::invalid_argument("training counts are cut short");
        const auto b = static_cast<unsigned char>(data[pos++]);
        v |= static_cast<uint64_t>(b & 0x7F) << shift;
        if (b < 0x80) return v;
    }
    throw std::invalid_argument("training counts are damaged");
}

constexpr std::string_view kCountsMagic = "lexpak counts 1\n";

}  // namespace

TrainingCounter::TrainingCounter(std::shared_ptr<const VocabIndex> phrases, bool candidates,
                                 size_t capacity)
    : phrases_(phrases != nullptr ? std::move(phrases) : std::make_shared<const VocabIndex>()),
      candidates_(candidates),
      capacity_(std::max<size_t>(capacity, 16)),
      slots_(kMinCounterSlots) {}

TrainingCounter TrainingCounter::empty_copy() const {
    TrainingCounter out(phrases_, candidates_, capacity_);
    return out;
}

TrainingCounter TrainingCounter::front() const {
    // With a capacity this large, used_ never goes past it, so this counter is never pruned. It
    // starts with no counts and is not closed.
    return TrainingCounter(phrases_, candidates_, std::numeric_limits<size_t>::max() / 2);
}

TrainingCounter TrainingCounter::restricted() const {
    TrainingCounter out(phrases_, candidates_, capacity_);
    out.slots_.assign(slots_.size(), Slot{});
    // The pool is copied whole, so each slot's offset stays valid. Slots are reinserted into a
    // table of the same size with count 0, and floor, messages and bytes start at 0.
    out.pool_ = pool_;
    for (const Slot& slot : slots_) {
        if (slot.hash == 0) continue;
        size_t i = slot.hash & (out.slots_.size() - 1);
        while (out.slots_[i].hash != 0) i = (i + 1) & (out.slots_.size() - 1);
        out.slots_[i] = Slot{slot.hash, 0, slot.offset, slot.length, slot.kind};
        ++out.used_;
    }
    out.closed_ = true;
    return out;
}

void TrainingCounter::add(std::string_view message, TokenizerScratch& scratch) {
    ++messages_;
    bytes_ += message.size();
    size_t seen_used = 0;
    // Cleared for every message, because repeats are only detected within one message.
    std::fill(seen_.begin(), seen_.end(), 0);
    // After a large message, a much smaller one gets a fresh small set, so clearing keeps pace
    // with the message: 8192 slots and a 1000-byte message, which is under 2048, go back to 64.
    if (seen_.size() > 4096 && message.size() < seen_.size() / 4) seen_.assign(kMinCounterSlots, 0);
    const char* text = message.data();
    TokenStream stream(message, *phrases_, nullptr, scratch, false);
    // True only when exactly one ' ' separates this word from the next token.
    auto one_space = [&](const TokenSpan& t) {
        return t.spacing_end == t.word_end + 1 && text[t.word_end] == ' ';
    };
    // Candidates are runs of raw words, before any merging: a window of the
    // last words seen, each with whether a single space follows it.
    size_t window_begin[kLongestCandidate] = {};
    size_t window_end[kLongestCandidate] = {};
    size_t in_window = 0;
    auto note_raw_word = [&](size_t begin, size_t end, bool spaced) {
        // When the window is full, the oldest word is dropped, so only runs of up to three words
        // ending at the newest word are considered.
        if (in_window == kLongestCandidate) {
            for (size_t k = 1; k < kLongestCandidate; ++k) {
                window_begin[k - 1] = window_begin[k];
                window_end[k - 1] = window_end[k];
            }
            --in_window;
        }
        window_begin[in_window] = begin;
        window_end[in_window] = end;
        ++in_window;
        // Runs ending at this word: the word before must be followed by one space.
        for (size_t len = 2; len <= in_window; ++len) {
            const size_t first = in_window - len;
            bool joined = true;
            for (size_t k = first; k + 1 < in_window; ++k) {
                joined = joined && window_end[k] + 1 == window_begin[k + 1] && text[window_end[k]] == ' ';
            }
            if (!joined) continue;
            const size_t b = window_begin[first];
            const uint64_t h = kind_hash(hash_lower(message.substr(b, end - b)), kPhrase);
            // seen_ holds phrase hashes and token hashes in one set, so a phrase repeated in the
            // message counts only once.
            if (insert_seen(seen_, seen_used, h)) bump(kPhrase, text + b, end - b, h, 1, false);
        }
        // A word not followed by exactly one space empties the window after its runs are counted.
        // In "a b  c", "a b" counts, but no run reaches c.
        if (!spaced) in_window = 0;
    };
    spans_.clear();
    while (stream.next(spans_)) {
        for (const TokenSpan& t : spans_) {
            const size_t word_length = t.word_end - t.word_begin;
            const std::string_view word = message.substr(t.word_begin, word_length);
            if (candidates_) {
                // A merged phrase's raw words are its space-separated parts.
                size_t b = t.word_begin;
                // Every inner word of a merged phrase is followed by a single space, so each is
                // passed as spaced; the last word uses the token's real spacing.
                for (size_t i = t.word_begin; i < t.word_end; ++i) {
                    if (text[i] == ' ') {
                        note_raw_word(b, i, true);
                        b = i + 1;
                    }
                }
                note_raw_word(b, t.word_end, one_space(t));
            }
            // The token as written (word and spacing) decides a repeat.
            const uint64_t token_hash =
                hash_bytes(message.substr(t.word_begin, t.spacing_end - t.word_begin)) ^
                (word_length * kKindMix);
            if (!insert_seen(seen_, seen_used, token_hash)) continue;
            const Kind kind = get_casing(word) == kCasingMixed ? kMixed : kCodable;
            bump(kind, text + t.word_begin, word_length, kind_hash(hash_lower(word), kind), 1, false);
        }
        spans_.clear();
    }
}

void TrainingCounter::bump(Kind kind, const char* text, size_t length, uint64_t hash, uint64_t n,
                           bool lowered) {
    // Linear probing. A match needs the same hash, kind and length and equal bytes: an exact
    // comparison when the text is already lowercased, a case-insensitive one otherwise.
    size_t i = hash & (slots_.size() - 1);
    while (slots_[i].hash != 0) {
        const Slot& s = slots_[i];
        if (s.hash == hash && s.kind == kind && s.length == length &&
            (lowered ? std::memcmp(pool_.data() + s.offset, text, length) == 0
                     : equals_lower(text, pool_.data() + s.offset, length))) {
            slots_[i].count += n;
            return;
        }
        i = (i + 1) & (slots_.size() - 1);
    }
    // A closed counter only adds to keys it already holds; new keys are dropped.
    if (closed_) return;
    // Offsets and lengths are stored in 32 bits, so a key that would not fit is skipped without
    // counting.
    if (length > std::numeric_limits<uint32_t>::max() ||
        pool_.size() + length > std::numeric_limits<uint32_t>::max()) {
        return;  // a key of gigabytes: never an entry a list could use
    }
    const auto offset = static_cast<uint32_t>(pool_.size());
    pool_.append(text, length);
    if (!lowered) {
        // Only ASCII A-Z is lowercased; other bytes are kept as they are.
        for (size_t k = offset; k < pool_.size(); ++k) {
            if (pool_[k] >= 'A' && pool_[k] <= 'Z') pool_[k] = static_cast<char>(pool_[k] - 'A' + 'a');
        }
    }
    slots_[i] = Slot{hash, n, offset, static_cast<uint32_t>(length), kind};
    ++used_;
    // Pruning keeps the number of slots and leaves at most half of them used, so a grow is never
    // needed right after it.
    if (used_ > capacity_) {
        prune();
    } else if (used_ * 2 > slots_.size()) {
        grow();
    }
}

// Only the slots move; the pool and the offsets into it are unchanged.
void TrainingCounter::grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size() * 2, Slot{});
    for (const Slot& s : old) {
        if (s.hash == 0) continue;
        size_t i = s.hash & (slots_.size() - 1);
        while (slots_[i].hash != 0) i = (i + 1) & (slots_.size() - 1);
        slots_[i] = s;
    }
}

// Drops the keys of the smallest counts, at least half of them, so that
// pruning happens seldom; the key bytes are compacted with them.
void TrainingCounter::prune() {
    std::vector<uint64_t> counts;
    counts.reserve(used_);
    for (const Slot& s : slots_) {
        if (s.hash != 0) counts.push_back(s.count);
    }
    const size_t middle = counts.size() / 2;
    // The cut is the count at the middle position, the upper median when the count is even. Ties
    // at the cut are dropped as well, so at least half the keys go: counts {1,1,2,5} give cut 2
    // and leave only 5.
    std::nth_element(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(middle), counts.end());
    const uint64_t cut = counts[middle];
    floor_ += cut;
    std::vector<Slot> old = std::move(slots_);
    std::string old_pool = std::move(pool_);
    slots_.assign(old.size(), Slot{});
    pool_.clear();
    used_ = 0;
    for (const Slot& s : old) {
        if (s.hash == 0 || s.count <= cut) continue;
        size_t i = s.hash & (slots_.size() - 1);
        while (slots_[i].hash != 0) i = (i + 1) & (slots_.size() - 1);
        // Survivors are copied into a new pool, so the bytes of dropped keys are freed too.
        slots_[i] = Slot{s.hash, s.count, static_cast<uint32_t>(pool_.size()), s.length, s.kind};
        pool_.append(old_pool, s.offset, s.length);
        ++used_;
    }
}

void TrainingCounter::merge(const TrainingCounter& other) {
    messages_ += other.messages_;
    bytes_ += other.bytes_;
    floor_ += other.floor_;
    for (const Slot& s : other.slots_) {
        // Zero counts are skipped unless this counter is closed, so merging a restricted counter
        // into an open one adds no empty keys.
        if (s.hash == 0 || (s.count == 0 && !closed_)) continue;
        // The other counter's pool is already lowercased and its stored hash is reused, so bump is
        // called with lowered true.
        bump(Kind(s.kind), other.pool_.data() + s.offset, s.length, s.hash, s.count, true);
    }
}

uint64_t TrainingCounter::count(Kind kind, std::string_view lowered) const {
    // Hashes with hash_bytes, so `lowered` must already be lowercase to match the hash that add
    // stored.
    const uint64_t hash = kind_hash(hash_bytes(lowered), kind);
    size_t i = hash & (slots_.size() - 1);
    while (slots_[i].hash != 0) {
        const Slot& s = slots_[i];
        if (s.hash == hash && s.kind == kind && key(s) == lowered) return s.count;
        i = (i + 1) & (slots_.size() - 1);
    }
    return 0;
}

std::string TrainingCounter::serialize() const {
    std::string out(kCountsMagic);
    // Layout: a mode byte (bit 0 candidates, bit 1 closed); varints for capacity, floor, messages,
    // bytes and the key count; then each key as a kind byte, a varint length, the key bytes and a
    // varint count, in slot order.
    out.push_back(static_cast<char>((candidates_ ? 1 : 0) | (closed_ ? 2 : 0)));
    for (uint64_t v : {static_cast<uint64_t>(capacity_), floor_, messages_, bytes_,
                       static_cast<uint64_t>(used_)}) {
        put_varint(out, v);
    }
    for (const Slot& s : slots_) {
        if (s.hash == 0) continue;
        out.push_back(static_cast<char>(s.kind));
        put_varint(out, s.length);
        out.append(pool_, s.offset, s.length);
        put_varint(out, s.count);
    }
    return out;
}

TrainingCounter TrainingCounter::deserialize(std::string_view data,
                                             std::shared_ptr<const VocabIndex> phrases) {
    // At least one byte must follow the magic, for the mode byte.
    if (data.substr(0, kCountsMagic.size()) != kCountsMagic || data.size() <= kCountsMagic.size()) {
        throw std::invalid_argument("not lexpak training counts");
    }
    size_t pos = kCountsMagic.size();
    const auto mode = static_cast<unsigned char>(data[pos++]);
    const uint64_t capacity = get_varint(data, pos);
    // The constructor raises any capacity below 16 to 16.
    TrainingCounter out(std::move(phrases), (mode & 1) != 0, static_cast<size_t>(capacity));
    out.floor_ = get_varint(data, pos);
    out.messages_ = get_varint(data, pos);
    out.bytes_ = get_varint(data, pos);
    const uint64_t keys = get_varint(data, pos);
    for (uint64_t k = 0; k < keys; ++k) {
        if (pos >= data.size()) throw std::invalid_argument("training counts are cut short");
        const auto kind = static_cast<uint8_t>(data[pos++]);
        const uint64_t length = get_varint(data, pos);
        // The kind and the length are checked before the key is sliced, so a damaged length cannot
        // read past the data.
        if (kind >= kKinds || length > data.size() - pos) {
            throw std::invalid_argument("training counts are damaged");
        }
        const std::string_view key = data.substr(pos, static_cast<size_t>(length));
        pos += static_cast<size_t>(length);
        const uint64_t count = get_varint(data, pos);
        // Hashes are not stored, so each key is hashed again here. The counter is still open at
        // this point, so a closed counter's keys are inserted before it is marked closed.
        out.bump(Kind(kind), key.data(), key.size(), kind_hash(hash_bytes(key), Kind(kind)), count, true);
    }
    out.closed_ = (mode & 2) != 0;
    return out;
}

}  // namespace lexpak
