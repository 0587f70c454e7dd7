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

#include <string>
#include <vector>

#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

namespace lexpak {

// Longest literal word or spelled-out spacing one token can carry.
inline constexpr size_t kMaxRunBytes = 32767;

std::vector<unsigned char> compress_adaptive_moe(const std::string& text,
                                                 const VocabIndex& vocab_to_idx,
                                                 const TransitionMatrix& initial_matrix,
                                                 int expert_count, int expert_size);
// Same bytes, tokenizing faster with the sketch of vocab_to_idx.
std::vector<unsigned char> compress_adaptive_moe(const std::string& text,
                                                 const VocabIndex& vocab_to_idx,
                                                 const TransitionMatrix& initial_matrix,
                                                 int expert_count, int expert_size,
                                                 const VocabSketch& sketch);

// Throws std::invalid_argument (a ValueError in Python) for a stream that is
// malformed in a way that would make it read outside its data or run away.
std::string decompress_adaptive_moe(const std::vector<unsigned char>& packed_bytes,
                                    const std::vector<std::string>& vocab,
                                    const VocabIndex& vocab_to_idx,
                                    const TransitionMatrix& initial_matrix, int expert_count,
                                    int expert_size);

}  // namespace lexpak
