// Throughput of the entropy coder on a token-like mix: a 4-symbol tag, word
// indices as numbers, casing and spacing codes, now and then a literal spelled
// with a 256-symbol byte model, and back-references as pairs of numbers.
// Prints coded symbols (recorded actions) per second, median of several runs.
#include "ans.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using namespace lexpak;

// Each token adds one TAG op and up to 14 more; a 12-byte literal is the largest at 15 ops (TAG,
// LENGTH, 12 BYTE, RAW).
constexpr size_t kTokens = 400000;
// Each phase is timed this many times and the median is reported; with an odd count, index
// size()/2 is the exact middle (index 3 of 0..6).
constexpr int kRuns = 7;

struct Rng {
    uint64_t s;
    uint64_t next() {
        // Each call steps the state by a fixed constant and scrambles the result with xor-shifts
        // and multiplies, so a given seed always yields the same sequence.
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits of a draw and scales them by 2^-53, giving a double in [0, 1).
    double unit() { return double(next() >> 11) * 0x1.0p-53; }
    // Heavy-tailed like word ranks: log-uniform below `n`.
    int rank(int n) { return int(std::exp(unit() * std::log(double(n)))) - 1; }
};

enum Tag { PREDICTED = 0, EXPERT = 1, LITERAL = 2, BACKREF = 3 };

// What one token writes, in order; the same list drives writer and reader.
struct Op {
    enum Kind { TAG, EXPERT_ID, INDEX, CASING, SPACING, LENGTH, BYTE, DISTANCE, RAW } kind;
    int value;
};

// One unit draw picks the tag: below 0.70 gives PREDICTED, below 0.90 EXPERT, below 0.95 LITERAL,
// otherwise BACKREF (70/20/5/5 percent); the seed fixes the whole list.
std::vector<Op> make_ops(uint64_t seed) {
    Rng rng{seed};
    std::vector<Op> ops;
    // Six ops per token is only a capacity guess; literals can need up to 15, and the vector grows
    // past it.
    ops.reserve(kTokens * 6);
    // The letters are ordered so that rank(26), which favours small values, picks the early ones
    // most often.
    static const char kLetters[] = "etaoinshrdlucmfwypvbgkjqxz";
    for (size_t t = 0; t < kTokens; ++t) {
        const double u = rng.unit();
        const int tag = u < 0.70 ? PREDICTED : u < 0.90 ? EXPERT : u < 0.95 ? LITERAL : BACKREF;
        ops.push_back({Op::TAG, tag});
        switch (tag) {
            // An expert token writes its expert id, then falls through to write the same index,
            // casing and spacing as a predicted token.
            case EXPERT: ops.push_back({Op::EXPERT_ID, rng.rank(32)}); [[fallthrough]];
            case PREDICTED:
                ops.push_back({Op::INDEX, rng.rank(1970)});
                // Casing is 0 nine times in ten, otherwise 1 to 3.
                ops.push_back({Op::CASING, rng.unit() < 0.9 ? 0 : 1 + int(rng.next() % 3)});
                // Spacing is 0 with probability 0.92, otherwise next() % 6, which can also be 0.
                ops.push_back({Op::SPACING, rng.unit() < 0.92 ? 0 : int(rng.next() % 6)});
                break;
            case LITERAL: {
                // rank(12) gives 0 to 11, so lengths run from 1 to 12.
                const int len = 1 + rng.rank(12);
                ops.push_back({Op::LENGTH, len});
                for (int i = 0; i < len; ++i)
                    ops.push_back({Op::BYTE, int(kLetters[rng.rank(26)])});
                // Twelve bits (0 to 4095), matching the 12-bit write_uniform and read_uniform
                // calls.
                ops.push_back({Op::RAW, int(rng.next() & 0xFFF)});
                break;
            }
            default:
                ops.push_back({Op::DISTANCE, rng.rank(1 << 20)});
                ops.push_back({Op::LENGTH, 2 + rng.rank(30)});
        }
    }
    return ops;
}

// There is one model per op kind; the writer and the reader each build fresh Models, so both sides
// adapt through identical states.
struct Models {
    AdaptiveModel tags{4};
    AdaptiveModel experts{32};
    AdaptiveModel index_bits{16};
    AdaptiveModel casing{4};
    AdaptiveModel spacing{8};
    AdaptiveModel length_bits{16};
    AdaptiveModel bytes{256};
    AdaptiveModel distance_bits{32};
};

// Records every symbol; finalize is timed on its own by the caller.
ANSStream write_all(const std::vector<Op>& ops) {
    Models m;
    ANSStream s;
    // Sized ahead so that growing actions stays out of most of the timed loop; its final size, not
    // ops.size(), is what main counts as symbols.
    s.actions.reserve(ops.size() + ops.size() / 2);
    for (const Op& op : ops) {
        switch (op.kind) {
            case Op::TAG: s.write_adaptive(m.tags, op.value); break;
            case Op::EXPERT_ID: s.write_adaptive(m.experts, op.value); break;
            case Op::INDEX: write_number(s, op.value, m.index_bits); break;
            case Op::CASING: s.write_adaptive(m.casing, op.value); break;
            case Op::SPACING: s.write_adaptive(m.spacing, op.value); break;
            case Op::LENGTH: write_number(s, op.value, m.length_bits); break;
            case Op::BYTE: s.write_adaptive(m.bytes, op.value); break;
            case Op::DISTANCE: write_number(s, op.value, m.distance_bits); break;
            // RAW uses no model at all: it is a 12-bit uniform field.
            case Op::RAW: s.write_uniform(op.value, 12); break;
        }
    }
    return s;
}

// Op kinds must be read in the same order as write_all, with the same model per kind, or the
// decoder desynchronises.
bool read_all(const std::vector<unsigned char>& payload, const std::vector<Op>& ops) {
    Models m;
    ANSDecoder d(payload);
    bool ok = true;
    for (const Op& op : ops) {
        int got = 0;
        switch (op.kind) {
            case Op::TAG: got = d.read_adaptive(m.tags); break;
            case Op::EXPERT_ID: got = d.read_adaptive(m.experts); break;
            case Op::INDEX: got = read_number(d, m.index_bits); break;
            case Op::CASING: got = d.read_adaptive(m.casing); break;
            case Op::SPACING: got = d.read_adaptive(m.spacing); break;
            case Op::LENGTH: got = read_number(d, m.length_bits); break;
            case Op::BYTE: got = d.read_adaptive(m.bytes); break;
            case Op::DISTANCE: got = read_number(d, m.distance_bits); break;
            case Op::RAW: got = d.read_uniform(12); break;
        }
        // Does not stop at a mismatch, so every run decodes the full list and its times stay
        // comparable.
        ok &= got == op.value;
    }
    return ok;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Takes v by value so the sort leaves the caller's vector alone.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    // Generated once, outside the timed loop, so only coding is measured.
    const std::vector<Op> ops = make_ops(1);
    size_t actions = 0;
    std::vector<unsigned char> payload;
    std::vector<double> write_times, finalize_times, read_times;
    for (int run = 0; run < kRuns; ++run) {
        auto start = std::chrono::steady_clock::now();
        const ANSStream stream = write_all(ops);
        write_times.push_back(seconds_since(start));
        start = std::chrono::steady_clock::now();
        payload = stream.finalize();
        finalize_times.push_back(seconds_since(start));
        // payload and actions keep the last run's values for the summary.
        actions = stream.actions.size();

        start = std::chrono::steady_clock::now();
        const bool ok = read_all(payload, ops);
        read_times.push_back(seconds_since(start));
        if (!ok) {
            std::fprintf(stderr, "bench_ans: payload did not decode to the written symbols\n");
            return EXIT_FAILURE;
        }
    }
    // Rates divide recorded actions, not tokens, by the median time; bits/symbol is 8 × payload
    // bytes / actions.
    const double symbols = double(actions);
    std::printf("tokens %zu, symbols %zu, payload %zu bytes (%.2f bits/symbol), median of %d runs\n",
                kTokens, actions, payload.size(), 8.0 * double(payload.size()) / symbols, kRuns);
    std::vector<double> writer_times;
    // Write and finalize are summed within each run before the median is taken, so this is the
    // median total, not the sum of two medians.
    for (int run = 0; run < kRuns; ++run) writer_times.push_back(write_times[run] + finalize_times[run]);
    std::printf("writer (write + finalize): %7.1f M symbols/s\n", symbols / median(writer_times) / 1e6);
    std::printf("  write calls alone:       %7.1f M symbols/s\n", symbols / median(write_times) / 1e6);
    std::printf("  finalize alone:          %7.1f M symbols/s\n", symbols / median(finalize_times) / 1e6);
    std::printf("reader:                    %7.1f M symbols/s\n", symbols / median(read_times) / 1e6);
    return EXIT_SUCCESS;
}
