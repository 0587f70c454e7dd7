#include "tokenizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lexpak {

namespace {

constexpr unsigned char kCaseBit = 'a' - 'A';

// Refinement never looks up pieces shorter than this; words no longer than it
// are never split.
constexpr size_t kShortestSplitEntry = 3;
// Number of raw words a merged phrase may span, tried longest first.
constexpr std::array<size_t, 2> kPhraseLengths = {3, 2};
constexpr size_t kLongestPhrase = kPhraseLengths[0];
// Raw tokens are scanned and refined a block at a time, so that only the
// result, never the raw split of a whole long text, is held at once.
constexpr size_t kRawBlockTokens = 4096;

constexpr bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr char lower_byte(char c) {
    return is_upper(static_cast<unsigned char>(c)) ? static_cast<char>(c | kCaseBit) : c;
}
constexpr char upper_byte(char c) {
    return is_lower(static_cast<unsigned char>(c)) ? static_cast<char>(c & ~kCaseBit) : c;
}

enum ByteClass : unsigned char { kOtherByte, kWordByte, kSpaceByte };

// The byte classes as one table, so the scan costs a load per byte instead of
// a chain of range tests.
constexpr std::array<ByteClass, 256> kByteClasses = [] {
    std::array<ByteClass, 256> table{};
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<unsigned char>(b);
        table[c] = is_word_byte(c) ? kWordByte : is_space_byte(c) ? kSpaceByte : kOtherByte;
    }
    return table;
}();

ByteClass class_of(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

size_t leading_whitespace(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && class_of(text[i]) == kSpaceByte) ++i;
    return i;
}

#if defined(__SSE2__)
// Bit i set: byte i of the sixteen at p is of class `cls`.
unsigned class_mask16(const char* p, ByteClass cls) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Unsigned v <= k, lane by lane.
    auto at_most = [](__m128i v, char k) { return _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(k)), v); };
    const __m128i space = _mm_or_si128(_mm_cmpeq_epi8(c, _mm_set1_epi8(' ')),
                                       at_most(_mm_sub_epi8(c, _mm_set1_epi8('\t')), '\r' - '\t'));
    if (cls == kSpaceByte) return static_cast<unsigned>(_mm_movemask_epi8(space));
    // Setting the case bit folds A-Z onto a-z and nothing else onto them.
    const __m128i letter = at_most(_mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a')), 'z' - 'a');
    const __m128i digit = at_most(_mm_sub_epi8(c, _mm_set1_epi8('0')), 9);
    const __m128i word = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(c, _mm_set1_epi8('_')));
    if (cls == kWordByte) return static_cast<unsigned>(_mm_movemask_epi8(word));
    return ~static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(word, space))) & 0xFFFF;
}
#endif

// The end of the run of class `cls` from `pos`. Sixteen bytes are classed at
// once where they can be read: a byte-by-byte loop mispredicts its exit at
// nearly every word.
size_t skip_class(std::string_view text, size_t pos, ByteClass cls) {
    const size_t n = text.size();
#if defined(__SSE2__)
    for (; n - pos >= 16; pos += 16) {
        const unsigned others = ~class_mask16(text.data() + pos, cls) & 0xFFFF;
        if (others != 0) return pos + static_cast<size_t>(std::countr_zero(others));
    }
#endif
    while (pos < n && class_of(text[pos]) == cls) ++pos;
    return pos;
}

// One raw token starting at `pos` (never whitespace there: every run of it is
// leading whitespace or a spacing): a run of one class, then its spacing.
TokenSpan raw_token_at(std::string_view text, size_t pos) {
    const size_t begin = pos;
    const size_t word_end = skip_class(text, pos + 1, class_of(text[pos]));
    return TokenSpan{begin, word_end, skip_class(text, word_end, kSpaceByte)};
}

// Rough count of raw tokens, to reserve once instead of growing repeatedly.
size_t estimated_tokens(size_t text_bytes) {
    constexpr size_t kBytesPerTokenGuess = 4;
    return text_bytes / kBytesPerTokenGuess + 1;
}

