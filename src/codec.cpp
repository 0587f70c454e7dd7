// Packed stream writer and reader. The layout and token grammar are described
// in codec.h; both sides advance the same models and router copy in lockstep.
#include "codec.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ans.h"
#include "tokenizer.h"

namespace lexpak {
namespace {

enum Tag : int { kTagPredicted = 0, kTagExpert = 1, kTagLiteral = 2, kTagBackref = 3 };
enum SpacingTag : int { kSpacingOneSpace = 0, kSpacingEmpty = 1, kSpacingSpelled = 2 };

// Match finder parameters.
constexpr int kMaxWindow = 2000000;
constexpr int kMaxChain = 128;
constexpr int kGoodEnoughLen = 32;

constexpr uint64_t kMaxHeaderValue = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// A token that changes neither the coder state nor the read position codes
// (vocab[e * expert_size], " ") for a predicted expert e. There are at most
// 32 such tokens, and the match finder turns any repeat of one into a
// back-reference, so a writer never makes more than this many in a row.
constexpr int kMaxStateless = 32;
// Writers never make a back-reference of length zero; a stream may hold a few,
// but a run of them would spin the reader without producing output.
constexpr int kMaxEmptyBackrefs = 1 << 16;
constexpr int kExpertUnknown = -1;

// The nine adaptive models of one message, fresh for every call.
struct Models {
    explicit Models(int expert_count) : expert_model(expert_count) {}

    AdaptiveModel tag_model{std::vector<int>{8, 1, 1, 1}};
    AdaptiveModel casing_model{std::vector<int>{8, 1, 1, 1}};
    AdaptiveModel expert_model;
    AdaptiveModel spacing_model{std::vector<int>{8, 2, 1}};
    AdaptiveModel char_model{256};
    AdaptiveModel local_idx_bits{
        std::vector<int>{1, 1, 2, 4, 8, 16, 32, 64, 128, 64, 32, 16, 8, 4, 2, 1}};
    AdaptiveModel dist_bits{32};
    AdaptiveModel len_bits{32};
    AdaptiveModel char_len_bits{
        std::vector<int>{1, 2, 4, 8, 16, 32, 64, 32, 16, 8, 4, 2, 1, 1, 1, 1}};
};

void write_spacing(ANSStream& stream, std::string_view sp, AdaptiveModel& sp_model,
                   AdaptiveModel& len_model, AdaptiveModel& char_model) {
    if (sp == " ") {
        stream.write_adaptive(sp_model, kSpacingOneSpace);
    } else if (sp.empty()) {
        stream.write_adaptive(sp_model, kSpacingEmpty);
    } else {
        stream.write_adaptive(sp_model, kSpacingSpelled);
        write_number(stream, static_cast<int>(sp.size()), len_model);
        for (unsigned char c : sp) stream.write_adaptive(char_model, c);
    }
}

std::string read_bytes(ANSDecoder& stream, int count, AdaptiveModel& char_model) {
    std::string out(static_cast<size_t>(count), '\0');
    for (char& c : out) c = static_cast<char>(stream.read_adaptive(char_model));
    return out;
}

std::string read_spacing(ANSDecoder& stream, AdaptiveModel& sp_model, AdaptiveModel& len_model,
                         AdaptiveModel& char_model) {
    switch (stream.read_adaptive(sp_model)) {
        case kSpacingOneSpace:
            return " ";
        case kSpacingEmpty:
            return {};
        default:
            return read_bytes(stream, read_number(stream, len_model), char_model);
    }
}

// The match finder's index over the positions at which coding steps started
// ("recorded" positions).
//
// The search it answers: among the newest max_chain recorded positions of the
// current word that lie inside the window, find the run that repeats the most
// tokens from the current position; among equally long runs the newest wins,
// and the first run (newest first) reaching good_enough_len ends the search.
// A run of two or more tokens must start with the current position's pair of
// tokens, so those candidates are chained by that pair; a run of one token is
// best taken from the newest position holding the same token.
constexpr int kNone = -1;

struct MatchResult {
    int dist = 0;
    int length = 0;
};

// The compressor's tokens reduced to integers: equal tokens (word and spacing)
// share a token id, equal words a word id. Comparing runs of tokens and
// finding a word's queue then cost no string work.
struct InternedTokens {
    std::vector<uint32_t> token_ids;               // by position
    std::vector<uint32_t> word_of_token;           // by token id
    std::vector<std::string_view> distinct_words;  // by word id

