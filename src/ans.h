// Entropy coding: adaptive frequency models, the rANS writer and reader, and
// the number and varint codes built on them.
//
// The coder state x is an unsigned 64-bit integer.
//  - Writer: before coding an action, x is pushed below its bound x_max by
//    moving its low 32 bits to the output (at most once per action); every
//    state it leaves behind is below X_MAX = 2^63.
//  - Reader: after decoding an action it pulls 32-bit words while x < L = 2^31
//    and input remains.
//  - The two agree only if every state the writer leaves after its first
//    emitted word is >= L. The plain bound does not promise that when a model
//    total does not divide 2^31, so finalize() checks it and, on a fault,
//    retries from other initial states (the reader never checks its final
//    state) or, failing that, writes a flagged payload that lists the reads at
//    which the reader must not pull.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace lexpak {

// Probability model of one alphabet: one frequency per symbol, prefix sums
// kept eagerly so lookups never sum. Learns by +1 per coded symbol and halves
// (to odd values >= 1) once the total reaches kRescaleLimit.
class AdaptiveModel {
public:
    static constexpr int kRescaleLimit = 16383;

    explicit AdaptiveModel(int size);
    explicit AdaptiveModel(std::vector<int> init_freqs);

    void get_stats(int sym, int& out_cum, int& out_freq, int& out_total) const;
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
    void write_adaptive(AdaptiveModel& model, int sym);
    // Records nothing for bits <= 0. Needs 0 <= val < 2^bits, bits <= 31.
    void write_uniform(int val, int bits);
    // The payload of every recorded action; may be called more than once.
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
    int read_uniform(int bits);

    uint64_t x = 0;
    std::vector<unsigned char> payload_data;
    size_t ptr = 0;

private:
    void renormalize();
    // Flagged payloads only: indices of reads after which no word is pulled.
    std::vector<uint64_t> skip_reads_;
    size_t next_skip_ = 0;
    uint64_t reads_ = 0;
};

void get_number_parts(int val, int& out_bits, int& out_rem_bits, int& out_rem_val);
void write_number(ANSStream& stream, int val, AdaptiveModel& bits_model);
int read_number(ANSDecoder& stream, AdaptiveModel& bits_model);

std::vector<unsigned char> encode_varint(uint64_t val);
// Lenient: never reads past `data`; a cut-off varint yields the groups read.
uint64_t decode_varint(const std::vector<unsigned char>& data, size_t& ptr);
// Strict form for headers: nullopt for a varint cut off by the end of `data`,
// longer than ten bytes, or holding bits beyond 64. `ptr` advances as read.
std::optional<uint64_t> decode_varint_strict(const std::vector<unsigned char>& data, size_t& ptr);

}  // namespace lexpak