// Memo of vocabulary probes for one call: direct-mapped, a power of two in
// size, grown with the text up to a size that stays cache-resident.
constexpr size_t kMinMemoSlots = 64;
constexpr size_t kMaxMemoSlots = 8192;
constexpr size_t kBytesPerMemoSlot = 16;
constexpr int kMemoTagShift = 32;
constexpr uint32_t kKnownBit = 1;

// Key filter: 64-bit blocks, three bits per key in one block, so a probe
// touches one word; about 16 bits per key keep false positives near 1%.
constexpr size_t kFilterBitsPerKey = 16;
constexpr size_t kFilterBlockBits = 64;
constexpr int kFilterBitsPerProbe = 3;
constexpr int kFilterBitShift = 40;  // bit positions come from the high hash bits
constexpr int kFilterBitWidth = 6;   // log2 of kFilterBlockBits
constexpr uint64_t kFilterBitMask = kFilterBlockBits - 1;

// Texts at least this long make the two-argument tokenize sketch the
// vocabulary first: the pass over every key costs about as much as the probes
// it saves on this many bytes of prose.
constexpr size_t kSketchWorthBytes = 128 * 1024;

uint64_t filter_bits(uint64_t hash) {
    uint64_t bits = 0;
    for (int k = 0; k < kFilterBitsPerProbe; ++k) {
        bits |= uint64_t{1} << ((hash >> (kFilterBitShift + k * kFilterBitWidth)) & kFilterBitMask);
    }
    return bits;
}

// False only for strings that are certainly no key.
bool filter_may_hold(const std::vector<uint64_t>& filter, uint64_t hash) {
    const uint64_t bits = filter_bits(hash);
    return (filter[hash & (filter.size() - 1)] & bits) == bits;
}

// A set of 64-bit hashes: open addressing, zero marking a free slot (a zero
// hash is stored as one; a false match only costs a lookup).
constexpr uint64_t kNoHash = 0;
uint64_t stored_hash(uint64_t h) { return h == kNoHash ? 1 : h; }

std::vector<uint64_t> hash_set(const std::vector<uint64_t>& hashes) {
    if (hashes.empty()) return {};
    std::vector<uint64_t> set(std::bit_ceil(hashes.size() * 4), kNoHash);
    for (uint64_t h : hashes) {
        size_t i = h & (set.size() - 1);
        while (set[i] != kNoHash && set[i] != stored_hash(h)) i = (i + 1) & (set.size() - 1);
        set[i] = stored_hash(h);
    }
    return set;
}

bool hash_set_holds(const std::vector<uint64_t>& set, uint64_t h) {
    if (set.empty()) return false;
    for (size_t i = h & (set.size() - 1); set[i] != kNoHash; i = (i + 1) & (set.size() - 1)) {
        if (set[i] == stored_hash(h)) return true;
    }
    return false;
}

// Whether a word with this hash_lower may start a key of two or three words.
bool phrase_may_start(const VocabSketch& sketch, uint64_t word_hash) {
    const uint64_t bit = word_hash >> 58;  // 64 bits of filter
    return (sketch.phrase_first >> bit) & 1;
}

// A run of words as the sketch knows phrases: the words' hash_lower combined.
uint64_t phrase_print(const uint64_t* word_hashes, size_t words) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    uint64_t p = words;
    for (size_t k = 0; k < words; ++k) p = (p ^ word_hashes[k]) * kMul + (p >> 29);
    return p;
}

// Whether the n bytes at a and at b are equal once lowercased.
bool equal_ignoring_case(const char* a, const char* b, size_t n) {
    size_t i = 0;
    for (; i + kHashWordBytes <= n; i += kHashWordBytes) {
        if (lower_word(load_word(a + i)) != lower_word(load_word(b + i))) return false;
    }
    return lower_word(load_tail(a + i, n - i)) == lower_word(load_tail(b + i, n - i));
}

TokenizedText to_tokens(std::string_view text, const SpannedText& spans) {
    TokenizedText result;
    result.first.assign(text.substr(0, spans.leading_len));
    result.second.reserve(spans.tokens.size());
    for (const TokenSpan& s : spans.tokens) {
        result.second.push_back(
            Token{std::string(text.substr(s.word_begin, s.word_end - s.word_begin)),
                  std::string(text.substr(s.word_end, s.spacing_end - s.word_end))});
    }
    return result;
}

