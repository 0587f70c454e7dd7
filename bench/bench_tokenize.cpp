// Tokenizer throughput on the shared English corpus with the built-in
// vocabulary: MB/s per file, median of several runs, for the plain call and
// the one given a prebuilt vocabulary sketch.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tokenizer.h"
#include "vocab.h"

namespace {

// Nine runs per measurement; the median is element 4.
constexpr int kRuns = 9;
constexpr double kBytesPerMegabyte = 1e6;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Median wall time in seconds of kRuns calls of `run`.
template <typename Fn>
double median_seconds(Fn&& run) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        times.push_back(elapsed.count());
    }
    // nth_element places only the median element, which is all that is needed, without fully
    // sorting.
    std::nth_element(times.begin(), times.begin() + kRuns / 2, times.end());
    return times[kRuns / 2];
}

}  // namespace

int main() {
    const std::filesystem::path corpus = std::filesystem::path(LEXPAK_SOURCE_DIR) / "../shared/corpus";
    // A missing corpus returns 0, so the benchmark counts as skipped rather than failed.
    if (!std::filesystem::is_directory(corpus)) {
        std::cout << "skipped: corpus folder not found at " << corpus << "\n";
        return 0;
    }
    const lexpak::VocabData vd = lexpak::load_and_partition_wordlist("");
    // The sketch is built once and timed on its own, so the sketch column excludes its build cost.
    const auto sketch_start = std::chrono::steady_clock::now();
    const lexpak::VocabSketch sketch = lexpak::sketch_vocab(vd.vocab_to_idx);
    const std::chrono::duration<double, std::milli> sketch_time =
        std::chrono::steady_clock::now() - sketch_start;
    std::cout << "vocabulary: " << vd.vocab_to_idx.size() << " keys, longest "
              << sketch.max_key_len << " bytes, sketched in " << sketch_time.count() << " ms\n";

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (entry.path().extension() == ".txt") files.push_back(entry.path());
    }
    // directory_iterator order is unspecified; sorting keeps the table order the same from run to
    // run.
    std::sort(files.begin(), files.end());

    std::printf("%-14s %10s %10s %14s %14s\n", "file", "bytes", "tokens", "MB/s (plain)",
                "MB/s (sketch)");
    size_t total_bytes = 0;
    double total_plain = 0;
    double total_sketch = 0;
    for (const auto& path : files) {
        const std::string text = read_file(path);
        size_t tokens = 0;
        // Both timings overwrite tokens, so the printed count comes from the sketched call.
        const double plain = median_seconds([&] {
            tokens = lexpak::tokenize(text, vd.vocab_to_idx).second.size();
        });
        const double sketched = median_seconds([&] {
            tokens = lexpak::tokenize(text, vd.vocab_to_idx, sketch).second.size();
        });
        const double mb = static_cast<double>(text.size()) / kBytesPerMegabyte;
        std::printf("%-14s %10zu %10zu %14.1f %14.1f\n", path.filename().c_str(), text.size(),
                    tokens, mb / plain, mb / sketched);
        total_bytes += text.size();
        total_plain += plain;
        total_sketch += sketched;
    }
    // The all row divides total megabytes by the summed median times, which weights each file by
    // its size instead of averaging per-file rates.
    const double total_mb = static_cast<double>(total_bytes) / kBytesPerMegabyte;
    std::printf("%-14s %10zu %10s %14.1f %14.1f\n", "all", total_bytes, "", total_mb / total_plain,
                total_mb / total_sketch);
    return 0;
}