    uint32_t word_at(size_t pos) const { return word_of_token[token_ids[pos]]; }
};

// Hands out dense ids 0, 1, 2, ... to distinct keys. Open addressing in one
// flat array that doubles when half full: no allocation per key.
template <typename Key, typename Hash>
class IdTable {
public:
    // Room for about `expected_keys` before the first growth.
    explicit IdTable(size_t expected_keys) {
        slots_.resize(std::bit_ceil(std::max(kInitialSlots, expected_keys * 2)));
    }

    // The id of `key`, a new one if it was not seen before (then is_new).
    uint32_t id_of(const Key& key, bool& is_new) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        size_t i = Hash{}(key) & (slots_.size() - 1);
        while (slots_[i].id != kFree) {
            if (slots_[i].key == key) {
                is_new = false;
                return slots_[i].id;
            }
            i = (i + 1) & (slots_.size() - 1);
        }
        slots_[i] = Slot{key, size_};
        is_new = true;
        return size_++;
    }

    uint32_t size() const { return size_; }

private:
    static constexpr uint32_t kFree = std::numeric_limits<uint32_t>::max();
    static constexpr size_t kInitialSlots = 16;
    struct Slot {
        Key key{};
        uint32_t id = kFree;
    };

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max(kInitialSlots, old.size() * 2), Slot{});
        for (const Slot& s : old) {
            if (s.id == kFree) continue;
            size_t i = Hash{}(s.key) & (slots_.size() - 1);
            while (slots_[i].id != kFree) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    uint32_t size_ = 0;
};

struct MixHash {
    size_t operator()(uint64_t v) const {
        v ^= v >> 33;
        v *= 0xff51afd7ed558ccdULL;
        v ^= v >> 33;
        return static_cast<size_t>(v);
    }
};

struct LZCache {
    std::vector<int> recorded_per_word;  // by word id
    std::vector<int> rank_in_word;       // by position: 0 for a word's first record, ...
    std::vector<int> newest_token;       // by token id; kNone when never recorded
    IdTable<uint64_t, MixHash> pairs;    // (token id, next token id) -> pair id
    std::vector<int> newest_pair;        // by pair id
    std::vector<int> previous_pair;      // by position: the pair's earlier record
};


// A token as a key: word and spacing, compared byte for byte.
struct TokenKey {
    std::string_view word;
    std::string_view spacing;
    bool operator==(const TokenKey&) const = default;
};

struct TokenKeyHash {
    size_t operator()(const TokenKey& k) const {
        // Most spacings are one space or nothing; those need no hashing.
        const size_t spacing = k.spacing.empty()  ? 0
                               : k.spacing == " " ? 1
                                                  : StringHash{}(k.spacing);
        return StringHash{}(k.word) ^ MixHash{}(spacing);
    }
};

constexpr size_t kTableStartLimit = 4096;

InternedTokens intern_tokens(std::string_view text, const std::vector<TokenSpan>& tokens) {
    InternedTokens out;
    out.token_ids.reserve(tokens.size());
    // A short text has nearly as many distinct tokens as tokens; long ones
    // repeat far more, so their tables start small and grow.
    const size_t expected = std::min(tokens.size(), kTableStartLimit);
    IdTable<TokenKey, TokenKeyHash> token_table(expected);
    IdTable<std::string_view, StringHash> words(expected);
    out.word_of_token.reserve(expected);
    out.distinct_words.reserve(expected);
    bool is_new = false;
    for (const TokenSpan& t : tokens) {
        const std::string_view word_text = text.substr(t.word_begin, t.word_end - t.word_begin);
        const std::string_view spacing_text = text.substr(t.word_end, t.spacing_end - t.word_end);
        const uint32_t token = token_table.id_of(TokenKey{word_text, spacing_text}, is_new);
        if (is_new) {
            const uint32_t word = words.id_of(word_text, is_new);
            if (is_new) out.distinct_words.push_back(word_text);
            out.word_of_token.push_back(word);
        }
        out.token_ids.push_back(token);
    }
    return out;
}

std::optional<MatchResult> find_best_token_match(const InternedTokens& tokens, int current_idx,
                                                 LZCache& lz_cache, int max_window,
                                                 int max_chain, int good_enough_len) {
    const std::vector<uint32_t>& ids = tokens.token_ids;
    const auto c = static_cast<size_t>(current_idx);
    const uint32_t word = tokens.word_at(c);
    const int recorded = lz_cache.recorded_per_word[word];
    const int start_search = std::max(0, current_idx - max_window);
    const int max_possible = static_cast<int>(ids.size()) - current_idx;
    auto eligible = [&](int j) {
        return j >= start_search &&
               recorded - lz_cache.rank_in_word[static_cast<size_t>(j)] <= max_chain;
    };

    int best_len = 0;
    int best_dist = 0;
    const bool has_pair = c + 1 < ids.size();
    int* newest_pair = nullptr;
    if (has_pair) {
        bool is_new = false;
        const uint32_t pair = lz_cache.pairs.id_of((uint64_t{ids[c]} << 32) | ids[c + 1], is_new);
        if (is_new) lz_cache.newest_pair.push_back(kNone);
        newest_pair = &lz_cache.newest_pair[pair];
        // Positions are chained newest first and ranks fall along the chain,
        // so the first ineligible one ends it.
        for (int j = *newest_pair; j != kNone && eligible(j);
             j = lz_cache.previous_pair[static_cast<size_t>(j)]) {
            if (best_len >= max_possible) break;
            // Only a strictly longer run replaces the best, and such a run must
            // match at offset best_len too: test that token first.
            if (current_idx - j <= best_len ||
                ids[static_cast<size_t>(j + best_len)] != ids[c + static_cast<size_t>(best_len)]) {
                continue;
            }
            int length = 0;
            while (j + length < current_idx && length < max_possible &&
                   ids[static_cast<size_t>(j + length)] == ids[c + static_cast<size_t>(length)]) {
                ++length;
            }
            if (length > best_len) {
                best_len = length;
                best_dist = current_idx - j;
                if (best_len >= good_enough_len) break;
            }
        }
    }
    if (best_len < 2) {
        // No run of two: the newest position holding the same token, if any.
        const int j = lz_cache.newest_token[ids[c]];
        best_len = 0;
        if (j != kNone && eligible(j)) {
            best_len = 1;
            best_dist = current_idx - j;
        }
    }

    lz_cache.rank_in_word[c] = recorded;
    lz_cache.recorded_per_word[word] = recorded + 1;
    lz_cache.newest_token[ids[c]] = current_idx;
    if (newest_pair != nullptr) {
        lz_cache.previous_pair[c] = *newest_pair;
        *newest_pair = current_idx;
    }

    if (best_len > 0) return MatchResult{best_dist, best_len};
    return std::nullopt;
}

// Vocabulary index of w (whose casing code is `casing`) when it is coded as a
// vocabulary word, else -1. `lower` is scratch space for the lookup key.
int vocabulary_index(std::string_view w, int casing, const VocabIndex& vocab_to_idx,
                     std::string& lower) {
    if (casing == kCasingMixed) return -1;
    lower.assign(w);
    for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    auto it = vocab_to_idx.find(std::string_view(lower));
    return it == vocab_to_idx.end() ? -1 : it->second;
}

// How a word is coded, found once per distinct word of a text.
struct WordCoding {
    int global_idx = -1;  // vocabulary index, or -1 for a literal
    int casing = kCasingLower;
    bool cased = false;
    int expert = kLiteralExpert;  // what get_actual_expert gives for the word
};

WordCoding word_coding(std::string_view w, const VocabIndex& vocab_to_idx, int expert_size,
                       std::string& lower) {
    WordCoding c;
    c.casing = get_casing(w);
    c.cased = has_letter(w);
    c.global_idx = vocabulary_index(w, c.casing, vocab_to_idx, lower);
    if (c.global_idx >= 0) c.expert = c.global_idx / expert_size;
    return c;
}

// Splits literal words and spacings longer than one token can carry into
// several tokens that decode to the same bytes. Texts without such runs (all
// ordinary text) pass through untouched.
std::vector<TokenSpan> fit_long_runs(std::string_view text, std::vector<TokenSpan> tokens,
                                     const VocabIndex& vocab_to_idx) {
    std::string lower;
    auto literal = [&](const TokenSpan& t) {
        const std::string_view w = text.substr(t.word_begin, t.word_end - t.word_begin);
        return vocabulary_index(w, get_casing(w), vocab_to_idx, lower) < 0;
    };
    auto too_long = [&](const TokenSpan& t) {
        return t.spacing_end - t.word_end > kMaxRunBytes ||
               (t.word_end - t.word_begin > kMaxRunBytes && literal(t));
    };
    bool any = false;
    for (const TokenSpan& t : tokens) any = any || too_long(t);
    if (!any) return tokens;

    std::vector<TokenSpan> out;
    out.reserve(tokens.size() + 16);
    for (const TokenSpan& t : tokens) {
        if (!too_long(t)) {
            out.push_back(t);
            continue;
        }
        size_t word_begin = t.word_begin;
        if (t.word_end - t.word_begin > kMaxRunBytes && literal(t)) {
            for (; t.word_end - word_begin > kMaxRunBytes; word_begin += kMaxRunBytes) {
                const size_t piece_end = word_begin + kMaxRunBytes;
                out.push_back(TokenSpan{word_begin, piece_end, piece_end});
            }
        }
        size_t spacing_begin = t.word_end;
        size_t piece_end = std::min(t.spacing_end, spacing_begin + kMaxRunBytes);
        out.push_back(TokenSpan{word_begin, t.word_end, piece_end});
        // The rest of the spacing rides on empty literal words.
        for (spacing_begin = piece_end; spacing_begin < t.spacing_end; spacing_begin = piece_end) {
            piece_end = std::min(t.spacing_end, spacing_begin + kMaxRunBytes);
            out.push_back(TokenSpan{spacing_begin, spacing_begin, piece_end});
        }
    }
    return out;
}

// `token` is the number of tokens decoded so far, `byte` the read position
// in the packed stream.
[[noreturn]] void malformed(const std::string& what, int64_t token, size_t byte) {
    throw MalformedStream("malformed lexpak stream: " + what + " (token " + std::to_string(token) +
                          ", near byte " + std::to_string(byte) + ")");
}

void append_bytes(std::vector<unsigned char>& out, const std::vector<unsigned char>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

namespace {

std::vector<unsigned char> compress_spans(std::string_view text, SpannedText spanned,
                                          const VocabIndex& vocab_to_idx,
                                          const TransitionMatrix& initial_matrix,
                                          int expert_count, int expert_size) {
    if (spanned.tokens.empty() && spanned.leading_len == 0) return {};
    const std::vector<TokenSpan> spans =
        fit_long_runs(text, std::move(spanned.tokens), vocab_to_idx);
    if (spans.size() > kMaxHeaderValue) {
        throw TextTooLarge("text too large for one lexpak stream: more than 2147483647 tokens");
    }
    if (spanned.leading_len > kMaxHeaderValue) {
        throw TextTooLarge("text too large for one lexpak stream: leading whitespace over 2147483647 bytes");
    }
    auto word_of = [&](const TokenSpan& t) {
        return text.substr(t.word_begin, t.word_end - t.word_begin);
    };
    auto spacing_of = [&](const TokenSpan& t) {
        return text.substr(t.word_end, t.spacing_end - t.word_end);
    };

    const InternedTokens interned = intern_tokens(text, spans);
    std::vector<WordCoding> coding;
    coding.reserve(interned.distinct_words.size());
    std::string lower;
    for (std::string_view w : interned.distinct_words) {
        coding.push_back(word_coding(w, vocab_to_idx, expert_size, lower));
    }
    auto coding_at = [&](int pos) -> const WordCoding& {
        return coding[interned.word_at(static_cast<size_t>(pos))];
    };

    Models m(expert_count);
    ANSStream stream;
    stream.actions.reserve(spans.size() * 4 + 16);
    RouterCopy transition_matrix(initial_matrix);
    int prev_expert = 0;
    LZCache lz_cache{std::vector<int>(interned.distinct_words.size(), 0),
                     std::vector<int>(spans.size(), 0),
                     std::vector<int>(interned.word_of_token.size(), kNone),
                     IdTable<uint64_t, MixHash>(std::min(spans.size(), kTableStartLimit)),
                     {},
                     std::vector<int>(spans.size(), kNone)};

    const int token_count = static_cast<int>(spans.size());
    int i = 0;
    while (i < token_count) {
        if (auto match = find_best_token_match(interned, i, lz_cache, kMaxWindow, kMaxChain,
                                               kGoodEnoughLen)) {
            stream.write_adaptive(m.tag_model, kTagBackref);
            write_number(stream, match->dist, m.dist_bits);
            write_number(stream, match->length, m.len_bits);
            for (int k = 0; k < match->length; ++k) {
                const int ae = coding_at(i + k).expert;
                transition_matrix.update(prev_expert, ae);
                prev_expert = ae;
            }
            i += match->length;
            continue;
        }

        const TokenSpan& token = spans[static_cast<size_t>(i)];
        const std::string_view word = word_of(token);
        const WordCoding& c = coding_at(i);
        const int predicted_expert = transition_matrix.predict(prev_expert);
        if (c.global_idx >= 0) {
            const int actual_expert = c.expert;
            const int local_idx = c.global_idx % expert_size;
            if (actual_expert == predicted_expert) {
                stream.write_adaptive(m.tag_model, kTagPredicted);
            } else {
                stream.write_adaptive(m.tag_model, kTagExpert);
                stream.write_adaptive(m.expert_model, actual_expert);
            }
            write_number(stream, local_idx, m.local_idx_bits);
            if (c.cased) stream.write_adaptive(m.casing_model, c.casing);
            transition_matrix.update(prev_expert, actual_expert);
            prev_expert = actual_expert;
        } else {
            stream.write_adaptive(m.tag_model, kTagLiteral);
            write_number(stream, static_cast<int>(word.size()), m.char_len_bits);
            for (unsigned char ch : word) stream.write_adaptive(m.char_model, ch);
            transition_matrix.update(prev_expert, kLiteralExpert);
            prev_expert = kLiteralExpert;
        }
        write_spacing(stream, spacing_of(token), m.spacing_model, m.char_len_bits, m.char_model);
        ++i;
    }

    const std::vector<unsigned char> ans_payload = stream.finalize();
    std::vector<unsigned char> out;
    out.reserve(ans_payload.size() + spanned.leading_len + 20);
    append_bytes(out, encode_varint(spans.size()));
    append_bytes(out, encode_varint(spanned.leading_len));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<ptrdiff_t>(spanned.leading_len));
    append_bytes(out, ans_payload);
    return out;
}

}  // namespace

Assets make_assets(std::shared_ptr<const VocabData> vocab, TransitionMatrix matrix,
                   std::shared_ptr<const VocabSketch> sketch) {
    const auto side = static_cast<size_t>(vocab->expert_count);
    const bool square = matrix.size() == side &&
                        std::all_of(matrix.begin(), matrix.end(),
                                    [&](const auto& row) { return row.size() == side; });
    if (!square || side <= static_cast<size_t>(kLiteralExpert)) {
        throw std::invalid_argument("the router matrix must be " + std::to_string(side) + " x " +
                                    std::to_string(side) + " for this vocabulary");
    }
    if (sketch == nullptr) {
        sketch = std::make_shared<const VocabSketch>(sketch_vocab(vocab->vocab_to_idx));
    }
    return Assets{std::move(vocab), std::move(sketch), std::move(matrix)};
}

const Assets& builtin_assets() {
    static const Assets assets = make_assets(builtin_vocabulary(), builtin_matrix());
    return assets;
}

std::vector<unsigned char> compress_adaptive_moe(std::string_view text, const Assets& assets) {
    const VocabData& vd = *assets.vocab;
    return compress_spans(text, tokenize_spans(text, vd.vocab_to_idx, assets.sketch.get()),
                          vd.vocab_to_idx, assets.matrix, vd.expert_count, vd.expert_size);
}

std::string decompress_adaptive_moe(std::span<const unsigned char> packed_bytes,
                                    const Assets& assets, size_t max_output) {
    const VocabData& vd = *assets.vocab;
    const std::vector<std::string>& vocab = vd.vocab;
    const VocabIndex& vocab_to_idx = vd.vocab_to_idx;
    const int expert_count = vd.expert_count;
    const int expert_size = vd.expert_size;
    if (packed_bytes.empty()) return {};

    size_t ptr = 0;
    const std::optional<uint64_t> n = decode_varint_strict(packed_bytes, ptr);
    if (!n || *n > kMaxHeaderValue) {
        throw MalformedHeader("malformed lexpak stream: bad token count at byte 0");
    }
    const size_t l_at = ptr;
    const std::optional<uint64_t> l = decode_varint_strict(packed_bytes, ptr);
    if (!l || *l > kMaxHeaderValue) {
        throw MalformedHeader("malformed lexpak stream: bad leading whitespace length at byte " +
                              std::to_string(l_at));
    }
    if (*l > packed_bytes.size() - ptr) {
        throw MalformedHeader("malformed lexpak stream: leading whitespace of " + std::to_string(*l) +
                              " bytes runs past the end at byte " + std::to_string(packed_bytes.size()));
    }
    const int word_count = static_cast<int>(*n);
    const auto lead_len = static_cast<size_t>(*l);
    const size_t payload_at = ptr + lead_len;
    auto output_limit = [&](size_t needed, int64_t token) {
        throw OutputLimitExceeded("decompressed text would exceed max_output_size (" +
                                  std::to_string(max_output) + " bytes) at token " +
                                  std::to_string(token) + ", needing " + std::to_string(needed) +
                                  " bytes");
    };
    if (lead_len > max_output) output_limit(lead_len, 0);
    ANSDecoder stream(std::vector<unsigned char>(packed_bytes.begin() + static_cast<ptrdiff_t>(payload_at),
                                                 packed_bytes.end()));
    Models m(expert_count);
    RouterCopy transition_matrix(assets.matrix);
    int prev_expert = 0;
    // The text is built as it is decoded; each token is remembered as its
    // span of the text, which is all a back-reference needs to copy it.
    std::string text(reinterpret_cast<const char*>(packed_bytes.data()) + ptr, lead_len);
    std::vector<TokenSpan> decoded_tokens;
    // Back-references let a few bytes stand for many tokens, so the header's
    // count is only trusted as far as the input could plausibly hold.
    decoded_tokens.reserve(std::min<size_t>(static_cast<size_t>(word_count),
                                            packed_bytes.size() * 4 + 64));
    auto token_number = [&] { return static_cast<int64_t>(decoded_tokens.size()); };
    auto byte_number = [&] { return payload_at + stream.ptr; };
    auto append_token = [&](std::string_view word, std::string_view spacing) {
        const size_t begin = text.size();
        if (word.size() + spacing.size() > max_output - begin) {
            output_limit(begin + word.size() + spacing.size(), token_number());
        }
        text.append(word);
        text.append(spacing);
        decoded_tokens.push_back(TokenSpan{begin, begin + word.size(), text.size()});
    };

    // Expert of each decoded token's word, found when it is first copied.
    std::vector<int> copy_experts;
    copy_experts.reserve(decoded_tokens.capacity());
    const auto vocab_size = static_cast<int64_t>(vocab.size());
    int stateless_run = 0;
    int empty_backrefs = 0;
    while (static_cast<int>(decoded_tokens.size()) < word_count) {
        if (stream.x == 0) malformed("coder state exhausted", token_number(), byte_number());
        const uint64_t x_before = stream.x;
        const size_t ptr_before = stream.ptr;

        const int predicted_expert = transition_matrix.predict(prev_expert);
        const int tag = stream.read_adaptive(m.tag_model);
        if (tag == kTagPredicted || tag == kTagExpert) {
            const int expert =
                tag == kTagPredicted ? predicted_expert : stream.read_adaptive(m.expert_model);
            const int local_idx = read_number(stream, m.local_idx_bits);
            const int64_t global_idx = int64_t{expert} * expert_size + local_idx;
            if (local_idx >= expert_size || global_idx >= vocab_size) {
                malformed("word index " + std::to_string(global_idx) + " outside the vocabulary",
                          token_number(), byte_number());
            }
            const std::string& stored = vocab[static_cast<size_t>(global_idx)];
            std::string recased;
            if (has_letter(stored)) {
                switch (stream.read_adaptive(m.casing_model)) {
                    case kCasingCapitalized: recased = capitalize(stored); break;
                    case kCasingUpper: recased = to_upper(stored); break;
                    case kCasingTitle: recased = to_title(stored); break;
                    default: recased = stored; break;
                }
            } else {
                recased = stored;
            }
            const std::string spacing =
                read_spacing(stream, m.spacing_model, m.char_len_bits, m.char_model);
            transition_matrix.update(prev_expert, expert);
            append_token(recased, spacing);
            copy_experts.push_back(kExpertUnknown);
            prev_expert = expert;
        } else if (tag == kTagLiteral) {
            const std::string word =
                read_bytes(stream, read_number(stream, m.char_len_bits), m.char_model);
            const std::string spacing =
                read_spacing(stream, m.spacing_model, m.char_len_bits, m.char_model);
            transition_matrix.update(prev_expert, kLiteralExpert);
            append_token(word, spacing);
            copy_experts.push_back(kExpertUnknown);
            prev_expert = kLiteralExpert;
        } else {
            const int dist = read_number(stream, m.dist_bits);
            const int length = read_number(stream, m.len_bits);
            const auto have = static_cast<int64_t>(decoded_tokens.size());
            if (dist < 1 || dist > have) {
                malformed("back-reference distance " + std::to_string(dist) +
                              " reaches before the first token",
                          have, byte_number());
            }
            if (length > int64_t{word_count} - have) {
                malformed("back-reference of " + std::to_string(length) +
                              " tokens runs past the announced token count",
                          have, byte_number());
            }
            if (length == 0 && ++empty_backrefs > kMaxEmptyBackrefs) {
                malformed("too many empty back-references", have, byte_number());
            }
            const size_t start_idx = static_cast<size_t>(have - dist);
            for (int k = 0; k < length; ++k) {
                const size_t source = start_idx + static_cast<size_t>(k);
                const TokenSpan copied = decoded_tokens[source];
                int& ae = copy_experts[source];
                if (ae == kExpertUnknown) {
                    const std::string_view word(text.data() + copied.word_begin,
                                                copied.word_end - copied.word_begin);
                    ae = get_actual_expert(word, vocab_to_idx, expert_size);
                }
                transition_matrix.update(prev_expert, ae);
                prev_expert = ae;
                copy_experts.push_back(ae);
                // The copy comes from the text itself: make room first so the
                // source cannot move while it is read.
                const size_t begin = text.size();
                const size_t bytes = copied.spacing_end - copied.word_begin;
                if (bytes > max_output - begin) output_limit(begin + bytes, token_number());
                text.reserve(std::max(text.capacity(), begin + bytes));
                text.append(text.data() + copied.word_begin, bytes);
                decoded_tokens.push_back(TokenSpan{
                    begin, begin + (copied.word_end - copied.word_begin), begin + bytes});
            }
        }

        if (stream.x == x_before && stream.ptr == ptr_before) {
            if (++stateless_run > kMaxStateless) {
                malformed("tokens beyond the end of the payload", token_number(), byte_number());
            }
        } else {
            stateless_run = 0;
        }
    }

    return text;
}

}  // namespace lexpak