SpannedText spans_with(std::string_view text, const VocabIndex& vocab_to_idx,
                       const VocabSketch* sketch) {
    SpannedText result;
    // Splits add a few tokens; the margin spares a reallocation that would
    // move every token.
    constexpr size_t kSplitMarginDivisor = 8;
    const size_t expected = estimated_tokens(text.size());
    result.tokens.reserve(expected + expected / kSplitMarginDivisor);
    TokenizerScratch scratch;
    TokenStream stream(text, vocab_to_idx, sketch, scratch);
    result.leading_len = stream.leading_len();
    while (stream.next(result.tokens)) {
    }
    return result;
}

}  // namespace

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_byte(c);
    return out;
}

std::string to_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upper_byte(c);
    return out;
}

std::string capitalize(std::string_view s) {
    std::string out = to_lower(s);
    if (!out.empty()) out[0] = upper_byte(out[0]);
    return out;
}

std::string to_title(std::string_view s) {
    std::string out(s);
    bool cap_next = true;
    for (char& c : out) {
        if (is_space_byte(static_cast<unsigned char>(c))) {
            cap_next = true;
        } else {
            c = cap_next ? upper_byte(c) : lower_byte(c);
            cap_next = false;
        }
    }
    return out;
}

bool is_all_nonword(std::string_view s) {
    if (s.empty()) return false;
    return std::none_of(s.begin(), s.end(),
                        [](char c) { return is_word_byte(static_cast<unsigned char>(c)); });
}

// One pass instead of building the four candidate strings: w equals each
// re-cased form exactly when no byte is changed by it, which depends only on
// the byte's case and position.
int get_casing(std::string_view w) {
    // Most words are lowercase: eight bytes at a time tell.
    uint64_t capitals = 0;
    size_t at = 0;
    for (; at + kHashWordBytes <= w.size(); at += kHashWordBytes) capitals |= capitals_in(load_word(w.data() + at));
    capitals |= capitals_in(load_tail(w.data() + at, w.size() - at));
    if (capitals == 0) return kCasingLower;
    bool any_upper = false;
    bool any_lower = false;
    bool upper_after_first = false;  // capitalize would lower it
    bool title_mismatch = false;     // to_title would change it
    bool word_start = true;
    for (size_t i = 0; i < w.size(); ++i) {
        const auto c = static_cast<unsigned char>(w[i]);
        const bool upper = is_upper(c);
        const bool lower = is_lower(c);
        any_upper |= upper;
        any_lower |= lower;
        if (i > 0 && upper) upper_after_first = true;
        if (is_space_byte(c)) {
            word_start = true;
            continue;
        }
        if (word_start ? lower : upper) title_mismatch = true;
        word_start = false;
    }
    if (!any_upper) return kCasingLower;
    const bool first_is_lower = is_lower(static_cast<unsigned char>(w[0]));
    if (!first_is_lower && !upper_after_first) return kCasingCapitalized;
    if (!any_lower) return kCasingUpper;
    if (!title_mismatch) return kCasingTitle;
    return kCasingMixed;
}

bool has_letter(std::string_view s) {
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return is_letter(static_cast<unsigned char>(c)); });
}

TokenizedText raw_tokenize(const std::string& text) {
    SpannedText spans;
    spans.leading_len = leading_whitespace(text);
    spans.tokens.reserve(estimated_tokens(text.size()));
    for (size_t pos = spans.leading_len; pos < text.size(); pos = spans.tokens.back().spacing_end) {
        spans.tokens.push_back(raw_token_at(text, pos));
    }
    return to_tokens(text, spans);
}

std::string detokenize(const std::string& leading_ws, const std::vector<Token>& tokens) {
    size_t total = leading_ws.size();
    for (const Token& t : tokens) total += t.word.size() + t.spacing.size();
    std::string out;
    out.reserve(total);
    out += leading_ws;
    for (const Token& t : tokens) {
        out += t.word;
        out += t.spacing;
    }
    return out;
}

