// Tokenizer: byte classes, casing, the raw split of text into tokens and its
// inverse, and the vocabulary-aware tokenizer with expert lookup.
//
// Text is bytes; nothing decodes UTF-8 or consults the locale. Byte classes:
// word bytes are ASCII letters, digits and '_'; whitespace bytes are space,
// \t \n \v \f \r; every other byte (0x80-0xFF included) is an "other" byte.
//
// Invariant of every tokenizer result: leading_ws followed by word and spacing
// of each token, in order, is the input byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vocab.h"

namespace lexpak {

struct Token {
    std::string word;
    std::string spacing;

    bool operator==(const Token&) const = default;
};

using TokenizedText = std::pair<std::string, std::vector<Token>>;

// A token as positions in its text: the word is [word_begin, word_end), its
// spacing [word_end, spacing_end). Every token the tokenizer makes is a
// contiguous piece of the text (a merged phrase is its words joined by the
// single spaces between them), and each starts where the one before ended.
struct TokenSpan {
    size_t word_begin;
    size_t word_end;
    size_t spacing_end;
    uint32_t word = kNoWord;  // TokenStream: the word's id among its words()
    uint64_t hash = 0;        // TokenStream, raw tokens only: hash_lower of the word

    static constexpr uint32_t kNoWord = UINT32_MAX;
};

struct SpannedText {
    size_t leading_len = 0;  // the leading whitespace is text[0, leading_len)
    std::vector<TokenSpan> tokens;
};

// Casing codes; 0-3 travel in the packed stream.
inline constexpr int kCasingLower = 0;
inline constexpr int kCasingCapitalized = 1;
inline constexpr int kCasingUpper = 2;
inline constexpr int kCasingTitle = 3;
inline constexpr int kCasingMixed = -1;

// Expert of every word without a usable vocabulary entry.
inline constexpr int kLiteralExpert = 31;

inline constexpr bool is_letter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline constexpr bool is_word_byte(unsigned char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '_';
}
inline constexpr bool is_space_byte(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
std::string capitalize(std::string_view s);
std::string to_title(std::string_view s);
int get_casing(std::string_view w);
// True when s differs between its upper- and lowercase forms (has a letter).
bool has_letter(std::string_view s);

std::string detokenize(const std::string& leading_ws, const std::vector<Token>& tokens);

// Facts about a vocabulary that make tokenizing fast, found in one pass over
// its keys. Build it once per vocabulary (a few milliseconds for the built-in
// one) and hand it to every tokenize call on that same index.
struct VocabSketch {
    size_t max_key_len = 0;            // longest key, in bytes
    std::vector<uint64_t> key_filter;  // Bloom filter over the keys
    // Fingerprints of the keys of two and of three words, combined from the
    // hash_lower of each word: a run of raw words is looked up as a phrase
    // only when the hashes the scan already has combine to one of them.
    std::vector<uint64_t> phrase_prints;
    uint64_t phrase_first = 0;  // bit (hash_lower of a phrase's first word) >> 58
};
VocabSketch sketch_vocab(const VocabIndex& vocab_to_idx);

// Merges two- and three-word phrases that are entries and splits unknown
// words into the longest entries. Builds a sketch itself only for texts long
// enough to repay it.
TokenizedText tokenize(const std::string& text, const VocabIndex& vocab_to_idx);
// Same result, faster, with the sketch of vocab_to_idx (a sketch of another
// vocabulary gives wrong results).
TokenizedText tokenize(const std::string& text, const VocabIndex& vocab_to_idx,
                       const VocabSketch& sketch);
// The same tokens as spans of `text`; `sketch` may be null (as for the
// two-argument tokenize).
SpannedText tokenize_spans(std::string_view text, const VocabIndex& vocab_to_idx,
                           const VocabSketch* sketch);
int get_actual_expert(std::string_view w, const VocabIndex& vocab_to_idx, int expert_size);

// A remembered probe of one tokenize call: the key is a view of the text.
struct ProbeMemoSlot {
    const char* key = nullptr;
    uint32_t length = 0;
    uint32_t tag_known = 0;  // bit 0: a key; the others: a tag of the hash
};

// A distinct word of a token stream (letter case kept).
struct WordEntry {
    size_t offset;      // of its first occurrence in the text
    size_t last;        // of its latest occurrence
    uint64_t head;      // its first eight bytes (all of a shorter one), as load_tail gives them
    uint32_t length;    // kForgotten once the word is forgotten
    int32_t key_index;  // vocab_to_idx of the lowercased word, or VocabIndex::kAbsent

    static constexpr uint32_t kForgotten = UINT32_MAX;
};

// Working memory of a token stream, reusable from call to call on one thread.
struct TokenizerScratch {
    std::vector<TokenSpan> raw;
    std::vector<ProbeMemoSlot> memo;
    std::vector<uint64_t> prefix_states;
    std::vector<uint64_t> word_slots;  // hash high half, id + 1; 0 free
    std::vector<WordEntry> words;
    std::vector<uint32_t> free_words;  // ids of forgotten words, given out again

    size_t memory() const;
    void release();
};

// The tokens of a text a block at a time, so that a caller holds only what it
// keeps of them. The text, index, sketch and scratch must outlive the stream.
class TokenStream {
public:
    // With `split_unknown` false, a word that is no key comes back whole
    // instead of cut into known pieces (training counts words as written).
    TokenStream(std::string_view text, const VocabIndex& vocab_to_idx, const VocabSketch* sketch,
                TokenizerScratch& scratch, bool split_unknown = true);

    size_t leading_len() const { return leading_; }
    // Appends the tokens of the next stretch of text to `out`; false once the
    // text is used up (then nothing was added).
    bool next(std::vector<TokenSpan>& out);

    // Every distinct word of the tokens so far, by the id in TokenSpan::word:
    // each is hashed and looked up in the vocabulary once, however often it
    // occurs.
    const std::vector<WordEntry>& words() const { return scratch_.words; }
    // The id of the word text[begin, end), adding it if new.
    uint32_t intern(size_t begin, size_t end);
    // Forgets every word last met before text offset `before`, appending the
    // ids to `forgotten`; they are given to new words from then on. A caller
    // that keeps only recent tokens thus keeps the table bounded.
    void forget_words_before(size_t before, std::vector<uint32_t>& forgotten);
    size_t live_words() const { return scratch_.words.size() - scratch_.free_words.size(); }

private:
    uint32_t intern(size_t begin, size_t end, uint64_t hash);
    uint32_t intern(size_t begin, size_t end, uint64_t hash, uint64_t head);
    uint64_t word_hash(size_t begin, size_t end, uint64_t& head) const;
    void grow_words();
    bool known(size_t begin, size_t end, uint64_t hash);
    bool known(size_t begin, size_t end);
    bool merge_phrase(size_t idx, size_t len, size_t bound, std::vector<TokenSpan>& out);
    void refine(const TokenSpan& span, std::vector<TokenSpan>& out);
    void split(std::vector<TokenSpan>& out, size_t limit);
    void scan_raw(size_t limit);

    std::string_view text_;
    const VocabIndex& vocab_;
    const VocabSketch* sketch_;
    TokenizerScratch& scratch_;
    size_t leading_ = 0;
    size_t scan_pos_ = 0;  // where the raw scan goes on
    size_t memo_mask_ = 0;
    bool split_unknown_ = true;
    // A word being cut into pieces over several calls.
    struct Split {
        bool active = false;
        size_t pos = 0;
        size_t end = 0;
        size_t spacing_end = 0;
        size_t unknown_begin = 0;
        bool in_unknown = false;
    } split_;
};

// Internal to the tokenizer; exposed for its tests.
bool is_all_nonword(std::string_view s);
TokenizedText raw_tokenize(const std::string& text);

}  // namespace lexpak
