// Entropy coding: adaptive frequency models, the rANS writer and reader, and
// the number and varint codes built on them.
//
// The coder state x is an unsigned 64-bit integer; words of 32 bits move
// between the state and the payload.
//  - Writer: actions are coded last to first, from state 1. Before coding an
//    action, x is pushed below the plain bound x_max, (X_MAX / total) * freq
//    for a model symbol or X_MAX >> bits for a uniform field, by moving its
//    low 32 bits to the output. Every state the writer leaves is below
//    X_MAX = 2^63, so at most one word moves per action and x < L right after
//    a move.
//  - Reader: after decoding an action it pulls 32-bit words while x < L = 2^31
//    and input remains.
//  - The two agree only if, once the writer has emitted a word, every state it
//    leaves is >= L. The plain bound promises that only when the model total
//    divides 2^31; otherwise the state coded right after an emission can fall
//    just below L and the reader pulls a word one step early. finalize()
//    counts these faults; on a fault it retries from other initial states (the
//    reader never checks its final state) or, failing that, writes a flagged
//    payload that lists the reads at which the reader must not pull.
//
// Payload, plain (first byte 1..8):
//   [N] [N state bytes, big-endian] [32-bit words, big-endian, reading order]
// Payload, flagged (first byte 0x80 | N, only ever written by this writer):
//   [0x80|N] [N state bytes] [varint K] [K varint gaps] [32-bit words]
//   The gaps give the ascending 0-based indices of the reads after which no
//   word is pulled: the first gap is the first index, each next one the
//   distance to the previous index. Every read_adaptive and every
//   read_uniform with bits > 0 counts as one read.
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lexpak {

// Probability model of one alphabet: one frequency per symbol, prefix sums
// kept eagerly so lookups never sum. Learns by +1 per coded symbol and halves
// (to odd values >= 1) once the total reaches kRescaleLimit.
class AdaptiveModel {
public:
    static constexpr int kRescaleLimit = 16383;

    explicit AdaptiveModel(int size);
    // Frequencies are taken as given; an oversized total rescales on the
    // first update, not here.
    explicit AdaptiveModel(std::vector<int> init_freqs);

    // `sym` must lie in the alphabet (asserted in debug builds).
    void get_stats(int sym, int& out_cum, int& out_freq, int& out_total) const;
    // `sym` must lie in the alphabet (asserted in debug builds).
    void update(int sym);
    // Symbol owning `slot`; throws std::runtime_error
    // "ANS find_symbol: slot out of bounds" when slot is outside [0, total).
    int find_symbol(int slot, int& out_cum, int& out_freq) const;

    std::vector<int32_t> freqs;
    std::vector<int32_t> cumul;
    int32_t total = 0;
};

// One deferred coding action of the writer.
struct ANSAction {
    enum Type : int32_t { ADAPTIVE = 0, UNIFORM = 1 };
    int32_t type = 0;
    int32_t cum_low = 0;
    int32_t freq = 0;
    int32_t total_val = 0;
    int32_t val = 0;
    int32_t bits = 0;
};

inline constexpr uint64_t X_MAX = uint64_t{1} << 63;
inline constexpr uint64_t L = uint64_t{1} << 31;

// Records symbols; codes them all, last to first, in finalize().
class ANSStream {
public:
    // Needs a symbol of frequency >= 1 (asserted in debug builds).
    void write_adaptive(AdaptiveModel& model, int sym);
    // Records nothing for bits <= 0. Needs 0 <= val < 2^bits, bits <= 31.
    void write_uniform(int val, int bits);
    // The payload of every recorded action; may be called more than once.
    // Always decodes to the recorded symbols; when the plain bound has no
    // fault it is exactly the plain payload coded from initial state 1.
    std::vector<unsigned char> finalize() const;

    std::vector<ANSAction> actions;
};

// Reads a payload back, symbol by symbol in writing order. Never fails on a
// short or damaged payload: missing bytes read as zero.
class ANSDecoder {
public:
    explicit ANSDecoder(const std::vector<unsigned char>& payload);

    uint32_t read_word();
    int read_adaptive(AdaptiveModel& model);
    // Returns 0 and reads nothing for bits <= 0, matching write_uniform.
    int read_uniform(int bits);

    uint64_t x = 0;
    std::vector<unsigned char> payload_data;
    size_t ptr = 0;

private:
    void renormalize();
    // Flagged payloads only: indices of reads after which no word is pulled,
    // ascending, and the next one due (UINT64_MAX when none is left).
    std::vector<uint64_t> skip_reads_;
    size_t next_skip_ = 0;
    uint64_t next_skip_read_ = UINT64_MAX;
    uint64_t reads_ = 0;
};

// `val` must be >= 0 (asserted in debug builds).
void get_number_parts(int val, int& out_bits, int& out_rem_bits, int& out_rem_val);
// `val` must be >= 0 and its bit length a symbol of `bits_model`.
void write_number(ANSStream& stream, int val, AdaptiveModel& bits_model);
int read_number(ANSDecoder& stream, AdaptiveModel& bits_model);

std::vector<unsigned char> encode_varint(uint64_t val);
// The same bytes appended to `out`.
void append_varint(std::vector<unsigned char>& out, uint64_t val);
// Lenient: never reads past `data`; a cut-off varint yields the groups read,
// and groups beyond 64 bits are dropped.
uint64_t decode_varint(const std::vector<unsigned char>& data, size_t& ptr);
// Strict form for headers: nullopt for a varint cut off by the end of `data`,
// longer than ten bytes, or holding bits beyond 64. `ptr` advances as read.
std::optional<uint64_t> decode_varint_strict(std::span<const unsigned char> data, size_t& ptr);


// ---------------------------------------------------------------------------
// The coder's core, shared by ANSStream and the codec's own writer.

// Division by small numbers as a multiplication. For 2 <= d <= kMaxDivisor
// with l = ceil(log2 d) and m = ceil(2^(63 + l) / d), every x < 2^63 has
// x / d == floor(x * m / 2^(63 + l)) (the error m * d - 2^(63 + l) stays below
// 2^l), and m fits 64 bits. Model totals and frequencies are such divisors.
inline constexpr uint32_t kMaxDivisor = 16384;

__extension__ typedef unsigned __int128 uint128_t;

struct Reciprocals {
    uint64_t magic[kMaxDivisor + 1];
    uint8_t shift[kMaxDivisor + 1];
    uint64_t bound[kMaxDivisor + 1];  // X_MAX / d, the plain bound per unit of frequency
};
const Reciprocals& reciprocals();

// x / d for x < 2^63 and 1 <= d <= kMaxDivisor.
// The same for 2 <= d: the table alone.
inline uint64_t divide_small_table(uint64_t x, uint32_t d, const Reciprocals& r) {
    return static_cast<uint64_t>((static_cast<uint128_t>(x) * r.magic[d]) >> 64) >> r.shift[d];
}
inline uint64_t divide_small(uint64_t x, uint32_t d, const Reciprocals& r) {
    return d == 1 ? x : divide_small_table(x, d, r);
}

// One action in the form the coder needs: a model symbol's slot range
// [cum, cum + freq) out of total. A uniform field of b bits with value v codes
// exactly as the symbol [v, v + 1) out of 2^b: the same bound (X_MAX >> b)
// and the same step (x << b | v).
struct CodingAction {
    uint32_t cum = 0;
    uint32_t freq = 0;
    uint32_t total = 0;

    static CodingAction uniform(uint32_t val, int bits) { return {val, 1, uint32_t{1} << bits}; }
};

// Outcome of coding every action once from a given initial state.
struct CodingPass {
    std::vector<uint32_t> words;   // in emission order; the reader takes them reversed
    std::vector<uint64_t> faults;  // reading-order indices of faulty reads, descending
    uint64_t state = 0;            // final state, the first thing the reader sees
};

// An action in eight bytes, for writers that keep many: cum in bits 0-30,
// freq in 31-44, and the total as t << s with t in 45-58 and s in 59-63. A
// model symbol has s = 0 (its cum, freq and total are below 2^14: totals stay
// under kModelRescaleLimit); a uniform field of b bits is the symbol
// [val, val + 1) of 1 << b. One form for both, so unpacking takes neither a
// branch nor a select.
constexpr uint64_t pack_symbol(uint32_t cum, uint32_t freq, uint32_t total) {
    return uint64_t{cum} | (uint64_t{freq} << 31) | (uint64_t{total} << 45);
}
constexpr uint64_t pack_uniform(uint32_t val, int bits) {
    return uint64_t{val} | (uint64_t{1} << 31) | (uint64_t{1} << 45) | (static_cast<uint64_t>(bits) << 59);
}
inline CodingAction unpack_action(uint64_t v) {
    return CodingAction{static_cast<uint32_t>(v) & 0x7FFFFFFF, static_cast<uint32_t>(v >> 31) & 0x3FFF,
                        (static_cast<uint32_t>(v >> 45) & 0x3FFF) << (v >> 59)};
}

// Codes the actions of `source` last to first from state `x`, recording
// words and faults (see the top of this file). Gives up, returning false, as
// soon as more than `fault_budget` faults are seen, so a failing retry stops
// early. States stay below 2^63, hence one emission per action at most and a
// state below L right after it.
//
// Source: restart() goes back to the last action; previous(a) yields
// actions from the last backwards and false when the rest are packed;
// packed() gives those (the first actions, in writing order);
// action_count() is the number of all of them.
template <class Source>
bool code_actions(Source& source, uint64_t x, size_t fault_budget, CodingPass& pass) {
    constexpr int kWordBits = 32;
    pass.words.clear();
    pass.faults.clear();
    source.restart();
    bool emitted_any = false;
    uint64_t index = source.action_count();
    const Reciprocals& rcp = reciprocals();
    auto code = [&](const CodingAction& a) {
        --index;
        const uint64_t freq = a.freq;
        const uint64_t total = a.total;
        // Totals and frequencies beyond the table (a wide uniform field, a
        // model of ANSStream) take the plain way. The bound, (X_MAX / total)
        // * freq, never exceeds X_MAX.
        const uint64_t bound = (total <= kMaxDivisor ? rcp.bound[total] : X_MAX / total) * freq;
        const bool emit = x >= bound;
        if (emit) {
            pass.words.push_back(static_cast<uint32_t>(x));
            x >>= kWordBits;
        } else if (x < L && emitted_any) {
            pass.faults.push_back(index);
            if (pass.faults.size() > fault_budget) return false;
        }
        // States stay below 2^63.
        // A uniform field has freq 1, where the table does not hold; the
        // two kinds interleave, so that case is masked in, not branched to.
        const uint64_t one = 0 - static_cast<uint64_t>(freq == 1);
        const uint64_t q = freq <= kMaxDivisor ? (divide_small_table(x, a.freq, rcp) & ~one) | (x & one) : x / freq;
        x = q * total + (x - q * freq) + a.cum;
        emitted_any = emitted_any || emit;
        return true;
    };
    CodingAction a;
    while (source.previous(a)) {
        if (!code(a)) return false;
    }
    const std::span<const uint64_t> packed = source.packed();
    for (size_t i = packed.size(); i-- > 0;) {
        if (!code(unpack_action(packed[i]))) return false;
    }
    pass.state = x;
    return true;
}

// Uniform fields are at most this wide: wider ones would break the bound.
inline constexpr int kMaxUniformBits = 31;

// An ANSStream's recorded actions as a source for code_actions, last to
// first.
class RecordedActions {
public:
    explicit RecordedActions(const std::vector<ANSAction>& actions) : actions_(actions) {}
    void restart() { next_ = actions_.size(); }
    uint64_t action_count() const { return actions_.size(); }
    std::span<const uint64_t> packed() const { return {}; }
    bool previous(CodingAction& out) {
        if (next_ == 0) return false;
        const ANSAction& a = actions_[--next_];
        if (a.type == ANSAction::ADAPTIVE) {
            assert(a.freq >= 1 && a.total_val >= a.freq);
            out = CodingAction{static_cast<uint32_t>(a.cum_low), static_cast<uint32_t>(a.freq),
                               static_cast<uint32_t>(a.total_val)};
        } else {
            assert(a.bits >= 1 && a.bits <= kMaxUniformBits);
            out = CodingAction::uniform(static_cast<uint32_t>(a.val), a.bits);
        }
        return true;
    }

private:
    const std::vector<ANSAction>& actions_;
    size_t next_ = 0;
};

// Appends the payload of a coding pass to `out`: header byte, state
// big-endian, the skip list when flagged, then the words in the reader's
// order.
void assemble_payload(const CodingPass& pass, bool flagged, std::vector<unsigned char>& out);

// The payload of every action of `source`, appended to `out`: the plain
// payload from state 1 when it has no fault; after a few faults the first of
// a fixed list of other initial states that codes without one (the reader
// never checks its final state); else the flagged payload. `words_hint` sizes
// the word buffer.
template <class Source>
void finalize_actions(Source& source, size_t words_hint, std::vector<unsigned char>& out);

// ---------------------------------------------------------------------------
// Models for the codec: the frequencies, rescaling and slot ranges of
// AdaptiveModel, in 16-bit counts laid out so that symbols are counted,
// uncounted (for the writer's backward pass) and found without branches over
// the alphabet. Totals stay below kRescaleLimit, so every count fits.

inline constexpr uint32_t kModelRescaleLimit = AdaptiveModel::kRescaleLimit;

// Halves a frequency to an odd value of at least one.
inline constexpr uint16_t halved(uint32_t f) { return static_cast<uint16_t>((f >> 1) | 1); }

// Up to 32 symbols: the prefix sums themselves, in lanes of 16 bits padded to
// a multiple of eight (lanes past the last symbol hold the total), so that
// counting a symbol is one masked add and finding a slot's symbol one compare
// and sum, both a few vector instructions.
template <int N>
class PrefixModel {
    static_assert(N >= 1 && N <= 32);
    static constexpr int kLanes = (N + 1 + 7) / 8 * 8;

public:
    static constexpr int kSymbols = N;
    static constexpr size_t kStateWords = kLanes;

    PrefixModel() {
        for (int i = 0; i < kLanes; ++i) cum_[i] = static_cast<int16_t>(i < N ? i : N);
    }
    explicit PrefixModel(const std::array<uint16_t, N>& freqs) {
        int running = 0;
        cum_[0] = 0;
        for (int i = 0; i < N; ++i) {
            running += freqs[i];
            cum_[i + 1] = static_cast<int16_t>(running);
        }
        for (int i = N + 1; i < kLanes; ++i) cum_[i] = static_cast<int16_t>(running);
    }

    uint32_t total() const { return static_cast<uint32_t>(cum_[N]); }
    uint32_t cum(int s) const { return static_cast<uint32_t>(cum_[s]); }
    uint32_t freq(int s) const { return static_cast<uint32_t>(cum_[s + 1] - cum_[s]); }

    // Counts s; true when that rescaled the model.
    bool update(int s) {
#if defined(__SSE2__)
        const __m128i at = _mm_set1_epi16(static_cast<short>(s));
        __m128i lane = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
        const __m128i step = _mm_set1_epi16(8);
        for (int v = 0; v < kLanes; v += 8) {
            __m128i* p = reinterpret_cast<__m128i*>(cum_ + v);
            // Lanes above s are all ones (-1): subtracting them adds one.
            _mm_store_si128(p, _mm_sub_epi16(_mm_load_si128(p), _mm_cmpgt_epi16(lane, at)));
            lane = _mm_add_epi16(lane, step);
        }
#else
        const auto at = static_cast<int16_t>(s);
        for (int i = 0; i < kLanes; ++i) cum_[i] = static_cast<int16_t>(cum_[i] + (static_cast<int16_t>(i) > at ? 1 : 0));
#endif
        if (total() < kModelRescaleLimit) return false;
        int running = 0;
        int before = 0;
        for (int i = 0; i < N; ++i) {
            const int f = cum_[i + 1] - before;
            before = cum_[i + 1];
            running += halved(static_cast<uint32_t>(f));
            cum_[i + 1] = static_cast<int16_t>(running);
        }
        for (int i = N + 1; i < kLanes; ++i) cum_[i] = static_cast<int16_t>(running);
        return true;
    }
    // Takes back the count of s (not a rescale: see restore()).
    void uncount(int s) {
#if defined(__SSE2__)
        const __m128i at = _mm_set1_epi16(static_cast<short>(s));
        __m128i lane = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
        const __m128i step = _mm_set1_epi16(8);
        for (int v = 0; v < kLanes; v += 8) {
            __m128i* p = reinterpret_cast<__m128i*>(cum_ + v);
            _mm_store_si128(p, _mm_add_epi16(_mm_load_si128(p), _mm_cmpgt_epi16(lane, at)));
            lane = _mm_add_epi16(lane, step);
        }
#else
        const auto at = static_cast<int16_t>(s);
        for (int i = 0; i < kLanes; ++i) cum_[i] = static_cast<int16_t>(cum_[i] - (static_cast<int16_t>(i) > at ? 1 : 0));
#endif
    }
    // The symbol owning `slot`, or N when slot >= total: one less than the
    // first lane above the slot (the padding lanes hold the total).
    int find(uint32_t slot) const {
        if (slot >= total()) return N;
#if defined(__SSE2__)
        const __m128i at = _mm_set1_epi16(static_cast<short>(slot));
        for (int v = 0; v < kLanes; v += 8) {
            const __m128i lanes = _mm_load_si128(reinterpret_cast<const __m128i*>(cum_ + v));
            const unsigned above = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi16(lanes, at)));
            if (above != 0) return v + static_cast<int>(__builtin_ctz(above)) / 2 - 1;
        }
        return N;
#else
        const auto at = static_cast<int16_t>(slot);
        int below = 0;
        for (int i = 0; i < kLanes; ++i) below += cum_[i] <= at ? 1 : 0;
        return below - 1;
#endif
    }

    void save(uint16_t* out) const { std::memcpy(out, cum_, sizeof cum_); }
    void restore(const uint16_t* in) { std::memcpy(cum_, in, sizeof cum_); }

