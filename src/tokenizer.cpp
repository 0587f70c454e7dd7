#include "tokenizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

namespace lexpak {

namespace {

constexpr unsigned char kCaseBit = 'a' - 'A';

// Refinement never looks up pieces shorter than this; words no longer than it
// are never split.
constexpr size_t kShortestSplitEntry = 3;
// A chunk this long or shorter that is no entry joins its unknown neighbours.
constexpr size_t kShortPieceMax = 2;
// Number of raw words a merged phrase may span, tried longest first.
constexpr std::array<size_t, 2> kPhraseLengths = {3, 2};
constexpr size_t kLongestPhrase = kPhraseLengths[0];
// Marks a longest-key bound that nobody has computed yet.
constexpr size_t kUnknownBound = std::numeric_limits<size_t>::max();
// Up to this length an unknown word is split without a key-length bound: the
// quadratic probe count stays small, and it spares short texts one pass over
// the whole vocabulary.
constexpr size_t kUnboundedSplitLimit = 64;
// Words up to this long are lowercased on the stack for a lookup.
constexpr size_t kStackLowerBytes = 256;

constexpr bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_lower(unsigned char c) { return c >= 'a' && c <= 'z'; }
constexpr char lower_byte(char c) {
    return is_upper(static_cast<unsigned char>(c)) ? static_cast<char>(c | kCaseBit) : c;
}
constexpr char upper_byte(char c) {
    return is_lower(static_cast<unsigned char>(c)) ? static_cast<char>(c & ~kCaseBit) : c;
}

// A raw token as offsets into the text: the word is [word_begin, word_end),
// its spacing [word_end, spacing_end). Offsets keep the scan allocation-free.
using RawSpan = TokenSpan;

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

// Splits a text by byte class into spans, a block at a time. Every byte
// lands in exactly one span or the leading whitespace.
class RawScanner {
public:
    explicit RawScanner(std::string_view text) : text_(text) {
        while (pos_ < text_.size() && class_at(pos_) == kSpaceByte) ++pos_;
        leading_ = pos_;
    }

    size_t leading() const { return leading_; }

    // Appends spans until `spans` holds `limit` or the text ends; true at the end.
    bool fill(std::vector<RawSpan>& spans, size_t limit) {
        const size_t n = text_.size();
        while (pos_ < n && spans.size() < limit) {
            const size_t begin = pos_;
            // Whitespace never starts a word here: every run of it is consumed
            // as leading whitespace or as a spacing. A word is a run of one class.
            const ByteClass word_class = class_at(pos_);
            ++pos_;
            while (pos_ < n && class_at(pos_) == word_class) ++pos_;
            const size_t word_end = pos_;
            while (pos_ < n && class_at(pos_) == kSpaceByte) ++pos_;
            spans.push_back({begin, word_end, pos_});
        }
        return pos_ >= n;
    }

private:
    ByteClass class_at(size_t i) const {
        return kByteClasses[static_cast<unsigned char>(text_[i])];
    }

