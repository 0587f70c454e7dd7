// Arbitrary text as a router state: the scanner may only refuse it with the
// out-of-range error "stoi", the loader also with std::invalid_argument for a
// matrix of the wrong shape. A matrix that loads, however odd its counts, must
// drive prediction, update and the codec safely.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "codec.h"
#include "fuzz_engine.h"
#include "router.h"

namespace {

using lexpak::TransitionMatrix;

// One state file per process, rewritten for every input, removed at exit.
struct TempStateFile {
    std::string path = (std::filesystem::temp_directory_path() /
                        ("lexpak_fuzz_router_" + std::to_string(::getpid()) + ".json"))
                           .string();
    ~TempStateFile() { std::remove(path.c_str()); }
};

const std::string& state_path() {
    static const TempStateFile file;
    return file.path;
}

bool is_stoi_error(const std::out_of_range& err) { return std::strcmp(err.what(), "stoi") == 0; }

constexpr char kSampleText[] =
    "The quick brown fox jumps over the lazy dog. The quick brown fox, again!";

// Prediction and update over every expert pair the input names, then a codec
// round trip with the loaded matrix as the starting state.
void exercise(TransitionMatrix matrix, std::string_view input) {
    using namespace lexpak;
    const Assets& e = fuzz::engine();
    const Assets assets = make_assets(e.vocab, matrix, e.sketch);
    const std::vector<unsigned char> packed = compress_adaptive_moe(kSampleText, assets);
    const std::string back = decompress_adaptive_moe(packed, assets);
    if (back != kSampleText) fuzz::fail("round trip with a loaded matrix");

    int prev = 0;
    for (unsigned char c : input) {
        const int predicted = predict_next_expert(prev, matrix);
        if (predicted < 0 || predicted >= kExpertCount) fuzz::fail("prediction out of range");
        const int actual = c % kExpertCount;
        const std::vector<int32_t> before = matrix[static_cast<size_t>(prev)];
        update_transition_matrix(prev, actual, matrix);
        // Counts from a file may be anything, but a positive count never
        // drops below 1.
        const std::vector<int32_t>& after = matrix[static_cast<size_t>(prev)];
        for (size_t k = 0; k < after.size(); ++k) {
            if (before[k] >= 1 && after[k] < 1) fuzz::fail("update took a count below 1");
        }
        prev = actual;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lexpak;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    try {
        const TransitionMatrix m = json_to_matrix(text);
        for (const auto& row : m) {
            if (row.empty()) fuzz::fail("scanner kept an empty row");
        }
        if (json_to_matrix(matrix_to_json(m)) != m) fuzz::fail("compact form round trip");
    } catch (const std::out_of_range& err) {
        if (!is_stoi_error(err)) throw;
    }

    {
        std::ofstream out(state_path(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    TransitionMatrix loaded;
    try {
        loaded = load_router(state_path(), kExpertCount);
    } catch (const std::out_of_range& err) {
        if (!is_stoi_error(err)) throw;
        return 0;
    } catch (const std::invalid_argument&) {
        return 0;
    }
    if (loaded.size() != static_cast<size_t>(kExpertCount)) fuzz::fail("loaded a wrong shape");
    for (const auto& row : loaded) {
        if (row.size() != static_cast<size_t>(kExpertCount)) fuzz::fail("loaded a wrong shape");
    }
    exercise(std::move(loaded), text);
    return 0;
}
