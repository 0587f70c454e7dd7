// Times the engine without Python: compress and decompress each corpus file
// with the built-in assets, median of several runs.
//
// Usage: bench_engine [FILE...]   (default: the shared English corpus)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "codec.h"
#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

namespace {

// Each file is compressed and decompressed this many times; element 3 of the sorted times is the
// median.
constexpr int kRuns = 7;

// A file that cannot be opened yields an empty string, which main reports as skipped rather than
// failing.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

template <typename F>
double median_seconds(F&& run) {
    std::vector<double> t;
    for (int r = 0; r < kRuns; ++r) {
        const auto start = std::chrono::steady_clock::now();
        run();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files(argv + 1, argv + argc);
    if (files.empty()) {
        for (const char* name : {"alice29.txt", "asyoulik.txt", "lcet10.txt", "plrabn12.txt"}) {
            // Default files are found relative to the LEXPAK_SOURCE_DIR build macro.
            files.push_back(std::string(LEXPAK_SOURCE_DIR) + "/../shared/corpus/" + name);
        }
    }
    const lexpak::Assets& assets = lexpak::builtin_assets();

    std::printf("%-16s %10s %10s %8s %10s %10s\n", "file", "bytes", "packed", "bits/B", "comp MB/s",
                "dec MB/s");
    for (const std::string& path : files) {
        const std::string text = read_file(path);
        if (text.empty()) {
            std::printf("%s: missing or empty, skipped\n", path.c_str());
            continue;
        }
        std::vector<unsigned char> packed;
        // The lambda captures by reference, so packed holds the last run's output once timing
        // ends.
        const double tc = median_seconds([&] {
            packed = lexpak::compress_adaptive_moe(text, assets);
        });
        std::string back;
        // Decompression always works on packed from the last compression run.
        const double td = median_seconds([&] {
            back = lexpak::decompress_adaptive_moe(packed, assets);
        });
        // A mismatch returns 1 before any remaining files are measured.
        if (back != text) {
            std::printf("%s: ROUND TRIP FAILED\n", path.c_str());
            return 1;
        }
        const double mb = static_cast<double>(text.size()) / 1e6;
        // When there is no slash, find_last_of gives npos and npos + 1 wraps to 0, so the whole
        // path prints; bits/B is 8 × packed bytes / text bytes.
        std::printf("%-16s %10zu %10zu %8.3f %10.1f %10.1f\n",
                    path.substr(path.find_last_of('/') + 1).c_str(), text.size(), packed.size(),
                    8.0 * static_cast<double>(packed.size()) / static_cast<double>(text.size()),
                    mb / tc, mb / td);
    }
    return 0;
}