private:
    alignas(16) int16_t cum_[kLanes];
};

// 256 symbols: frequencies and the sums of 16 blocks of 16, so counting is
// two increments and a slot range two short sums.
class ByteModel {
public:
    static constexpr int kSymbols = 256;
    static constexpr int kBlock = 16;
    static constexpr int kBlocks = kSymbols / kBlock;
    static constexpr size_t kStateWords = kSymbols;

    ByteModel() {
        for (uint16_t& f : freq_) f = 1;
        for (uint16_t& b : block_) b = kBlock;
        total_ = kSymbols;
    }

    uint32_t total() const { return total_; }
    uint32_t freq(int s) const { return freq_[s]; }
    uint32_t cum(int s) const {
        const int b = s / kBlock;
        uint32_t c = 0;
        for (int i = 0; i < kBlocks; ++i) c += i < b ? block_[i] : 0;
        const uint16_t* f = freq_ + b * kBlock;
        const int within = s % kBlock;
        for (int i = 0; i < kBlock; ++i) c += i < within ? f[i] : 0;
        return c;
    }

    bool update(int s) {
        ++freq_[s];
        ++block_[s / kBlock];
        if (++total_ < kModelRescaleLimit) return false;
        rebuild(true);
        return true;
    }
    void uncount(int s) {
        --freq_[s];
        --block_[s / kBlock];
        --total_;
    }
    int find(uint32_t slot) const {
        if (slot >= total_) return kSymbols;
        int b = 0;
        uint32_t below = 0;
        while (below + block_[b] <= slot) below += block_[b++];
        const uint16_t* f = freq_ + b * kBlock;
        int s = 0;
        while (below + f[s] <= slot) below += f[s++];
        return b * kBlock + s;
    }

