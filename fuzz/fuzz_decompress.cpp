// Arbitrary bytes as a packed stream. The decompressor may only refuse them
// with std::invalid_argument or std::length_error; whatever it does return
// must survive its own round trip.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ans.h"
#include "codec.h"
#include "fuzz_engine.h"

namespace {

// Back-references let a few bytes announce up to 2^31 - 1 tokens, so the
// output of a hostile stream is bounded only by its header. Streams that
// announce more than this are left to the unit tests to keep runs in memory.
constexpr uint64_t kMaxFuzzTokens = 4096;
// Outputs up to this size are compressed again and checked.
constexpr size_t kMaxRecheckBytes = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lexpak;
    const Assets& e = fuzz::engine();
    const std::vector<unsigned char> packed(data, data + size);

    size_t ptr = 0;
    const std::optional<uint64_t> count = decode_varint_strict(packed, ptr);
    if (count && *count > kMaxFuzzTokens) return 0;

    std::string text;
    try {
        text = decompress_adaptive_moe(packed, e);
    } catch (const std::invalid_argument&) {
        return 0;
    } catch (const std::length_error&) {
        return 0;
    }
    if (size == 0 && !text.empty()) fuzz::fail("empty stream gave text");
    if (text.size() > kMaxRecheckBytes) return 0;

    const std::vector<unsigned char> again = compress_adaptive_moe(text, e);
    const std::string back = decompress_adaptive_moe(again, e);
    if (back != text) fuzz::fail("decoded text does not round-trip");
    return 0;
}
