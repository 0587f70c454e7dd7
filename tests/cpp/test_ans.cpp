/*
 * Tests the rANS coder in ans.h: its adaptive frequency models, a stream writer that records
 * actions and turns them into bytes on finalize, and the decoder that reads them back. It also
 * covers the codec's faster models, its span reader, and the number and varint codes. A reference
 * writer rebuilds the plain payload layout from a stream's recorded actions. It also counts
 * faults: reads at which a decoder would pull a word the writer never emitted. With it, tests
 * compare bytes on fault-free streams and pick seeds whose streams need the retried or flagged
 * layout. Random scripts drive a writer and a reader through the same models in the same order, so
 * both sides' counts change in step and each value can be checked as it is read.
 */
#include "ans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <type_traits>
#include <bit>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lexpak {
namespace {

using Bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------------------
// Helpers

// splitmix64: deterministic on every platform, unlike the std distributions.
struct Rng {
    // The whole output sequence follows from this value, so a seed fixes every script the tests
    // build from it.
    uint64_t s;
    uint64_t next() {
        // Advances the state by a fixed odd step, then mixes the new state with two
        // multiply-xorshift rounds and a final xorshift.
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Value in [0, n) by remainder, so n must not be zero. Each call consumes one output, so the
    // order of calls in make_script decides which script a seed gives.
    uint64_t below(uint64_t n) { return next() % n; }
};

// The writer exactly as the payload layout describes it: plain bound, state 1,
// little-endian appends reversed at the end. Also counts the reads at which a
// reader would pull a word the writer never wrote.
Bytes reference_plain_payload(const std::vector<ANSAction>& actions, size_t& faults) {
    // The writer starts from state 1, and a fully read payload brings the reader back to 1, as the
    // read-back tests check.
    uint64_t x = 1;
    bool emitted_any = false;
    faults = 0;
    Bytes out;
    // Actions are coded last to first, because the reader undoes them first to last. The first
    // action written is coded last, so its state sits at the front of the payload.
    for (size_t i = actions.size(); i-- > 0;) {
        const ANSAction& a = actions[i];
        // The emission bound keeps the coded state below X_MAX. For an adaptive symbol it is X_MAX
        // / total times the symbol's frequency, divided first; for a uniform field it is X_MAX
        // shifted down by the field's width.
        const uint64_t x_max = a.type == ANSAction::ADAPTIVE
                                   ? (X_MAX / static_cast<uint64_t>(a.total_val)) *
                                         static_cast<uint64_t>(a.freq)
                                   : X_MAX >> a.bits;
        bool emitted = false;
        // Renormalises by pushing out the low 32 bits, least significant byte first, until the
        // state is under the bound. One action can emit more than one word this way.
        while (x >= x_max) {
            for (int b = 0; b < 4; ++b) out.push_back(static_cast<unsigned char>(x >> (8 * b)));
            x >>= 32;
            emitted = true;
        }
        // A fault: after undoing this action the reader holds a state below L and pulls a word.
        // This action emitted none, but words from later actions lie ahead in the payload, so the
        // reader takes one of those too early.
        if (!emitted && x < L && emitted_any) ++faults;
        // Updated only after the test, so only words from actions after this one count.
        emitted_any = emitted_any || emitted;
        // The quotient by freq picks a block of total slots, and cum_low plus the remainder picks
        // this symbol's slot within it. For example, from x = 1 with cum_low 2, freq 1 and total 4
        // this gives 6, the known payload 01 06.
        if (a.type == ANSAction::ADAPTIVE) {
            const uint64_t freq = static_cast<uint64_t>(a.freq);
            x = (x / freq) * static_cast<uint64_t>(a.total_val) + x % freq +
                static_cast<uint64_t>(a.cum_low);
        } else {
            // A uniform field appends its bits below the state: from 1, value 5 in 3 bits gives
            // 13, the known payload 01 0D.
            x = (x << a.bits) | static_cast<uint64_t>(a.val);
        }
    }
    // At least one byte even for state 0, so the count byte is never zero.
    int x_bytes = 0;
    uint64_t copy = x;
    do {
        ++x_bytes;
        copy >>= 8;
    } while (copy != 0);
    for (int b = 0; b < x_bytes; ++b) out.push_back(static_cast<unsigned char>(x >> (8 * b)));
    // The count byte goes last here and so comes first after the reversal. The payload is then the
    // count, the state most significant byte first, then the words last-emitted first, each also
    // most significant byte first.
    out.push_back(static_cast<unsigned char>(x_bytes));
    return Bytes(out.rbegin(), out.rend());
}

// A message as the codec would write it: a 4-symbol tag, a skewed byte, a
// number, a raw field, and now and then a symbol of a model whose initial
// total is far above the rescale limit. Such totals make the plain bound's
// fault likely (percent level per emission instead of about one in a million
// words), so a short stream shows it.
struct Step {
    // TAG, BYTE and NUMBER share long-lived models. UNIFORM codes value in param bits. BIG_TOTAL
    // always codes symbol 0, of frequency 1, in a freshly built model.
    enum Kind { TAG, BYTE, NUMBER, UNIFORM, BIG_TOTAL } kind;
    // The value the reader must get back at this step.
    int value;
    int param;  // width for UNIFORM, initial total for BIG_TOTAL
};

// Builds a random script of the given length. A big_total_every of 0 leaves out BIG_TOTAL steps;
// otherwise each step is followed by one with a chance of 1 in big_total_every.
std::vector<Step> make_script(uint64_t seed, size_t steps, uint64_t big_total_every) {
    Rng rng{seed};
    std::vector<Step> script;
    for (size_t i = 0; i < steps; ++i) {
        const uint64_t r = rng.next();
        // One draw picks the kind and further draws pick the value, so each kind comes up about a
        // quarter of the time.
        switch (r % 4) {
            // Tag 0 five times in eight, else 1 to 3, which keeps the 4-symbol model skewed.
            case 0: script.push_back({Step::TAG, rng.below(8) < 5 ? 0 : 1 + int(rng.below(3)), 0}); break;
            // The bound is itself random in 1..256, so low bytes come up far more often than high
            // ones.
            case 1: script.push_back({Step::BYTE, int(rng.below(1 + rng.below(256))), 0}); break;
            // Values below 2^k for k in 0..15, so every bit length fits the 16-symbol number
            // model.
            case 2: script.push_back({Step::NUMBER, int(rng.below(uint64_t{1} << rng.below(16))), 0}); break;
            default: {
                // Width 1 to 31, with a value of at most that many bits.
                const int bits = 1 + int(rng.below(31));
                script.push_back({Step::UNIFORM, int(rng.below(uint64_t{1} << bits)), bits});
            }
        }
        // Initial total between 2^29 and 2^29 + 2^30 - 1, far above the rescale limit. The value
        // stays 0, the symbol of frequency 1.
        if (big_total_every != 0 && rng.below(big_total_every) == 0)
            script.push_back({Step::BIG_TOTAL, 0, (1 << 29) + int(rng.below(uint64_t{1} << 30))});
    }
    return script;
}

// The writer and the reader each build these afresh, so both start from the same counts and change
// the same way as symbols pass.
struct Models {
    AdaptiveModel tags{4};
    AdaptiveModel bytes{256};
    AdaptiveModel number_bits{16};
};

// Symbol 0 gets frequency 1 and symbol 1 the rest, so with total t symbol 0 has a share of 1 in t.
AdaptiveModel big_total_model(int total) { return AdaptiveModel(std::vector<int>{1, total - 1}); }

// Records the script into a stream that holds only actions; finalize turns them into bytes.
ANSStream write_script(const std::vector<Step>& script) {
    Models m;
    ANSStream stream;
    for (const Step& s : script) {
        switch (s.kind) {
            case Step::TAG: stream.write_adaptive(m.tags, s.value); break;
            case Step::BYTE: stream.write_adaptive(m.bytes, s.value); break;
            case Step::NUMBER: write_number(stream, s.value, m.number_bits); break;
            case Step::UNIFORM: stream.write_uniform(s.value, s.param); break;
            case Step::BIG_TOTAL: {
                // Rebuilt for every such step, so the symbol is always coded against the untouched
                // initial total. The reader rebuilds the model the same way.
                AdaptiveModel big = big_total_model(s.param);
                stream.write_adaptive(big, s.value);
            }
        }
    }
    return stream;
}

// Number of leading steps that decode to what was written.
size_t matching_prefix(const Bytes& payload, const std::vector<Step>& script) {
    // Same fresh models as write_script, so the reader's counts track the writer's step by step.
    Models m;
    ANSDecoder dec(payload);
    for (size_t i = 0; i < script.size(); ++i) {
        const Step& s = script[i];
        int got = 0;
        switch (s.kind) {
            case Step::TAG: got = dec.read_adaptive(m.tags); break;
            case Step::BYTE: got = dec.read_adaptive(m.bytes); break;
            case Step::NUMBER: got = read_number(dec, m.number_bits); break;
            case Step::UNIFORM: got = dec.read_uniform(s.param); break;
            case Step::BIG_TOTAL: {
                AdaptiveModel big = big_total_model(s.param);
                got = dec.read_adaptive(big);
            }
        }
        // Stops at the first mismatch, since after it the reader's state and models no longer
        // follow the writer's.
        if (got != s.value) return i;
    }
    return script.size();
}

bool decodes(const Bytes& payload, const std::vector<Step>& script) {
    return matching_prefix(payload, script) == script.size();
}

// Builds bytes from an int list; each value is cut to its low 8 bits.
Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

// ---------------------------------------------------------------------------
// Adaptive model

TEST(AdaptiveModel, CountsAndKeepsPrefixSums) {
    // The count constructor starts every symbol at frequency 1.
    AdaptiveModel m(4);
    EXPECT_EQ(m.freqs, (std::vector<int32_t>{1, 1, 1, 1}));
    // cumul has one more entry than freqs and ends in the total, so symbol s owns slots cumul[s]
    // up to cumul[s+1].
    EXPECT_EQ(m.cumul, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(m.total, 4);
    // An update adds one to the symbol and shifts every later prefix sum.
    m.update(1);
    EXPECT_EQ(m.freqs, (std::vector<int32_t>{1, 2, 1, 1}));
    EXPECT_EQ(m.cumul, (std::vector<int32_t>{0, 1, 3, 4, 5}));
    EXPECT_EQ(m.total, 5);
    int cum = 0, freq = 0, total = 0;
    // get_stats gives the lower bound and width of the symbol's range, and the total, from the
    // current counts.
    m.get_stats(2, cum, freq, total);
    EXPECT_EQ(cum, 3);
    EXPECT_EQ(freq, 1);
    EXPECT_EQ(total, 5);
}

TEST(AdaptiveModel, FindSymbolMapsEverySlotAndRefusesOthers) {
    // Symbol 0 owns slots 0 to 7, and each other symbol owns one slot.
    AdaptiveModel m(std::vector<int>{8, 1, 1, 1});
    EXPECT_EQ(m.cumul, (std::vector<int32_t>{0, 8, 9, 10, 11}));
    EXPECT_EQ(m.total, 11);
    const int expected[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3};
    for (int slot = 0; slot < 11; ++slot) {
        int cum = -1, freq = -1;
        const int sym = m.find_symbol(slot, cum, freq);
        EXPECT_EQ(sym, expected[slot]) << "slot " << slot;
        EXPECT_EQ(cum, m.cumul[sym]);
        EXPECT_EQ(freq, m.freqs[sym]);
    }
    // The total itself, a slot past it and a negative slot must all throw with this message.
    for (const int slot : {11, 12, -1}) {
        int cum = 0, freq = 0;
        try {
            m.find_symbol(slot, cum, freq);
            ADD_FAILURE() << "slot " << slot << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "ANS find_symbol: slot out of bounds");
        }
    }
    // With no symbols no slot is valid, not even 0.
    AdaptiveModel empty(std::vector<int>{});
    int cum = 0, freq = 0;
    EXPECT_THROW(empty.find_symbol(0, cum, freq), std::runtime_error);
}

TEST(AdaptiveModel, RescalesExactlyAtTheLimit) {
    // Total 16382 rescales on the next update, to odd halves.
    AdaptiveModel m(std::vector<int>{16382, 0});
    int cum = 0, freq = 0;
    // Every 97th slot falls to symbol 0, since symbol 1 starts at frequency 0 and owns no slot.
    for (int slot = 0; slot < m.total; slot += 97) EXPECT_EQ(m.find_symbol(slot, cum, freq), 0);
    // The update takes the total to 16383, which rescales. Each count is halved and gets its low
    // bit set: 16383 becomes 8191 and 0 becomes 1, for a total of 8192.
    m.update(0);
    EXPECT_EQ(m.freqs, (std::vector<int32_t>{8191, 1}));
    EXPECT_EQ(m.cumul, (std::vector<int32_t>{0, 8191, 8192}));
    EXPECT_EQ(m.total, 8192);
    // The formerly zero symbol now owns the last slot.
    EXPECT_EQ(m.find_symbol(8191, cum, freq), 1);

    // One below: the total only reaches 16382, so there is no rescale and symbol 1 simply counts
    // up from 0.
    AdaptiveModel below(std::vector<int>{16381, 0});
    below.update(1);
    EXPECT_EQ(below.freqs, (std::vector<int32_t>{16381, 1}));
    EXPECT_EQ(below.total, 16382);

    // Oversized initial totals are left alone until the first update.
    AdaptiveModel big(std::vector<int>{10000, 10000, 0, 9});
    // The constructor takes counts as given, with no rescale even at total 20009.
    EXPECT_EQ(big.total, 20009);
    EXPECT_EQ(big.freqs, (std::vector<int32_t>{10000, 10000, 0, 9}));
    // The first update raises symbol 1 to 10001 and rescales with the same odd halving: 10000 and
    // 10001 both become 5001, 0 becomes 1 and 9 becomes 5, for a total of 10008.
    big.update(1);
    EXPECT_EQ(big.freqs, (std::vector<int32_t>{5001, 5001, 1, 5}));
    EXPECT_EQ(big.cumul, (std::vector<int32_t>{0, 5001, 10002, 10003, 10008}));
    EXPECT_EQ(big.total, 10008);
}

TEST(AdaptiveModelDeathTest, DebugBuildsRefuseOutOfRangeInput) {
#ifdef NDEBUG
    // Out-of-range input is checked only by assertions, so a release build has nothing to test
    // here.
    GTEST_SKIP() << "release builds trust the codec";
#else
    AdaptiveModel m(std::vector<int>{3, 0, 2});
    int cum = 0, freq = 0, total = 0;
    // Symbol 3 lies past the three-symbol model.
    EXPECT_DEATH(m.get_stats(3, cum, freq, total), "");
    EXPECT_DEATH(m.update(-1), "");
    ANSStream s;
    EXPECT_DEATH(s.write_adaptive(m, 1), "");  // frequency 0: no slot to code
    AdaptiveModel bits(16);
    EXPECT_DEATH(write_number(s, -1, bits), "");
    EXPECT_DEATH(write_number(s, 1 << 16, bits), "");  // bit length 17 outside the model
#endif
}

// ---------------------------------------------------------------------------
// rANS writer and reader

TEST(ANSPayload, KnownBytes) {
    // Each case writes through a plain function pointer, so its lambda captures nothing.
    struct Case {
        std::string name;
        void (*write)(ANSStream&);
        Bytes expected;
    };
    const Case cases[] = {
        {"no actions", [](ANSStream&) {}, hex({0x01, 0x01})},
        {"uniform 5 in 3 bits", [](ANSStream& s) { s.write_uniform(5, 3); }, hex({0x01, 0x0D})},
        {"symbol 2 of a fresh 4-model",
         [](ANSStream& s) {
             AdaptiveModel m(4);
             s.write_adaptive(m, 2);
         },
         hex({0x01, 0x06})},
        {"skewed model",
         [](ANSStream& s) {
             AdaptiveModel m(std::vector<int>{8, 1, 1, 1});
             for (const int sym : {0, 0, 3, 1, 0, 2}) s.write_adaptive(m, sym);
         },
         hex({0x02, 0x33, 0xD6})},
        {"three 30-bit fields",
         [](ANSStream& s) {
             // Coding 3 and then 2 from state 1 gives 2^60 + 3 * 2^30 + 2. The next action emits
             // its low 32 bits, C0000002, leaving 0x10000000. Coding 1 then gives the 8-byte state
             // 0400000000000001.
             for (const int v : {1, 2, 3}) s.write_uniform(v, 30);
         },
         hex({0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x02})},
    };
    for (const Case& c : cases) {
        ANSStream s;
        c.write(s);
        // Kept to check below that finalize leaves the recorded actions untouched.
        const std::vector<ANSAction> before = s.actions;
        EXPECT_EQ(s.finalize(), c.expected) << c.name;
        // A second finalize must give the same bytes, so finalize does not consume the stream.
        EXPECT_EQ(s.finalize(), c.expected) << c.name << " (second call)";
        EXPECT_EQ(s.actions.size(), before.size()) << c.name;
    }
}

TEST(ANSPayload, KnownBytesReadBack) {
    // The skewed-model payload from KnownBytes. A fresh model with the writer's starting counts
    // repeats the writer's updates as it reads.
    ANSDecoder skewed(hex({0x02, 0x33, 0xD6}));
    AdaptiveModel m(std::vector<int>{8, 1, 1, 1});
    for (const int sym : {0, 0, 3, 1, 0, 2}) EXPECT_EQ(skewed.read_adaptive(m), sym);
    // A fully read payload leaves the state at the writer's initial 1 and the position at the
    // payload's end.
    EXPECT_EQ(skewed.x, 1u);
    EXPECT_EQ(skewed.ptr, 3u);

    // One word follows the 8-byte state, so the position ends at 13, the payload's length.
    ANSDecoder fields(hex({0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x02}));
    for (const int v : {1, 2, 3}) EXPECT_EQ(fields.read_uniform(30), v);
    EXPECT_EQ(fields.x, 1u);
    EXPECT_EQ(fields.ptr, 13u);

    // Both the payload of an empty stream and no bytes at all start the reader at state 1.
    for (const Bytes& empty : {hex({0x01, 0x01}), Bytes{}}) {
        ANSDecoder dec(empty);
        EXPECT_EQ(dec.x, 1u);
    }
}

TEST(ANSPayload, ZeroWidthFieldsCostNothing) {
    ANSStream s;
    // Zero and negative widths record no action.
    s.write_uniform(0, 0);
    s.write_uniform(7, -3);
    EXPECT_TRUE(s.actions.empty());
    s.write_uniform(5, 3);
    s.write_uniform(0, 0);
    EXPECT_EQ(s.finalize(), hex({0x01, 0x0D}));

    ANSDecoder dec(hex({0x01, 0x0D}));
    // Reading zero bits returns 0 and leaves state and position alone.
    EXPECT_EQ(dec.read_uniform(0), 0);
    EXPECT_EQ(dec.x, 0x0Du);
    EXPECT_EQ(dec.ptr, 2u);
    EXPECT_EQ(dec.read_uniform(3), 5);
    EXPECT_EQ(dec.x, 1u);
}

// Fault-free streams must come out exactly as the plain bound writes them,
// totals far above the rescale limit included.
TEST(ANSPayload, FaultFreeStreamsMatchThePlainBound) {
    // Counts the seeds whose reference has no fault. The minimum at the end keeps the byte
    // comparison from passing on too few seeds.
    int compared = 0;
    for (uint64_t seed = 0; seed < 40; ++seed) {
        // Odd seeds add a big-total step about once every 60 steps; even seeds add none.
        const std::vector<Step> script = make_script(seed, 1500, seed % 2 ? 60 : 0);
        const ANSStream s = write_script(script);
        size_t faults = 0;
        const Bytes reference = reference_plain_payload(s.actions, faults);
        const Bytes payload = s.finalize();
        // Every stream must decode, whether or not its reference has faults.
        EXPECT_TRUE(decodes(payload, script)) << "seed " << seed;
        // A faulty reference is not a readable payload, so only fault-free ones are compared byte
        // for byte.
        if (faults != 0) continue;
        EXPECT_EQ(payload, reference) << "seed " << seed;
        ++compared;
    }
    EXPECT_GE(compared, 25);
}

// Uniform fields that, coded from the initial state 1, leave the writer in
// state `x` (>= 1) right before the action written ahead of them.
void write_fields_reaching(ANSStream& s, uint64_t x) {
    constexpr int kChunk = 30;
    std::vector<std::pair<int, int>> chunks;  // (value, width), lowest first
    // The top bit of x plays the initial state 1. Everything below it is split into chunks of at
    // most 30 bits.
    int below_top = std::bit_width(x) - 1;
    while (below_top > 0) {
        const int w = std::min(kChunk, below_top);
        // For example, x = 0b1011 gives one 3-bit chunk of value 3, and coding it from 1 gives (1
        // << 3) | 3 = 11.
        chunks.push_back({int(x & ((uint64_t{1} << w) - 1)), w});
        x >>= w;
        below_top -= w;
    }
    // The chunks are written lowest first. The writer codes last to first, so it encodes the
    // highest chunk first and rebuilds x from the top down.
    for (const auto& [val, bits] : chunks) s.write_uniform(val, bits);
}

// States at and just below each kind of bound, where an off-by-one in the
// emission test changes the bytes.
TEST(ANSPayload, BoundaryStatesMatchThePlainBound) {
    struct Case {
        std::string name;
        std::vector<int> freqs;  // empty: a 2-bit uniform field instead
        int sym;
        // The state from which coding this symbol must first emit a word, built with the same
        // divide-then-multiply rounding as the reference's bound.
        uint64_t bound;
    };
    const uint64_t third = X_MAX / 3;
    const Case cases[] = {
        {"total 4, freq 1", {1, 1, 1, 1}, 0, X_MAX / 4},
        {"total 3, freq 1", {1, 1, 1}, 2, third},
        {"total 3, freq 2", {2, 1}, 0, third * 2},
        {"total 11, freq 8", {8, 1, 1, 1}, 0, (X_MAX / 11) * 8},
        {"2-bit field", {}, 3, X_MAX >> 2},
    };
    for (const Case& c : cases) {
        // Emission depends on x >= bound, so bound - 1 must emit nothing and both bound and bound
        // + 1 must emit.
        for (const uint64_t x : {c.bound - 1, c.bound, c.bound + 1}) {
            ANSStream s;
            if (c.freqs.empty()) {
                s.write_uniform(c.sym, 2);
            } else {
                AdaptiveModel m(c.freqs);
                s.write_adaptive(m, c.sym);
            }
            // Fields written after the symbol are coded before it, so the symbol is coded from
            // state x.
            write_fields_reaching(s, x);
            size_t faults = 0;
            const Bytes reference = reference_plain_payload(s.actions, faults);
            const Bytes payload = s.finalize();
            EXPECT_EQ(payload, reference) << c.name << ", state " << x;
            // Emission exactly from the bound on: one word, so the payload
            // grows by four bytes past the state.
            EXPECT_EQ(payload.size() > 1 + size_t{payload[0]}, x >= c.bound) << c.name << ", state " << x;

            // Reads the symbol, then the same fields rebuilt from x; the reader must end at state
            // 1.
            ANSDecoder dec(payload);
            if (c.freqs.empty()) {
                EXPECT_EQ(dec.read_uniform(2), c.sym);
            } else {
                AdaptiveModel m(c.freqs);
                EXPECT_EQ(dec.read_adaptive(m), c.sym);
            }
            ANSStream fields;
            write_fields_reaching(fields, x);
            for (const ANSAction& a : fields.actions) EXPECT_EQ(dec.read_uniform(a.bits), a.val);
            EXPECT_EQ(dec.x, 1u) << c.name << ", state " << x;
        }
    }
}

// A script with its stream, its reference payload and the fault count. The default value has an
// empty script, which callers test for.
struct FaultyStream {
    uint64_t seed = 0;
    std::vector<Step> script;
    ANSStream stream;
    Bytes reference;
    size_t faults = 0;
};

// First seed whose plain-bound payload has a fault count in [min, max].
FaultyStream find_faulty_stream(size_t steps, uint64_t big_total_every, size_t min_faults,
                                size_t max_faults) {
    // Seeds are tried in order, so every run finds the same stream. After 200 seeds the empty
    // default signals that none was found.
    for (uint64_t seed = 0; seed < 200; ++seed) {
        FaultyStream f;
        f.seed = seed;
        f.script = make_script(seed, steps, big_total_every);
        f.stream = write_script(f.script);
        f.reference = reference_plain_payload(f.stream.actions, f.faults);
        if (f.faults >= min_faults && f.faults <= max_faults) return f;
    }
    return {};
}

TEST(ANSFaults, FewFaultsAreRetriedIntoAPlainPayload) {
    // Asks for one or two faults, with big totals about once every 60 steps.
    const FaultyStream f = find_faulty_stream(1500, 60, 1, 2);
    ASSERT_FALSE(f.script.empty()) << "no seed with one or two plain-bound faults";
    // The plain payload really is broken: the reader pulls a word early.
    EXPECT_FALSE(decodes(f.reference, f.script)) << "seed " << f.seed;

    // finalize must give a payload that decodes despite the faults in the plain layout.
    const Bytes payload = f.stream.finalize();
    ASSERT_FALSE(payload.empty());
    EXPECT_GE(payload[0], 1);
    EXPECT_LE(payload[0], 8);  // plain layout, readable by any reader
    EXPECT_TRUE(decodes(payload, f.script)) << "seed " << f.seed;
    // The retry must give the same bytes every time.
    EXPECT_EQ(payload, f.stream.finalize());
}

TEST(ANSFaults, ManyFaultsGiveAFlaggedPayloadThatDecodes) {
    for (const size_t steps : {2000, 100000}) {
        // Big totals about once every 6 steps make at least three faults likely.
        const FaultyStream f = find_faulty_stream(steps, 6, 3, std::numeric_limits<size_t>::max());
        ASSERT_FALSE(f.script.empty()) << "no seed with many faults at " << steps << " steps";
        // The plain layout goes wrong somewhere within the script.
        EXPECT_LT(matching_prefix(f.reference, f.script), f.script.size()) << "seed " << f.seed;

        const Bytes payload = f.stream.finalize();
        ASSERT_GE(payload.size(), 2u);
        // The flagged layout sets the high bit of the first byte; its low seven bits count the
        // state bytes.
        EXPECT_EQ(payload[0] & 0x80, 0x80);
        const size_t state_bytes = payload[0] & 0x7F;
        EXPECT_GE(state_bytes, 1u);
        EXPECT_LE(state_bytes, 8u);
        // The skip count follows the state and equals the reference's fault count: one skipped
        // read for each fault.
        size_t ptr = 1 + state_bytes;
        EXPECT_EQ(decode_varint(payload, ptr), f.faults) << "skip list length";
        EXPECT_TRUE(decodes(payload, f.script)) << "seed " << f.seed << ", " << f.faults << " faults";
    }
}

TEST(ANSFaults, FlaggedPayloadSkipsTheListedReads) {
    // State 5, skip list {0, 2} as gaps 0 and 2, then one word.
    const Bytes payload = hex({0x81, 0x05, 0x02, 0x00, 0x02, 0xDE, 0xAD, 0xBE, 0xEF});
    // The words begin after the header at byte 5, so the constructor leaves the position there.
    ANSDecoder dec(payload);
    EXPECT_EQ(dec.x, 5u);
    EXPECT_EQ(dec.ptr, 5u);
    EXPECT_EQ(dec.read_uniform(1), 1);  // read 0: x = 2 < L, but no pull
    EXPECT_EQ(dec.x, 2u);
    EXPECT_EQ(dec.ptr, 5u);
    EXPECT_EQ(dec.read_uniform(1), 0);  // read 1: pulls the word
    EXPECT_EQ(dec.x, 0x1DEADBEEFu);
    EXPECT_EQ(dec.read_uniform(4), 0xF);  // read 2: skipped, nothing left anyway
    EXPECT_EQ(dec.x, 0x1DEADBEEu);
    EXPECT_EQ(dec.ptr, payload.size());

    // The same bytes without the flag are a plain payload: the list is data.
    Bytes plain = payload;
    // With the flag cleared, 01 means a one-byte state and every later byte is read as word data.
    plain[0] = 0x01;
    ANSDecoder plain_dec(plain);
    EXPECT_EQ(plain_dec.read_uniform(1), 1);
    EXPECT_EQ(plain_dec.x, 0x2020002DEULL);  // x = 2, then the word 02 00 02 DE
    EXPECT_EQ(plain_dec.ptr, 6u);
}

TEST(ANSReader, NeverFailsOnShortOrDamagedPayloads) {
    const std::vector<Step> script = make_script(7, 300, 0);
    const Bytes good = write_script(script).finalize();
    ASSERT_TRUE(decodes(good, script));

    std::vector<Bytes> damaged;
    // Every truncation of a good payload, from empty up to one byte short.
    for (size_t len = 0; len < good.size(); ++len) damaged.emplace_back(good.begin(), good.begin() + len);
    Rng rng{99};
    for (int i = 0; i < 200; ++i) {
        Bytes b(rng.below(40));
        for (auto& c : b) c = static_cast<unsigned char>(rng.next());
        damaged.push_back(b);
    }
    // Flagged headers with absurd counts and gaps, and oversized plain headers.
    damaged.push_back(hex({0x83, 1, 2, 3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x05}));
    damaged.push_back(hex({0x80, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x00}));
    // Flag set with 127 state bytes and nothing behind them.
    damaged.push_back(hex({0xFF}));
    // A plain header claiming zero state bytes.
    damaged.push_back(hex({0x00}));
    // A plain header claiming 127 state bytes over only two.
    damaged.push_back(hex({0x7F, 1, 2}));
    for (const Bytes& b : damaged) {
        EXPECT_NO_THROW(matching_prefix(b, script)) << "payload of " << b.size() << " bytes";
        ANSDecoder dec(b);
        // Fifty 31-bit reads run far past the end. Reads there must not throw or move the position
        // beyond the size.
        for (int i = 0; i < 50; ++i) dec.read_uniform(31);
        EXPECT_LE(dec.ptr, b.size());
    }

    // A first byte above 8 keeps only the last eight state bytes.
    ANSDecoder wide(hex({0x0A, 0xAA, 0xBB, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(wide.x, 0x0102030405060708ULL);
    EXPECT_EQ(wide.ptr, 11u);

    // Missing bytes read as zero without moving past the end.
    ANSDecoder cut(hex({0x04, 0x12, 0x34}));
    EXPECT_EQ(cut.x, 0x12340000u);
    EXPECT_EQ(cut.read_word(), 0u);
    EXPECT_EQ(cut.ptr, 3u);
}

// ---------------------------------------------------------------------------
// The codec's coder: division by reciprocals, 16-bit models, span reader

TEST(Reciprocals, DivideExactlyBelow2To63) {
    // One shared table that divide_small uses for every divisor up to kMaxDivisor.
    const Reciprocals& r = reciprocals();
    Rng rng{5};
    // Largest value below 2^63, the range on which the division must be exact.
    const uint64_t top = (uint64_t{1} << 63) - 1;
    for (uint32_t d = 1; d <= kMaxDivisor; ++d) {
        // The edges of the range, values beside multiples of d (where a
        // quotient one too large or small would show), and random states.
        std::vector<uint64_t> xs = {0, 1, d - 1, d, d + 1ull, top, top - d, uint64_t{1} << 62};
        const uint64_t big = top / d;
        for (uint64_t k : {big, big - 1, big / 2, big / 3 + 7}) {
            xs.push_back(k * d);
            xs.push_back(k * d - 1);
            xs.push_back(k * d + d - 1);
        }
        for (int i = 0; i < 4; ++i) xs.push_back(rng.next() >> 1);
        // ASSERT stops at the first wrong quotient instead of reporting thousands of values.
        for (uint64_t x : xs) ASSERT_EQ(divide_small(x, d, r), x / d) << x << " / " << d;
    }
}

// The codec's models against AdaptiveModel: the same slot ranges, the same
// symbol for every slot, rescaling at the same update; counts taken back
// (and rescales undone from a saved state) return to the earlier state.
template <class M, size_t N>
void expect_model_agrees(const std::array<uint16_t, N>& start, uint64_t seed, int updates) {
    // ByteModel is built with no arguments, so the start array the caller passes for the reference
    // model must equal its own starting counts.
    M fast = [&] {
        if constexpr (std::is_same_v<M, ByteModel>) {
            return M();
        } else {
            return M(start);
        }
    }();
    AdaptiveModel plain(std::vector<int>(start.begin(), start.end()));
    Rng rng{seed};
    // Buffer for save and restore, sized by the model's own count of state words.
    std::vector<uint16_t> saved(M::kStateWords);
    for (int step = 0; step < updates; ++step) {
        ASSERT_EQ(fast.total(), static_cast<uint32_t>(plain.total)) << step;
        for (int s = 0; s < M::kSymbols; ++s) {
            ASSERT_EQ(fast.cum(s), static_cast<uint32_t>(plain.cumul[s])) << step << " " << s;
            ASSERT_EQ(fast.freq(s), static_cast<uint32_t>(plain.freqs[s])) << step << " " << s;
        }
        for (int k = 0; k < 8; ++k) {
            const auto slot = static_cast<uint32_t>(rng.below(plain.total));
            int cum = 0, freq = 0;
            ASSERT_EQ(fast.find(slot), plain.find_symbol(static_cast<int>(slot), cum, freq)) << step;
        }
        // A slot equal to the total is out of range, and find reports it as kSymbols.
        EXPECT_EQ(fast.find(plain.total), M::kSymbols);
        // Skewed towards low symbols, so totals climb to the rescale limit.
        const int sym = static_cast<int>(rng.below(4) == 0 ? rng.below(M::kSymbols) : rng.below(2));
        fast.save(saved.data());
        // Copy taken before the update, to compare the undone model against.
        const M before = fast;
        const bool rescaled = fast.update(sym);
        plain.update(sym);
        // A rescale happens exactly when the total would reach the limit. The count comparisons at
        // the next step show that AdaptiveModel rescaled at the same update.
        EXPECT_EQ(rescaled, before.total() + 1 >= static_cast<uint32_t>(AdaptiveModel::kRescaleLimit));
        M undone = fast;
        // A rescale loses information, so it is undone from the saved words; a plain count is
        // undone by uncount.
        if (rescaled) {
            undone.restore(saved.data());
        } else {
            undone.uncount(sym);
        }
        for (int s = 0; s < M::kSymbols; ++s) ASSERT_EQ(undone.cum(s), before.cum(s)) << step;
        ASSERT_EQ(undone.total(), before.total());
    }
}

TEST(CodecModels, AgreeWithAdaptiveModel) {
    expect_model_agrees<PrefixModel<4>>(std::array<uint16_t, 4>{8, 1, 1, 1}, 1, 40000);
    expect_model_agrees<PrefixModel<3>>(std::array<uint16_t, 3>{8, 2, 1}, 2, 40000);
    expect_model_agrees<PrefixModel<16>>(
        std::array<uint16_t, 16>{1, 1, 2, 4, 8, 16, 32, 64, 128, 64, 32, 16, 8, 4, 2, 1}, 3, 40000);
    std::array<uint16_t, 32> ones32{};
    ones32.fill(1);
    expect_model_agrees<PrefixModel<32>>(ones32, 4, 40000);
    std::array<uint16_t, 256> ones256{};
    ones256.fill(1);
    expect_model_agrees<ByteModel>(ones256, 5, 40000);
}

// The codec's reader over a span must read any payload, plain, flagged,
// damaged or hostile, exactly as ANSDecoder does.
TEST(SymbolReader, ReadsEveryPayloadAsANSDecoderDoes) {
    std::vector<Bytes> payloads;
    for (uint64_t seed = 0; seed < 6; ++seed) {
        const Bytes good = write_script(make_script(seed, 400, seed % 2 ? 6 : 0)).finalize();
        payloads.push_back(good);
        // The first half of each good payload, so reads run past the end.
        payloads.emplace_back(good.begin(), good.begin() + static_cast<ptrdiff_t>(good.size() / 2));
    }
    // A flagged payload, found the same way as in ManyFaults.
    const FaultyStream flagged = find_faulty_stream(2000, 6, 3, std::numeric_limits<size_t>::max());
    ASSERT_FALSE(flagged.script.empty());
    payloads.push_back(flagged.stream.finalize());
    // Skip lists out of order, with repeats, wrapping sums and cut short.
    payloads.push_back(hex({0x81, 0x05, 0x04, 0x00, 0x00, 0x03, 0x01, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4}));
    payloads.push_back(hex({0x81, 0x05, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02,
                            0x07, 9, 9, 9, 9}));
    payloads.push_back(hex({0x82, 0x01, 0x00, 0x7F, 0x01}));
    payloads.push_back(hex({0x0A, 0xAA, 0xBB, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    payloads.push_back(hex({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));  // state at 2^64 - 1
    payloads.push_back({});
    Rng rng{77};
    for (int i = 0; i < 200; ++i) {
        Bytes b(rng.below(48));
        for (auto& c : b) c = static_cast<unsigned char>(rng.next());
        payloads.push_back(b);
    }
    for (size_t n = 0; n < payloads.size(); ++n) {
        const Bytes& b = payloads[n];
        ANSDecoder plain(b);
        SymbolReader fast(b);
        AdaptiveModel plain_tags(std::vector<int>{8, 1, 1, 1});
        // Each reader gets its own model for tags, bytes and bit lengths, with the same starting
        // counts, so any divergence comes from the reading.
        PrefixModel<4> fast_tags({8, 1, 1, 1});
        AdaptiveModel plain_bytes(256);
        ByteModel fast_bytes;
        AdaptiveModel plain_bits(32);
        PrefixModel<32> fast_bits;
        // Operations come from a generator seeded by the payload's index, so each payload gets its
        // own fixed sequence.
        Rng ops{n};
        ASSERT_EQ(fast.x, plain.x) << n;
        ASSERT_EQ(fast.ptr, plain.ptr) << n;
        for (int step = 0; step < 300; ++step) {
            switch (ops.below(4)) {
                case 0: ASSERT_EQ(fast.read(fast_tags), plain.read_adaptive(plain_tags)); break;
                case 1: ASSERT_EQ(fast.read(fast_bytes), plain.read_adaptive(plain_bytes)); break;
                case 2: ASSERT_EQ(fast.read_number(fast_bits), static_cast<uint32_t>(read_number(plain, plain_bits))); break;
                default: {
                    // Widths 0 to 31, including the zero width that reads nothing.
                    const int bits = static_cast<int>(ops.below(32));
                    ASSERT_EQ(fast.read_uniform(bits), static_cast<uint32_t>(plain.read_uniform(bits)));
                }
            }
            // State and position are compared after every step, so a difference is caught where it
            // arises.
            ASSERT_EQ(fast.x, plain.x) << "payload " << n << ", step " << step;
            ASSERT_EQ(fast.ptr, plain.ptr) << "payload " << n << ", step " << step;
        }
    }
}

// ---------------------------------------------------------------------------
// Number and varint codes

TEST(NumberCode, PartsOfValues) {
    struct Case {
        int val, bits, rem_bits, rem_val;
    };
    // bits is the bit length, rem_bits one less (0 for value 0), and rem_val the value without its
    // top bit: 1000 has 10 bits and 1000 - 512 = 488.
    const Case cases[] = {
        {0, 0, 0, 0},      {1, 1, 0, 0},          {2, 2, 1, 0},
        {3, 2, 1, 1},      {5, 3, 2, 1},          {1000, 10, 9, 488},
        {32767, 15, 14, 16383}, {std::numeric_limits<int>::max(), 31, 30, (1 << 30) - 1},
    };
    for (const Case& c : cases) {
        int bits = -1, rem_bits = -1, rem_val = -1;
        get_number_parts(c.val, bits, rem_bits, rem_val);
        EXPECT_EQ(bits, c.bits) << c.val;
        EXPECT_EQ(rem_bits, c.rem_bits) << c.val;
        EXPECT_EQ(rem_val, c.rem_val) << c.val;
    }
}

TEST(NumberCode, RoundTripsAndCostsOneActionPerPart) {
    struct Case {
        int val;
        size_t actions;
    };
    // Values 0 and 1 leave no bits below the top, and a field of width 0 records no action, so
    // each costs one action.
    const Case cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 2}, {1000, 2}, {32767, 2}};
    ANSStream s;
    AdaptiveModel w_bits(16);
    for (const Case& c : cases) {
        const size_t before = s.actions.size();
        write_number(s, c.val, w_bits);
        EXPECT_EQ(s.actions.size() - before, c.actions) << c.val;
        if (c.val == 2 || c.val == 3) {
            // The one remaining bit of 2 or 3 is a uniform field of width 1.
            EXPECT_EQ(s.actions.back().bits, 1);
        }
    }
    // A 16-symbol model cannot hold bit length 31, so the largest int uses a 32-symbol model.
    AdaptiveModel w_wide(32);
    write_number(s, std::numeric_limits<int>::max(), w_wide);

    ANSDecoder dec(s.finalize());
    AdaptiveModel r_bits(16);
    for (const Case& c : cases) EXPECT_EQ(read_number(dec, r_bits), c.val);
    AdaptiveModel r_wide(32);
    EXPECT_EQ(read_number(dec, r_wide), std::numeric_limits<int>::max());
    // The reader's bit-length model must end with exactly the writer's counts.
    EXPECT_EQ(r_bits.freqs, w_bits.freqs);
}

TEST(Varint, KnownEncodingsRoundTrip) {
    struct Case {
        uint64_t val;
        Bytes bytes;
    };
    // Seven bits per byte, lowest first, with the high bit set on all but the last: 300 splits
    // into 0101100 and 10, giving AC then 02. 2^64 - 1 takes ten bytes.
    const Case cases[] = {
        {0, hex({0x00})},
        {127, hex({0x7F})},
        {128, hex({0x80, 0x01})},
        {300, hex({0xAC, 0x02})},
        {16384, hex({0x80, 0x80, 0x01})},
        {uint64_t{1} << 32, hex({0x80, 0x80, 0x80, 0x80, 0x10})},
        {std::numeric_limits<uint64_t>::max(),
         hex({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
    };
    Bytes joined;
    for (const Case& c : cases) {
        EXPECT_EQ(encode_varint(c.val), c.bytes) << c.val;
        size_t ptr = 0;
        EXPECT_EQ(decode_varint(c.bytes, ptr), c.val);
        EXPECT_EQ(ptr, c.bytes.size());
        ptr = 0;
        EXPECT_EQ(decode_varint_strict(c.bytes, ptr), c.val);
        EXPECT_EQ(ptr, c.bytes.size());
        joined.insert(joined.end(), c.bytes.begin(), c.bytes.end());
    }
    // Back to back from one shared position.
    size_t ptr = 0, strict_ptr = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(decode_varint(joined, ptr), c.val);
        EXPECT_EQ(decode_varint_strict(joined, strict_ptr), c.val);
    }
    EXPECT_EQ(ptr, joined.size());
}

TEST(Varint, LenientAndStrictOnBadInput) {
    struct Case {
        std::string name;
        Bytes bytes;
        size_t start;
        uint64_t lenient;
        size_t lenient_end;
        bool strict_ok;
    };
    // Ten continuation bytes and then an eleventh, more than a 64-bit value can use.
    Bytes eleven(10, 0xFF);
    eleven.push_back(0x01);
    // Nine full groups give bits 0 to 62, so the tenth byte's 0x02 lands on bit 64. The lenient
    // decoder drops it and returns 2^63 - 1.
    Bytes beyond_64(9, 0xFF);
    beyond_64.push_back(0x02);
    // The lenient decoder returns what it has gathered and stops at the end, or stays where it was
    // if it starts at or past the end. The strict decoder fails on every one of these.
    const Case cases[] = {
        {"empty", {}, 0, 0, 0, false},
        {"at the end", hex({0x05}), 1, 0, 1, false},
        {"past the end", hex({0x05}), 4, 0, 4, false},
        {"cut off", hex({0x80}), 0, 0, 1, false},
        {"cut off after a group", hex({0x85, 0x81}), 0, 0x85, 2, false},
        {"eleven bytes", eleven, 0, std::numeric_limits<uint64_t>::max(), 11, false},
        {"bits beyond 64", beyond_64, 0, std::numeric_limits<int64_t>::max(), 10, false},
    };
    for (const Case& c : cases) {
        size_t ptr = c.start;
        EXPECT_EQ(decode_varint(c.bytes, ptr), c.lenient) << c.name;
        EXPECT_EQ(ptr, c.lenient_end) << c.name;
        ptr = c.start;
        EXPECT_EQ(decode_varint_strict(c.bytes, ptr).has_value(), c.strict_ok) << c.name;
        // On failure the strict decoder may stop anywhere, but not past the end, or past a start
        // that was already beyond it.
        EXPECT_LE(ptr, std::max(c.start, c.bytes.size())) << c.name;
    }
}

}  // namespace
}  // namespace lexpak