    void save(uint16_t* out) const { std::memcpy(out, freq_, sizeof freq_); }
    void restore(const uint16_t* in) {
        std::memcpy(freq_, in, sizeof freq_);
        rebuild(false);
    }

private:
    void rebuild(bool halve) {
        total_ = 0;
        for (int b = 0; b < kBlocks; ++b) {
            uint32_t sum = 0;
            for (int i = 0; i < kBlock; ++i) {
                uint16_t& f = freq_[b * kBlock + i];
                if (halve) f = halved(f);
                sum += f;
            }
            block_[b] = static_cast<uint16_t>(sum);
            total_ += sum;
        }
    }

    uint16_t freq_[kSymbols];
    uint16_t block_[kBlocks];
    uint32_t total_;
};

// ---------------------------------------------------------------------------
// The codec's reader: ANSDecoder's rules over a span of the caller's bytes,
// with the models above and a flagged payload's skip list read as it is
// used, so that no part of the payload is copied or expanded in memory.
class SymbolReader {
public:
    explicit SymbolReader(std::span<const unsigned char> payload);

    template <class M>
    [[gnu::always_inline]] int read(M& model) {
        const uint32_t total = model.total();
        uint64_t q;
        uint32_t slot;
        divide(total, q, slot);
        const int sym = model.find(slot);
        if (sym >= M::kSymbols) throw std::runtime_error("ANS find_symbol: slot out of bounds");
        x = q * model.freq(sym) + (slot - model.cum(sym));
        model.update(sym);
        renormalize();
        return sym;
    }
    // Returns 0 and reads nothing for bits <= 0, matching write_uniform.
    uint32_t read_uniform(int bits) {
        if (bits <= 0) return 0;
        const auto val = static_cast<uint32_t>(x & ((uint64_t{1} << bits) - 1));
        x >>= bits;
        renormalize();
        return val;
    }
    template <class M>
    [[gnu::always_inline]] uint32_t read_number(M& bits_model) {
        const int bits = read(bits_model);
        if (bits == 0) return 0;
        return (uint32_t{1} << (bits - 1)) | read_uniform(bits - 1);
    }

