// The built-in word list, generated at build time from assets/wordlist.txt.
// The list is the concatenation of the pieces in array order; a piece may end
// in the middle of a line.
#pragma once

#include <cstddef>

namespace lexpak {

extern const char* const EMBEDDED_VOCAB_CHUNKS[];
extern const size_t EMBEDDED_VOCAB_CHUNK_COUNT;

}  // namespace lexpak
