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

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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
// Lenient: never reads past `data`; a cut-off varint yields the groups read,
// and groups beyond 64 bits are dropped.
uint64_t decode_varint(const std::vector<unsigned char>& data, size_t& ptr);
// Strict form for headers: nullopt for a varint cut off by the end of `data`,
// longer than ten bytes, or holding bits beyond 64. `ptr` advances as read.
std::optional<uint64_t> decode_varint_strict(std::span<const unsigned char> data, size_t& ptr);

}  // namespace lexpak
