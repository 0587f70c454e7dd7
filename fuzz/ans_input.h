// The coder fuzz target's input layout and what it does with an input,
// shared with make_seeds so that every seed is checked to reach the reader.
//
// Layout: mode byte (even: read, odd: write then read); uniform model size
// - 1; skewed model size - 1 (mod 16); that many skewed frequencies. Read
// mode then holds a 16-bit big-endian payload length, the payload, and one
// op byte per read. Write mode holds op bytes (and their values) to write,
// then reads everything back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "ans.h"
#include "fuzz_engine.h"

namespace lexpak::fuzz {

constexpr char kSlotOutOfBounds[] = "ANS find_symbol: slot out of bounds";
constexpr int kMaxModelSize = 256;
constexpr int kMaxSkewedSize = 16;
constexpr int kNumberSymbols = 32;  // bit lengths 0..31
constexpr int kMaxFieldBits = 31;

// Consumes the fuzzer's bytes front to back; zeros once they run out.
struct InputReader {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;

    bool done() const { return pos >= size; }
    uint8_t u8() { return pos < size ? data[pos++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | u8();
        return v;
    }
};

// The three models of one input: uniform, skewed (zero frequencies allowed)
// and a number model.
struct Models {
    AdaptiveModel uniform;
    AdaptiveModel skewed;
    AdaptiveModel number{kNumberSymbols};
};

inline Models make_models(InputReader& in) {
    const int uniform_size = 1 + in.u8() % kMaxModelSize;
    const int skewed_size = 1 + in.u8() % kMaxSkewedSize;
    std::vector<int> freqs(static_cast<size_t>(skewed_size));
    for (int& f : freqs) f = in.u8();
    return Models{AdaptiveModel(uniform_size), AdaptiveModel(std::move(freqs))};
}

inline bool is_documented_error(const std::runtime_error& err) {
    return std::strcmp(err.what(), kSlotOutOfBounds) == 0;
}

// Returns the number of reads made.
inline size_t read_arbitrary(InputReader& in) {
    Models m = make_models(in);
    size_t payload_len = (size_t{in.u8()} << 8) | in.u8();
    payload_len = std::min(payload_len, in.size - std::min(in.pos, in.size));
    const std::vector<unsigned char> payload(in.data + in.pos, in.data + in.pos + payload_len);
    in.pos += payload_len;

    {
        size_t ptr = 0;
        lexpak::decode_varint(payload, ptr);
        if (ptr > payload.size()) fail("lenient varint read past its data");
        ptr = 0;
        if (auto v = lexpak::decode_varint_strict(payload, ptr)) {
            size_t again = 0;
            if (lexpak::decode_varint_strict(lexpak::encode_varint(*v), again) != v) {
                fail("varint round trip");
            }
        }
        if (ptr > payload.size()) fail("strict varint read past its data");
    }

    ANSDecoder dec(payload);
    size_t reads = 0;
    while (!in.done()) {
        const uint8_t op = in.u8();
        ++reads;
        const int arg = op >> 3;
        try {
            switch (op % 6) {
                case 0: {
                    const int sym = dec.read_adaptive(m.uniform);
                    if (sym < 0 || static_cast<size_t>(sym) >= m.uniform.freqs.size()) {
                        fail("symbol outside the alphabet");
                    }
                    break;
                }
                case 1: {
                    const bool has_slots = m.skewed.total > 0;
                    const int sym = dec.read_adaptive(m.skewed);
                    if (!has_slots) fail("read from a model without slots");
                    if (sym < 0 || static_cast<size_t>(sym) >= m.skewed.freqs.size()) {
                        fail("symbol outside the alphabet");
                    }
                    break;
                }
                case 2: {
                    const int val = dec.read_uniform(arg);
                    if (val < 0 || (arg < kMaxFieldBits + 1 && (uint64_t(val) >> arg) != 0)) {
                        fail("uniform field wider than asked");
                    }
                    break;
                }
                case 3: {
                    const uint64_t x = dec.x;
                    const size_t ptr = dec.ptr;
                    if (dec.read_uniform(-arg) != 0 || dec.x != x || dec.ptr != ptr) {
                        fail("a field of no bits moved the reader");
                    }
                    break;
                }
                case 4:
                    if (lexpak::read_number(dec, m.number) < 0) fail("negative number");
                    break;
                default:
                    dec.read_word();
                    break;
            }
        } catch (const std::runtime_error& err) {
            if (!is_documented_error(err) || m.skewed.total > 0) throw;
            return reads;
        }
        if (dec.ptr > dec.payload_data.size()) fail("reader moved past the payload");
    }
    return reads;
}

enum class Kind { kUniformSymbol, kSkewedSymbol, kField, kNumber };
struct Written {
    Kind kind;
    int value;
    int bits;
};

// Returns the number of reads made.
inline size_t write_then_read(InputReader& in) {
    const size_t models_at = in.pos;
    Models w = make_models(in);
    in.pos = models_at;
    Models r = make_models(in);

    ANSStream stream;
    std::vector<Written> written;
    while (!in.done()) {
        const uint8_t op = in.u8();
        switch (op % 4) {
            case 0: {
                const int sym = in.u8() % static_cast<int>(w.uniform.freqs.size());
                stream.write_adaptive(w.uniform, sym);
                written.push_back({Kind::kUniformSymbol, sym, 0});
                break;
            }
            case 1: {
                const int sym = in.u8() % static_cast<int>(w.skewed.freqs.size());
                if (w.skewed.freqs[static_cast<size_t>(sym)] == 0) break;  // no slot to code
                stream.write_adaptive(w.skewed, sym);
                written.push_back({Kind::kSkewedSymbol, sym, 0});
                break;
            }
            case 2: {
                const int bits = (op >> 2) % (kMaxFieldBits + 1);
                const uint32_t mask = bits == 0 ? 0 : (uint32_t{1} << bits) - 1;
                const int val = static_cast<int>(in.u32() & mask);
                stream.write_uniform(val, bits);
                written.push_back({Kind::kField, val, bits});
                break;
            }
            default: {
                // Small numbers are the common case; let the op byte pick a width.
                const uint32_t mask = (uint32_t{1} << ((op >> 2) % kMaxFieldBits)) - 1;
                const int val = static_cast<int>(in.u32() & mask & 0x7FFFFFFF);
                lexpak::write_number(stream, val, w.number);
                written.push_back({Kind::kNumber, val, 0});
                break;
            }
        }
    }

    const std::vector<unsigned char> payload = stream.finalize();
    if (stream.finalize() != payload) fail("finalize is not repeatable");
    ANSDecoder dec(payload);
    for (const Written& item : written) {
        int got = 0;
        switch (item.kind) {
            case Kind::kUniformSymbol: got = dec.read_adaptive(r.uniform); break;
            case Kind::kSkewedSymbol: got = dec.read_adaptive(r.skewed); break;
            case Kind::kField: got = dec.read_uniform(item.bits); break;
            case Kind::kNumber: got = lexpak::read_number(dec, r.number); break;
        }
        if (got != item.value) fail("read back another value than was written");
    }
    return written.size();
}

// Runs one input as the fuzz target does; returns the number of reads made.
inline size_t run_coder_input(const uint8_t* data, size_t size) {
    InputReader in{data, size};
    return in.u8() % 2 == 0 ? read_arbitrary(in) : write_then_read(in);
}

// The model part of an input: what make_models reads back.
inline std::string coder_models_bytes(int uniform_size, const std::vector<int>& skewed_freqs) {
    std::string out;
    out += static_cast<char>((uniform_size - 1) % kMaxModelSize);
    out += static_cast<char>((static_cast<int>(skewed_freqs.size()) - 1) % kMaxSkewedSize);
    for (int f : skewed_freqs) out += static_cast<char>(f);
    return out;
}

}  // namespace lexpak::fuzz
