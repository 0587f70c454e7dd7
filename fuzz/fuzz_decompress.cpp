// Arbitrary bytes as a packed stream. The decompressor may only refuse them
// with std::invalid_argument or std::length_error; whatever it does return
// must survive its own round trip. Every decode is bounded by kMaxOutput
// bytes, so whatever a stream announces, it must cost at most a bounded
// multiple of that (the run's memory limits are set in the Makefile).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ans.h"
#include "codec.h"
#include "fuzz_engine.h"

namespace {

constexpr size_t kMaxOutput = size_t{1} << 20;
// The most a decode may add to the peak resident size (sanitizers included),
// per byte of text it made, above a small text's worth and a fixed base. The
// base allows for the fuzzer's own tables: code reached for the first time
// touches pages of coverage counters, several MiB in all.
constexpr size_t kCostPerByte = 8;
constexpr size_t kSmallOutput = size_t{64} << 10;
constexpr size_t kCostBase = size_t{16} << 20;
// Outputs up to this size are compressed again and checked.
constexpr size_t kMaxRecheckBytes = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lexpak;
    const Assets& e = fuzz::engine();
    const std::vector<unsigned char> packed(data, data + size);

    std::string text;
    bool refused = false;
    const auto decode = [&] {
        try {
            text = decompress_adaptive_moe(packed, e, kMaxOutput);
        } catch (const std::invalid_argument&) {
            refused = true;
        } catch (const std::length_error&) {
            refused = true;
        }
    };
    const long rise_kib = fuzz::peak_rise_kib(decode);
    // A refused stream may have run up to the bound first.
    const size_t made = refused ? kMaxOutput : text.size();
    fuzz::check_cost(decode, rise_kib,
                     static_cast<long>((kCostPerByte * std::max(made, kSmallOutput) + kCostBase) >> 10),
                     "decoding cost more than a bounded multiple of its output");
    if (refused) return 0;
    if (size == 0 && !text.empty()) fuzz::fail("empty stream gave text");
    if (text.size() > kMaxOutput) fuzz::fail("decoded text passes the bound");
    if (text.size() > kMaxRecheckBytes) return 0;

    const std::vector<unsigned char> again = compress_adaptive_moe(text, e);
    const std::string back = decompress_adaptive_moe(again, e);
    if (back != text) fuzz::fail("decoded text does not round-trip");
    return 0;
}