    uint64_t x = 0;
    size_t ptr = 0;

private:
    // Totals of the codec's models lie in the reciprocal table; only a
    // hostile first state reaches 2^63, where the table does not hold.
    void divide(uint32_t total, uint64_t& q, uint32_t& slot) const {
        q = (x >> 63) == 0 ? divide_small(x, total, rcp_) : x / total;
        slot = static_cast<uint32_t>(x - q * total);
    }
    void renormalize() {
        if (reads_++ == next_skip_read_) {
            next_skip();
            return;
        }
        while (x < L && ptr < data_.size()) x = (x << 32) | read_word();
    }
    uint32_t read_word();
    void next_skip();

    std::span<const unsigned char> data_;
    const Reciprocals& rcp_ = reciprocals();
    uint64_t reads_ = 0;
    uint64_t next_skip_read_ = UINT64_MAX;
    size_t skip_at_ = 0;       // where the next gap of the skip list is
    uint64_t skips_left_ = 0;  // gaps not yet read
};

// ---------------------------------------------------------------------------

template <class Source>
void finalize_actions(Source& source, size_t words_hint, std::vector<unsigned char>& out) {
    constexpr uint64_t kPlainInitialState = 1;
    // A fault-free retry is likely only when the first pass found a handful of
    // faults; long streams that fault everywhere go straight to the flagged form.
    constexpr size_t kMaxFaultsToRetry = 2;
    // Initial states for retries: fixed so that compression is deterministic,
    // and below L so the first action never emits.
    constexpr uint64_t kRetryStates[] = {
        0x6A09E667, 0x3C6EF373, 0x510E527F, 0x1F83D9AB,
        0x5BE0CD19, 0x428A2F99, 0x71374491, 0x3956C25B,
    };
    CodingPass plain;
    plain.words.reserve(words_hint);
    code_actions(source, kPlainInitialState, SIZE_MAX, plain);
    if (plain.faults.empty()) {
        assemble_payload(plain, false, out);
        return;
    }
    if (plain.faults.size() <= kMaxFaultsToRetry) {
        CodingPass retry;
        retry.words.reserve(plain.words.capacity());
        for (const uint64_t initial_state : kRetryStates) {
            if (code_actions(source, initial_state, 0, retry)) {
                assemble_payload(retry, false, out);
                return;
            }
        }
    }
    assemble_payload(plain, true, out);
}

}  // namespace lexpak
