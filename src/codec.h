// Codec: the packed stream, its match finder, compressor and decompressor.
//
// Packed stream (empty for the empty text, otherwise):
//   varint N           number of tokens
//   varint L           byte length of the leading whitespace
//   L bytes            the leading whitespace, verbatim
//   rANS payload       every remaining byte (see ans.h)
// No magic, version or checksum: a stream decodes only with the vocabulary and
// starting matrix it was written with.
//
// Every token opens with a tag of tag_model, followed by:
//   0 predicted word   local index (number, local_idx_bits); casing if cased;
//                      spacing code
//   1 expert word      expert (expert_model); local index; casing if cased;
//                      spacing code
//   2 literal          byte length (number, char_len_bits); the bytes
//                      (char_model); spacing code
//   3 back-reference   distance (number, dist_bits); length (number, len_bits)
// Spacing code: sp_tag 0 = one space, 1 = empty, 2 = length + bytes.
// A word is "cased" when its upper- and lowercase forms differ. After every
// token the router copy counts the transition to its expert (31 for literals;
// copied tokens by their own expert).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

namespace lexpak {

// Longest literal word or spelled-out spacing one token can carry.
inline constexpr size_t kMaxRunBytes = 32767;

// One set of assets, everything both sides of the codec need: the
// vocabulary (word list, index, expert count and size), its sketch and the
// starting router matrix. Built once and never changed, so any number of
// calls and threads may share it; codecs that differ only in their router
// share the vocabulary.
struct Assets {
    std::shared_ptr<const VocabData> vocab;
    std::shared_ptr<const VocabSketch> sketch;
    TransitionMatrix matrix;
};

// Checks that `matrix` fits the vocabulary (expert_count x expert_count) and
// sketches the vocabulary unless a sketch of it is given.
Assets make_assets(std::shared_ptr<const VocabData> vocab, TransitionMatrix matrix,
                   std::shared_ptr<const VocabSketch> sketch = nullptr);
// The built-in word list and router state.
const Assets& builtin_assets();

// A packed stream that breaks the format's bounds, or one that would make
// the reader run away; the message says what and where.
class MalformedStream : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
// A packed stream whose header cannot be read (a length error, as the
// format's reader reports it).
class MalformedHeader : public std::length_error {
public:
    using std::length_error::length_error;
};
// Decoding stopped because the text would pass the caller's bound.
class OutputLimitExceeded : public std::length_error {
public:
    using std::length_error::length_error;
};
// A text the format cannot carry in one stream (more than 2^31 - 1 tokens or
// bytes of leading whitespace).
class TextTooLarge : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr size_t kUnlimitedOutput = std::numeric_limits<size_t>::max();

std::vector<unsigned char> compress_adaptive_moe(std::string_view text, const Assets& assets);

// Throws MalformedHeader or MalformedStream for a stream that is malformed in
// a way that would make it read outside its data or run away, and
// OutputLimitExceeded as soon as the text would grow past `max_output` bytes
// (in time and memory proportional to that bound, not to what the stream
// asks for).
std::string decompress_adaptive_moe(std::span<const unsigned char> packed_bytes,
                                    const Assets& assets, size_t max_output = kUnlimitedOutput);

}  // namespace lexpak