VocabSketch sketch_vocab(const VocabIndex& vocab_to_idx) {
    VocabSketch sketch;
    size_t blocks = 1;
    while (blocks * kFilterBlockBits < vocab_to_idx.size() * kFilterBitsPerKey) blocks *= 2;
    sketch.key_filter.assign(blocks, 0);
    sketch.max_key_len = vocab_to_idx.max_key_len();
    std::vector<uint64_t> prints;
    for (const auto& [key, index] : vocab_to_idx) {
        const uint64_t hash = hash_bytes(key);
        sketch.key_filter[hash & (blocks - 1)] |= filter_bits(hash);
        // A phrase joins raw words, never empty, by single spaces.
        if (key.find(' ') == std::string_view::npos) continue;
        uint64_t word_hashes[kLongestPhrase + 1];
        size_t words = 0;
        bool possible = true;
        for (size_t begin = 0; possible && begin <= key.size();) {
            size_t end = key.find(' ', begin);
            if (end == std::string_view::npos) end = key.size();
            possible = end > begin && words < kLongestPhrase;
            if (possible) word_hashes[words++] = hash_lower(key.substr(begin, end - begin));
            begin = end + 1;
        }
        if (possible && words >= 2) {
            prints.push_back(phrase_print(word_hashes, words));
            sketch.phrase_first |= uint64_t{1} << (word_hashes[0] >> 58);
        }
    }
    sketch.phrase_prints = hash_set(prints);
    return sketch;
}

TokenizedText tokenize(const std::string& text, const VocabIndex& vocab_to_idx) {
    return to_tokens(text, tokenize_spans(text, vocab_to_idx, nullptr));
}

TokenizedText tokenize(const std::string& text, const VocabIndex& vocab_to_idx,
                       const VocabSketch& sketch) {
    return to_tokens(text, spans_with(text, vocab_to_idx, &sketch));
}

SpannedText tokenize_spans(std::string_view text, const VocabIndex& vocab_to_idx,
                           const VocabSketch* sketch) {
    if (sketch == nullptr && text.size() >= kSketchWorthBytes) {
        const VocabSketch own = sketch_vocab(vocab_to_idx);
        return spans_with(text, vocab_to_idx, &own);
    }
    return spans_with(text, vocab_to_idx, sketch);
}

int get_actual_expert(std::string_view w, const VocabIndex& vocab_to_idx, int expert_size) {
    if (expert_size < 1 || get_casing(w) == kCasingMixed) return kLiteralExpert;
    const int index = vocab_to_idx.lookup_lower(w.data(), w.size(), hash_lower(w));
    if (index < 0) return kLiteralExpert;
    return index / expert_size;
}

// ---------------------------------------------------------------------------
// TokenStream

TokenStream::TokenStream(std::string_view text, const VocabIndex& vocab_to_idx,
                         const VocabSketch* sketch, TokenizerScratch& scratch, bool split_unknown)
    : text_(text), vocab_(vocab_to_idx), sketch_(sketch), scratch_(scratch),
      split_unknown_(split_unknown) {
    leading_ = leading_whitespace(text);
    scan_pos_ = leading_;
    size_t slots = kMinMemoSlots;
    while (slots < kMaxMemoSlots && slots * kBytesPerMemoSlot < text.size()) slots *= 2;
    scratch_.memo.assign(slots, ProbeMemoSlot{});
    memo_mask_ = slots - 1;
    scratch_.raw.clear();
    // A short text has about as many distinct words as words; long ones far
    // fewer, so the table starts small and grows.
    constexpr size_t kWordTableStart = 8192;
    const size_t word_slots = std::bit_ceil(std::max<size_t>(16, std::min(text.size() / 2, kWordTableStart)));
    scratch_.word_slots.assign(word_slots, 0);
    scratch_.words.clear();
    scratch_.free_words.clear();
}

void TokenStream::scan_raw(size_t limit) {
    std::vector<TokenSpan>& raw = scratch_.raw;
    while (scan_pos_ < text_.size() && raw.size() < limit) {
        TokenSpan span = raw_token_at(text_, scan_pos_);
        uint64_t head = 0;
        span.hash = word_hash(span.word_begin, span.word_end, head);
        span.word = intern(span.word_begin, span.word_end, span.hash, head);
        raw.push_back(span);
        scan_pos_ = span.spacing_end;
    }
}

