// Arbitrary bytes as text: both tokenizers must give back the text exactly,
// the sketch must not change the tokens, and compress -> decompress must be
// the identity.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec.h"
#include "fuzz_engine.h"
#include "tokenizer.h"

namespace {

using lexpak::Token;
using lexpak::TokenizedText;

// The leading part and every token's spacing must hold only space bytes, and no word may be empty.
void check_shape(const TokenizedText& t) {
    for (char c : t.first) {
        if (!lexpak::is_space_byte(static_cast<unsigned char>(c))) {
            lexpak::fuzz::fail("leading whitespace holds a non-space byte");
        }
    }
    for (const Token& token : t.second) {
        if (token.word.empty()) lexpak::fuzz::fail("empty word");
        for (char c : token.spacing) {
            if (!lexpak::is_space_byte(static_cast<unsigned char>(c))) {
                lexpak::fuzz::fail("spacing holds a non-space byte");
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lexpak;
    const Assets& e = fuzz::engine();
    const VocabData& vd = *e.vocab;
    const std::string text(reinterpret_cast<const char*>(data), size);

    // Each tokenizer's output must both have that shape and rebuild the input exactly through
    // detokenize.
    const TokenizedText raw = raw_tokenize(text);
    check_shape(raw);
    if (detokenize(raw.first, raw.second) != text) fuzz::fail("raw_tokenize round trip");

    const TokenizedText plain = tokenize(text, vd.vocab_to_idx);
    check_shape(plain);
    if (detokenize(plain.first, plain.second) != text) fuzz::fail("tokenize round trip");
    // The sketch may only change speed: the tokens with and without it must be equal.
    if (tokenize(text, vd.vocab_to_idx, *e.sketch) != plain) {
        fuzz::fail("the sketch changed the tokens");
    }

    const std::vector<unsigned char> packed = compress_adaptive_moe(text, e);
    // Packed output is empty exactly when the text is empty.
    if (text.empty() != packed.empty()) fuzz::fail("only the empty text packs to nothing");
    const std::vector<unsigned char> unsketched =
        compress_adaptive_moe(text, Assets{e.vocab, nullptr, e.matrix});
    if (unsketched != packed) fuzz::fail("the sketch changed the stream");
    // Decompressing with the same assets must return the original bytes, empty input included.
    const std::string back = decompress_adaptive_moe(packed, e);
    if (back != text) fuzz::fail("compress -> decompress round trip");
    return 0;
}
