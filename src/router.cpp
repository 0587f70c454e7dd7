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
constexpr int32_t kMinCount = 1;

const char* const kWriteError = "Cannot write router state to: ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Names the shape of a scanned matrix for the rejection message.
std::string describe_shape(const TransitionMatrix& m) {
    for (size_t r = 1; r < m.size(); ++r) {
        if (m[r].size() != m[0].size()) {
            return "rows of unequal length (row 0 has " + std::to_string(m[0].size()) +
                   " entries, row " + std::to_string(r) + " has " +
                   std::to_string(m[r].size()) + ")";
        }
    }
    const size_t columns = m.empty() ? 0 : m[0].size();
    return "a " + std::to_string(m.size()) + " x " + std::to_string(columns) + " matrix";
}

bool is_square_of(const TransitionMatrix& m, int expert_count) {
    const auto side = static_cast<size_t>(std::max(expert_count, 0));
    return m.size() == side &&
           std::all_of(m.begin(), m.end(), [&](const auto& row) { return row.size() == side; });
}

}  // namespace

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

// Prediction from one row, given its largest count.
int predict_in_row(int prev_expert, std::span<const int32_t> row, int32_t max_val) {
    // A tie that includes staying in the same expert is decided for staying.
    if (row[static_cast<size_t>(prev_expert)] == max_val) return prev_expert;
    return static_cast<int>(std::find(row.begin(), row.end(), max_val) - row.begin());
}

// Counts one transition; true when the count moved (it saturates at the
// largest int32, which a loaded file may already hold).
bool increment(std::span<int32_t> row, int actual_expert) {
    int32_t& count = row[static_cast<size_t>(actual_expert)];
    if (count == std::numeric_limits<int32_t>::max()) return false;
    ++count;
    return true;
}

// 64 bits hold the sum of any row a file can describe without overflow
// (fewer than 2^32 counts of magnitude at most 2^31).
int64_t row_sum(std::span<const int32_t> row) {
    int64_t sum = 0;
    for (int32_t v : row) sum += v;
    return sum;
}

void halve(std::span<int32_t> row) {
    for (int32_t& v : row) v = std::max(kMinCount, v / kHalvingDivisor);
}

}  // namespace

int predict_next_expert(int prev_expert, const TransitionMatrix& matrix) {
    const auto& row = matrix[static_cast<size_t>(prev_expert)];
    if (row.empty()) return prev_expert;
    return predict_in_row(prev_expert, row, *std::max_element(row.begin(), row.end()));
}

void update_transition_matrix(int prev_expert, int actual_expert, TransitionMatrix& matrix) {
    std::span<int32_t> row = matrix[static_cast<size_t>(prev_expert)];
    increment(row, actual_expert);
    if (row_sum(row) > kRowSumLimit) halve(row);
}

RouterCopy::RouterCopy(const TransitionMatrix& m)
    : width_(m.empty() ? 0 : m.front().size()),
      sums_(m.size()),
      maxima_(m.size()),
      fresh_(m.size(), false) {
    counts_.reserve(m.size() * width_);
    for (const auto& r : m) counts_.insert(counts_.end(), r.begin(), r.end());
}

std::span<int32_t> RouterCopy::row(int r) {
    return std::span<int32_t>(counts_).subspan(static_cast<size_t>(r) * width_, width_);
}

void RouterCopy::refresh(int r) {
    const std::span<const int32_t> counts = row(r);
    sums_[static_cast<size_t>(r)] = row_sum(counts);
    maxima_[static_cast<size_t>(r)] =
        counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
    fresh_[static_cast<size_t>(r)] = true;
}

void RouterCopy::ensure_fresh(int r) {
    if (!fresh_[static_cast<size_t>(r)]) refresh(r);
}

int RouterCopy::predict(int prev_expert) {
    if (width_ == 0) return prev_expert;
    ensure_fresh(prev_expert);
    return predict_in_row(prev_expert, row(prev_expert), maxima_[static_cast<size_t>(prev_expert)]);
}

void RouterCopy::update(int prev_expert, int actual_expert) {
    ensure_fresh(prev_expert);
    const auto r = static_cast<size_t>(prev_expert);
    const std::span<int32_t> counts = row(prev_expert);
    if (increment(counts, actual_expert)) {
        ++sums_[r];
        maxima_[r] = std::max(maxima_[r], counts[static_cast<size_t>(actual_expert)]);
    }
    if (sums_[r] > kRowSumLimit) {
        halve(counts);
        refresh(prev_expert);
    }
}

std::string matrix_to_json(const TransitionMatrix& m) {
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
            if (in_inner) current_row.clear();
            in_inner = true;
            ++i;
        } else if (c == ']') {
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
    if (written) std::filesystem::rename(temp_path, filepath, ec);
    if (!written || ec) {
        std::filesystem::remove(temp_path, ec);
        throw std::runtime_error(kWriteError + filepath);
    }
}

TransitionMatrix parse_router_state(std::string_view text, const std::string& label,
                                    int expert_count) {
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
    static const TransitionMatrix matrix = json_to_matrix(EMBEDDED_ROUTER_STATE);
    return matrix;
}

TransitionMatrix load_router(const std::string& filepath, int expert_count) {
    return load_router(filepath, expert_count, nullptr);
}

TransitionMatrix load_router(const std::string& filepath, int expert_count,
                             std::optional<std::string>* file_bytes) {
    if (file_bytes != nullptr) file_bytes->reset();
    AssetFile file = read_asset_file(filepath, kMaxRouterStateBytes);
    if (file.status == AssetFile::Status::kTooLarge) {
        throw std::invalid_argument("Router state '" + filepath + "' holds " +
                                    std::to_string(file.size) +
                                    " bytes; lexpak reads router states of at most " +
                                    std::to_string(kMaxRouterStateBytes) + " bytes");
    }
    if (file.status != AssetFile::Status::kRead) {
        std::cerr << "[WARN] Router state '" << filepath
                  << "' not found on disk. Loading embedded router state from memory.\n";
        return parse_router_state(EMBEDDED_ROUTER_STATE, "'" + filepath + "'", expert_count);
    }
    if (file_bytes != nullptr) *file_bytes = file.bytes;
    return parse_router_state(file.bytes, "'" + filepath + "'", expert_count);
}

TransitionMatrix count_transitions(std::string_view corpus_text, const VocabIndex& vocab_to_idx,
                                   int expert_count, int expert_size) {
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
        update_transition_matrix(prev_expert, actual, matrix);
        prev_expert = actual;
    }
    return matrix;
}

TransitionMatrix train_router_on_corpus(std::string_view corpus_text,
                                        const VocabIndex& vocab_to_idx, int expert_count,
                                        int expert_size, const std::string& output_filepath,
                                        std::ostream& progress) {
    if (expert_count < kMinExpertCount) {
        throw std::invalid_argument("Router training needs at least " +
                                    std::to_string(kMinExpertCount) + " experts, got " +
                                    std::to_string(expert_count));
    }
    progress << "--- ROUTER TRAINING PHASE STARTED ---\n";
    TransitionMatrix matrix = count_transitions(corpus_text, vocab_to_idx, expert_count, expert_size);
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