bool TokenStream::next(std::vector<TokenSpan>& out) {
    const size_t had = out.size();
    if (split_.active) {
        split(out, out.size() + kRawBlockTokens);
        if (split_.active) return true;
    }
    std::vector<TokenSpan>& raw = scratch_.raw;
    scan_raw(kRawBlockTokens + kLongestPhrase);
    if (raw.empty()) return out.size() > had;
    const bool at_end = scan_pos_ >= text_.size();
    const size_t n = raw.size();
    const size_t bound = vocab_.max_key_len();
    size_t idx = 0;
    // Stops, unless at the end, while a phrase starting at the next token
    // could still reach past the tokens scanned.
    const char* text = text_.data();
    auto one_space = [&](const TokenSpan& t) { return t.spacing_end == t.word_end + 1 && text[t.word_end] == ' '; };
    while (idx < n && (at_end || idx + kLongestPhrase <= n)) {
        const TokenSpan& first = raw[idx];
        // A phrase needs a single space after its first word, and with a
        // sketch that word must start some key's phrase.
        if (idx + 1 < n && one_space(first) &&
            (sketch_ == nullptr || phrase_may_start(*sketch_, first.hash))) {
            if (idx + 2 < n && one_space(raw[idx + 1]) && merge_phrase(idx, 3, bound, out)) {
                idx += 3;
                continue;
            }
            if (merge_phrase(idx, 2, bound, out)) {
                idx += 2;
                continue;
            }
        }
        refine(first, out);
        ++idx;
        if (split_.active) break;  // a long word: its pieces come first
    }
    raw.erase(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(idx));
    return true;
}

// Merges raw tokens idx .. idx + len - 1, joined by single spaces, when
// they make a key. With a sketch, only runs whose word hashes make a key's
// fingerprint are looked up.
bool TokenStream::merge_phrase(size_t idx, size_t len, size_t bound, std::vector<TokenSpan>& out) {
    const std::vector<TokenSpan>& raw = scratch_.raw;
    const size_t begin = raw[idx].word_begin;
    const size_t end = raw[idx + len - 1].word_end;
    // Words joined by single spaces are contiguous in the text.
    if (end - begin > bound) return false;
    if (sketch_ != nullptr) {
        uint64_t word_hashes[kLongestPhrase];
        for (size_t k = 0; k < len; ++k) word_hashes[k] = raw[idx + k].hash;
        if (!hash_set_holds(sketch_->phrase_prints, phrase_print(word_hashes, len))) return false;
    }
    const uint64_t phrase_hash = hash_lower(text_.substr(begin, end - begin));
    if (!known(begin, end, phrase_hash)) return false;
    out.push_back(TokenSpan{begin, end, raw[idx + len - 1].spacing_end, intern(begin, end, phrase_hash)});
    return true;
}

bool TokenStream::known(size_t begin, size_t end) {
    return known(begin, end, hash_lower(text_.substr(begin, end - begin)));
}

// Whether the lowercased text[begin, end) is a key; `hash` is its hash_lower.
// The filter rejects most candidates at once; prose repeats its words, so a
// small memo answers most of the rest without touching the large index. A memo
// slot is trusted only after comparing the bytes themselves.
bool TokenStream::known(size_t begin, size_t end, uint64_t hash) {
    const size_t length = end - begin;
    if (sketch_ != nullptr && !filter_may_hold(sketch_->key_filter, hash)) return false;
    ProbeMemoSlot& slot = scratch_.memo[hash & memo_mask_];
    const auto tag = static_cast<uint32_t>(hash >> kMemoTagShift) & ~kKnownBit;
    const char* key = text_.data() + begin;
    if (slot.key != nullptr && slot.length == length && (slot.tag_known & ~kKnownBit) == tag &&
        equal_ignoring_case(slot.key, key, length)) {
        return (slot.tag_known & kKnownBit) != 0;
    }
    const bool found = vocab_.lookup_lower(key, length, hash) != VocabIndex::kAbsent;
    // Keys longer than a slot can describe are simply not remembered.
    if (length <= std::numeric_limits<uint32_t>::max()) {
        slot = ProbeMemoSlot{key, static_cast<uint32_t>(length), tag | (found ? kKnownBit : 0)};
    }
    return found;
}