    std::string_view text_;
    size_t pos_ = 0;
    size_t leading_ = 0;
};

// The whole raw split at once; returns the length of the leading whitespace.
size_t scan_raw(std::string_view text, std::vector<RawSpan>& spans) {
    RawScanner scanner(text);
    scanner.fill(spans, std::numeric_limits<size_t>::max());
    return scanner.leading();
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

// A remembered probe: the key is a view into the call's lowercased text.
// The lowest bit of `tag_known` says whether the key is known, the others
// hold a tag of its hash, keeping a slot at 16 bytes.
struct MemoSlot {
    const char* key = nullptr;
    uint32_t length = 0;
    uint32_t tag_known = 0;
};

constexpr size_t kHashWordBytes = sizeof(uint64_t);

// Fast hash for the memo and the key filter, eight bytes per step, with a
// full avalanche at the end because both use the low and the high bits.
// `tail` holds the last s.size() % 8 bytes, zero-extended.
uint64_t mix_hash(std::string_view s, uint64_t tail) {
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    constexpr uint64_t kFinalMul1 = 0xFF51AFD7ED558CCDULL;
    constexpr uint64_t kFinalMul2 = 0xC4CEB9FE1A85EC53ULL;
    constexpr int kFold = 33;
    uint64_t h = s.size() * kMultiplier;
    for (size_t i = 0; i + kHashWordBytes <= s.size(); i += kHashWordBytes) {
        uint64_t word;
        std::memcpy(&word, s.data() + i, kHashWordBytes);
        h = (h ^ word) * kMultiplier;
        h ^= h >> kFold;
    }
    h ^= tail;
    h = (h ^ (h >> kFold)) * kFinalMul1;
    h = (h ^ (h >> kFold)) * kFinalMul2;
    return h ^ (h >> kFold);
}

// For any string.
uint64_t probe_hash(std::string_view s) {
    const size_t whole = s.size() - s.size() % kHashWordBytes;
    uint64_t tail = 0;
    if (whole < s.size()) std::memcpy(&tail, s.data() + whole, s.size() - whole);
    return mix_hash(s, tail);
}

// Same value, for strings followed by at least kHashWordBytes readable bytes:
// one full load and a mask instead of a short copy that stalls the load after
// it. The mask keeps the bytes that a short copy would have filled.
uint64_t probe_hash_padded(std::string_view s) {
    constexpr size_t kBitsPerByte = 8;
    const size_t whole = s.size() - s.size() % kHashWordBytes;
    const size_t rest = s.size() - whole;
    uint64_t tail = 0;
    if (rest != 0) {
        std::memcpy(&tail, s.data() + whole, kHashWordBytes);
        const size_t dropped_bits = (kHashWordBytes - rest) * kBitsPerByte;
        if constexpr (std::endian::native == std::endian::little) {
            tail &= ~uint64_t{0} >> dropped_bits;
        } else {
            tail &= ~uint64_t{0} << dropped_bits;
        }
    }
    return mix_hash(s, tail);
}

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

// Phrase merging and refinement over one text. The text is lowercased once
// up front, so every lookup (word, phrase, split candidate) is a view into that
// copy and no probe allocates.
class Refiner {
public:
    // `sketch` may be null: then the key-length bound is found only when a word
    // needs it, and every probe reaches the index or the memo.
    Refiner(std::string_view text, const VocabIndex& vocab_to_idx, const VocabSketch* sketch,
            std::vector<TokenSpan>& out)
        : text_(text),
          vocab_(vocab_to_idx),
          filter_(sketch != nullptr ? &sketch->key_filter : nullptr),
          bound_(sketch != nullptr ? sketch->max_key_len : kUnknownBound),
          out_(out) {
        // Zero padding after the text lets probe_hash_padded read whole words.
        lower_.assign(text.size() + kHashWordBytes, '\0');
        std::transform(text.begin(), text.end(), lower_.begin(), lower_byte);
        size_t slots = kMinMemoSlots;
        while (slots < kMaxMemoSlots && slots * kBytesPerMemoSlot < text.size()) slots *= 2;
        memo_.resize(slots);
    }

    // Merges and refines raw tokens from the front of `raw`; returns how many
    // it used. Unless `at_end`, it stops while a phrase starting at the next
    // token could still reach past the tokens given.
    size_t run(const std::vector<RawSpan>& raw, bool at_end) {
        const size_t n = raw.size();
        size_t idx = 0;
        while (idx < n && (at_end || idx + kLongestPhrase <= n)) {
            bool merged = false;
            for (size_t len : kPhraseLengths) {
                if (idx + len > n || !single_spaced(raw, idx, len)) continue;
                const size_t begin = raw[idx].word_begin;
                const size_t end = raw[idx + len - 1].word_end;
                // Words joined by single spaces are contiguous in the text, so
                // the phrase is a view of the lowercased copy.
                if (end - begin > bound_ || !known(begin, end)) continue;
                emit(begin, end, raw[idx + len - 1].spacing_end);
                idx += len;
                merged = true;
                break;
            }
            if (!merged) {
                refine(raw[idx]);
                ++idx;
            }
        }
        return idx;
    }

private:
    std::string_view lower_view(size_t begin, size_t end) const {
        return std::string_view(lower_).substr(begin, end - begin);
    }

    // Whether lower_[begin, end) is a key. The filter rejects most phrase
    // candidates at once; prose repeats its words, so a small per-call memo
    // answers most of the rest without touching the large index. A memo slot
    // is trusted only after comparing the bytes themselves.
    bool known(size_t begin, size_t end) {
        const std::string_view key = lower_view(begin, end);
        const uint64_t hash = probe_hash_padded(key);
        if (filter_ != nullptr && !filter_may_hold(*filter_, hash)) return false;
        MemoSlot& slot = memo_[hash & (memo_.size() - 1)];
        const auto tag = static_cast<uint32_t>(hash >> kMemoTagShift) & ~kKnownBit;
        if (slot.key != nullptr && slot.length == key.size() &&
            (slot.tag_known & ~kKnownBit) == tag &&
            std::memcmp(slot.key, key.data(), key.size()) == 0) {
            return (slot.tag_known & kKnownBit) != 0;
        }
        const bool found = vocab_.find(key) != vocab_.end();
        // Keys longer than a slot can describe are simply not remembered.
        if (key.size() <= std::numeric_limits<uint32_t>::max()) {
            slot = MemoSlot{key.data(), static_cast<uint32_t>(key.size()),
                            tag | (found ? kKnownBit : 0)};
        }
        return found;
    }

    void emit(size_t begin, size_t end, size_t spacing_end) {
        out_.push_back(TokenSpan{begin, end, spacing_end});
    }

    // Every raw token of the run but the last must be followed by exactly one
    // space byte.
    bool single_spaced(const std::vector<RawSpan>& raw, size_t idx, size_t len) const {
        for (size_t k = idx; k + 1 < idx + len; ++k) {
            if (raw[k].spacing_end - raw[k].word_end != 1 || text_[raw[k].word_end] != ' ') {
                return false;
            }
        }
        return true;
    }

    void refine(const RawSpan& span) {
        const size_t begin = span.word_begin;
        const size_t end = span.word_end;
        const size_t length = end - begin;
        // A raw word is all word bytes or all other bytes, so its first byte
        // tells whether it holds any word byte; it never holds a space.
        if (length <= kShortestSplitEntry ||
            !is_word_byte(static_cast<unsigned char>(text_[begin])) || known(begin, end)) {
            emit(begin, end, span.spacing_end);
            return;
        }
        if (bound_ == kUnknownBound && length > kUnboundedSplitLimit) {
            bound_ = max_key_length(vocab_);
        }
        split(begin, end);
        // Only the last piece carries the word's spacing.
        out_.back().spacing_end = span.spacing_end;
    }

    // Greedy split into the longest entries of at least kShortestSplitEntry
    // bytes; runs of single bytes that are no entry become one piece.
    void split(size_t begin, size_t end) {
        size_t pos = begin;
        size_t unknown_begin = pos;
        bool in_unknown = false;
        auto close_unknown = [&](size_t at) {
            if (in_unknown) {
                emit(unknown_begin, at, at);
                in_unknown = false;
            }
        };
        while (pos < end) {
            const size_t longest = std::min(end - pos, bound_);
            size_t found = 0;
            for (size_t len = longest; len >= kShortestSplitEntry; --len) {
                if (known(pos, pos + len)) {
                    found = len;
                    break;
                }
            }
            const size_t chunk = found != 0 ? found : 1;
            const bool short_unknown = chunk <= kShortPieceMax && !known(pos, pos + chunk);
            if (short_unknown) {
                if (!in_unknown) {
                    in_unknown = true;
                    unknown_begin = pos;
                }
            } else {
                close_unknown(pos);
                emit(pos, pos + chunk, pos + chunk);
            }
            pos += chunk;
        }
        close_unknown(end);
    }

    static size_t max_key_length(const VocabIndex& vocab_to_idx) {
        size_t longest = 0;
        for (const auto& entry : vocab_to_idx) longest = std::max(longest, entry.first.size());
        return longest;
    }

    std::string_view text_;
    const VocabIndex& vocab_;
    const std::vector<uint64_t>* filter_;
    size_t bound_;
    std::vector<TokenSpan>& out_;
    std::string lower_;
    std::vector<MemoSlot> memo_;
};

// Raw tokens are scanned and refined a block at a time, so that only the
// result, never the raw split of a whole long text, is held at once.
constexpr size_t kRawBlockTokens = 4096;

SpannedText spans_with(std::string_view text, const VocabIndex& vocab_to_idx,
                       const VocabSketch* sketch) {
    SpannedText result;
    // Splits add a few tokens; the margin spares a reallocation that would
    // move every token.
    constexpr size_t kSplitMarginDivisor = 8;
    const size_t expected = estimated_tokens(text.size());
    result.tokens.reserve(expected + expected / kSplitMarginDivisor);
    RawScanner scanner(text);
    result.leading_len = scanner.leading();
    Refiner refiner(text, vocab_to_idx, sketch, result.tokens);
    std::vector<RawSpan> raw;
    raw.reserve(std::min(kRawBlockTokens, expected) + kLongestPhrase);
    bool at_end = false;
    while (!at_end) {
        at_end = scanner.fill(raw, kRawBlockTokens + kLongestPhrase);
        const size_t used = refiner.run(raw, at_end);
        raw.erase(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(used));
    }
    return result;
}

TokenizedText tokenize_with(const std::string& text, const VocabIndex& vocab_to_idx,
                            const VocabSketch* sketch) {
    const SpannedText spans = spans_with(text, vocab_to_idx, sketch);
    TokenizedText result;
    result.first.assign(text, 0, spans.leading_len);
    result.second.reserve(spans.tokens.size());
    const std::string_view view(text);
    for (const TokenSpan& s : spans.tokens) {
        result.second.push_back(
            Token{std::string(view.substr(s.word_begin, s.word_end - s.word_begin)),
                  std::string(view.substr(s.word_end, s.spacing_end - s.word_end))});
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
    std::vector<RawSpan> spans;
    spans.reserve(estimated_tokens(text.size()));
    const size_t leading = scan_raw(text, spans);
    TokenizedText result;
    result.first.assign(text, 0, leading);
    result.second.reserve(spans.size());
    const std::string_view view(text);
    for (const RawSpan& s : spans) {
        result.second.push_back(
            Token{std::string(view.substr(s.word_begin, s.word_end - s.word_begin)),
                  std::string(view.substr(s.word_end, s.spacing_end - s.word_end))});
    }
    return result;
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
    for (const auto& entry : vocab_to_idx) {
        sketch.max_key_len = std::max(sketch.max_key_len, entry.first.size());
        const uint64_t hash = probe_hash(entry.first);
        sketch.key_filter[hash & (blocks - 1)] |= filter_bits(hash);
    }
    return sketch;
}

TokenizedText tokenize(const std::string& text, const VocabIndex& vocab_to_idx) {
    if (text.size() >= kSketchWorthBytes) {
        const VocabSketch sketch = sketch_vocab(vocab_to_idx);
        return tokenize_with(text, vocab_to_idx, &sketch);
    }
    return tokenize_with(text, vocab_to_idx, nullptr);
}

TokenizedText tokenize(const std::string& text, const VocabIndex& vocab_to_idx,
                       const VocabSketch& sketch) {
    return tokenize_with(text, vocab_to_idx, &sketch);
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
    VocabIndex::const_iterator it;
    if (w.size() <= kStackLowerBytes) {
        std::array<char, kStackLowerBytes> buffer;
        std::transform(w.begin(), w.end(), buffer.begin(), lower_byte);
        it = vocab_to_idx.find(std::string_view(buffer.data(), w.size()));
    } else {
        it = vocab_to_idx.find(to_lower(w));
    }
    if (it == vocab_to_idx.end()) return kLiteralExpert;
    return it->second / expert_size;
}

}  // namespace lexpak