void TokenStream::refine(const TokenSpan& span, std::vector<TokenSpan>& out) {
    const size_t begin = span.word_begin;
    const size_t end = span.word_end;
    const size_t length = end - begin;
    // A raw word is all word bytes or all other bytes, so its first byte
    // tells whether it holds any word byte; it never holds a space.
    if (!split_unknown_ || length <= kShortestSplitEntry ||
        !is_word_byte(static_cast<unsigned char>(text_[begin])) ||
        scratch_.words[span.word].key_index != VocabIndex::kAbsent) {
        out.push_back(span);
        return;
    }
    split_ = Split{true, begin, end, span.spacing_end, begin, false};
    split(out, out.size() + kRawBlockTokens);
}

// Greedy split into the longest entries of at least kShortestSplitEntry
// bytes; runs of single bytes that are no entry become one piece. Only
// lengths that some key has are tried, each hashed from the states of the
// whole words before it, so a position costs the longest key over eight plus
// one step per key length. Stops once `out` holds `limit` tokens (a word may
// be megabytes long) and goes on at the next call.
void TokenStream::split(std::vector<TokenSpan>& out, size_t limit) {
    const std::vector<uint32_t>& lengths = vocab_.key_lengths();
    std::vector<uint64_t>& states = scratch_.prefix_states;
    Split& sp = split_;
    while (sp.pos < sp.end && out.size() < limit) {
        const size_t pos = sp.pos;
        const size_t remaining = sp.end - pos;
        const char* at = text_.data() + pos;
        states.assign(1, kHashSeed);
        size_t found = 0;
        uint64_t found_hash = 0;
        for (const uint32_t len : lengths) {
            if (len > remaining) continue;
            if (len < kShortestSplitEntry) break;
            const size_t whole = len / kHashWordBytes;
            while (states.size() <= whole) {
                const size_t k = states.size() - 1;
                states.push_back(hash_fold(states.back(), lower_word(load_word(at + k * kHashWordBytes))));
            }
            const size_t tail = whole * kHashWordBytes;
            const uint64_t hash = hash_finish(states[whole], lower_word(load_tail(at + tail, len - tail)), len);
            if (known(pos, pos + len, hash)) {
                found = len;
                found_hash = hash;
                break;
            }
        }
        if (found == 0) found_hash = hash_lower(text_.substr(pos, 1));
        if (found == 0 && !known(pos, pos + 1, found_hash)) {
            if (!sp.in_unknown) {
                sp.in_unknown = true;
                sp.unknown_begin = pos;
            }
            ++sp.pos;
            continue;
        }
        if (sp.in_unknown) {
            out.push_back(TokenSpan{sp.unknown_begin, pos, pos, intern(sp.unknown_begin, pos)});
            sp.in_unknown = false;
        }
        const size_t chunk = found != 0 ? found : 1;
        out.push_back(TokenSpan{pos, pos + chunk, pos + chunk, intern(pos, pos + chunk, found_hash)});
        sp.pos += chunk;
    }
    if (sp.pos < sp.end) return;
    if (sp.in_unknown) out.push_back(TokenSpan{sp.unknown_begin, sp.end, sp.end, intern(sp.unknown_begin, sp.end)});
    // Only the last piece carries the word's spacing.
    out.back().spacing_end = sp.spacing_end;
    sp.active = false;
}

// hash_lower of text[begin, end) and its head (first eight bytes as
// load_tail gives them): a short word's hash comes from the one load.
uint64_t TokenStream::word_hash(size_t begin, size_t end, uint64_t& head) const {
    const char* w = text_.data() + begin;
    const size_t length = end - begin;
    if (length < kHashWordBytes) {
        head = load_tail(w, length);
        return hash_finish(kHashSeed, lower_word(head), length);
    }
    head = load_word(w);
    return hash_lower(std::string_view(w, length));
}

uint32_t TokenStream::intern(size_t begin, size_t end) {
    uint64_t head = 0;
    const uint64_t hash = word_hash(begin, end, head);
    return intern(begin, end, hash, head);
}

uint32_t TokenStream::intern(size_t begin, size_t end, uint64_t hash) {
    const char* w = text_.data() + begin;
    const size_t length = end - begin;
    return intern(begin, end, hash, length < kHashWordBytes ? load_tail(w, length) : load_word(w));
}

// Slots hold the high half of the hash beside id + 1 and are placed by that
// half, so growing needs no hashing.
uint32_t TokenStream::intern(size_t begin, size_t end, uint64_t hash, uint64_t head) {
    std::vector<uint64_t>& slots = scratch_.word_slots;
    std::vector<WordEntry>& words = scratch_.words;
    const char* w = text_.data() + begin;
    const size_t length = end - begin;
    const size_t mask = slots.size() - 1;
    const uint64_t tag = hash >> 32;
    size_t i = tag & mask;
    for (;; i = (i + 1) & mask) {
        const uint64_t v = slots[i];
        if (v == 0) break;
        if ((v >> 32) != tag) continue;
        const auto id = static_cast<uint32_t>(v) - 1;
        // Past the head, only words of eight bytes or more are compared.
        WordEntry& e = words[id];
        if (e.length == length && e.head == head &&
            (length <= kHashWordBytes ||
             equal_bytes(text_.data() + e.offset + kHashWordBytes, w + kHashWordBytes, length - kHashWordBytes))) {
            e.last = std::max(e.last, begin);
            return id;
        }
    }
    const WordEntry entry{begin, begin, head, static_cast<uint32_t>(length), vocab_.lookup_lower(w, length, hash)};
    uint32_t id;
    if (!scratch_.free_words.empty()) {
        id = scratch_.free_words.back();
        scratch_.free_words.pop_back();
        words[id] = entry;
    } else {
        id = static_cast<uint32_t>(words.size());
        words.push_back(entry);
    }
    slots[i] = (tag << 32) | (uint64_t{id} + 1);
    if (live_words() * 2 > slots.size()) grow_words();
    return id;
}

void TokenStream::forget_words_before(size_t before, std::vector<uint32_t>& forgotten) {
    std::vector<WordEntry>& words = scratch_.words;
    std::vector<uint64_t>& slots = scratch_.word_slots;
    for (uint32_t id = 0; id < words.size(); ++id) {
        WordEntry& e = words[id];
        if (e.length == WordEntry::kForgotten || e.last >= before) continue;
        e.length = WordEntry::kForgotten;
        scratch_.free_words.push_back(id);
        forgotten.push_back(id);
    }
    // Slots sit where their tag puts them: the live ones are placed again.
    std::vector<uint64_t> old(slots.size(), 0);
    old.swap(slots);
    const size_t mask = slots.size() - 1;
    for (uint64_t v : old) {
        if (v == 0 || words[static_cast<uint32_t>(v) - 1].length == WordEntry::kForgotten) continue;
        size_t i = (v >> 32) & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = v;
    }
}

void TokenStream::grow_words() {
    std::vector<uint64_t>& slots = scratch_.word_slots;
    std::vector<uint64_t> old(slots.size() * 2, 0);
    old.swap(slots);
    const size_t mask = slots.size() - 1;
    for (uint64_t v : old) {
        if (v == 0) continue;
        size_t i = (v >> 32) & mask;
        while (slots[i] != 0) i = (i + 1) & mask;
        slots[i] = v;
    }
}

size_t TokenizerScratch::memory() const {
    return raw.capacity() * sizeof(TokenSpan) + memo.capacity() * sizeof(ProbeMemoSlot) +
           word_slots.capacity() * sizeof(uint64_t) + words.capacity() * sizeof(WordEntry);
}

void TokenizerScratch::release() {
    std::vector<TokenSpan>().swap(raw);
    std::vector<ProbeMemoSlot>().swap(memo);
    std::vector<uint64_t>().swap(word_slots);
    std::vector<WordEntry>().swap(words);
    std::vector<uint32_t>().swap(free_words);
}

}  // namespace lexpak
