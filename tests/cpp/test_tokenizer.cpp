/*
 * Tests the tokenizer: casing codes, byte classes, the raw split into words and trailing spacing,
 * phrase merging and splitting of unknown words against a vocabulary, the block-wise TokenStream,
 * and the expert lookup. Plain versions restate the rules slowly on fresh strings:
 * casing_by_definition, reference_tokenize, and a byte-by-byte split. Random and adversarial texts
 * go through both the plain and fast versions, and every fast result must also pass
 * expect_valid_result, which requires detokenize to rebuild the text exactly. Tokenize is compared
 * with and without a prebuilt VocabSketch, since long texts make the two-argument call build its
 * own.
 */
#include "tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace lexpak {
namespace {

using Tokens = std::vector<Token>;

// Gives each key the number of entries present before it, so the first key gets index 0.
VocabIndex make_vocab(const std::vector<std::string>& keys) {
    VocabIndex v;
    for (const auto& k : keys) v.emplace(k, static_cast<int>(v.size()));
    return v;
}

// Builds a string from byte values, so NUL and high bytes can appear in literal cases.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int b : values) s.push_back(static_cast<char>(b));
    return s;
}

// The casing code straight from its definition: build the four forms and
// compare, first match wins.
int casing_by_definition(const std::string& w) {
    // Order decides overlaps: "123" equals its lower form and so is lower although it also equals
    // its upper form; "I" is capitalized before upper is tried; "A B" is upper because upper is
    // tested before title.
    if (w == to_lower(w)) return kCasingLower;
    if (w == capitalize(w)) return kCasingCapitalized;
    if (w == to_upper(w)) return kCasingUpper;
    if (w == to_title(w)) return kCasingTitle;
    return kCasingMixed;
}

// Phrase merging and refinement written as plainly as possible, on Token
// lists and fresh strings, to check the allocation-free tokenizer against.
TokenizedText reference_tokenize(const std::string& text, const VocabIndex& vocab) {
    // Raw split first, then phrase merging, then splitting of unknown words, each on fresh copies.
    auto known = [&](const std::string& s) { return vocab.count(s) != 0; };
    auto [lws, raw] = raw_tokenize(text);
    Tokens phrased;
    for (size_t idx = 0; idx < raw.size();) {
        bool merged = false;
        // Three-word phrases are tried before two-word ones, so "one of the" beats "one of". Words
        // join only when each gap between them is exactly one space. The lower-cased phrase is
        // looked up, and the merged token keeps its original casing and the last word's spacing.
        for (size_t len : {3, 2}) {
            if (idx + len > raw.size()) continue;
            bool valid = true;
            for (size_t k = idx; k + 1 < idx + len; ++k) valid = valid && raw[k].spacing == " ";
            if (!valid) continue;
            std::string phrase = raw[idx].word;
            for (size_t k = idx + 1; k < idx + len; ++k) phrase += " " + raw[k].word;
            if (!known(to_lower(phrase))) continue;
            phrased.push_back({phrase, raw[idx + len - 1].spacing});
            idx += len;
            merged = true;
            break;
        }
        if (!merged) phrased.push_back(raw[idx++]);
    }
    Tokens refined;
    for (const auto& [w, sp] : phrased) {
        const std::string wl = to_lower(w);
        // A token stays whole when its lower form is known, it has at most 3 bytes, it has no word
        // byte, or it is a merged phrase.
        if (known(wl) || w.size() <= 3 || is_all_nonword(w) || w.find(' ') != std::string::npos) {
            refined.push_back({w, sp});
            continue;
        }
        std::vector<std::string> chunks;
        // Greedy scan: at each position take the longest known lower-case piece of at least 3
        // bytes, otherwise one byte. For "Rainbowxq" with rain and bow this gives "Rain", "bow",
        // "x" and "q".
        for (size_t pos = 0; pos < w.size();) {
            size_t best = 0;
            for (size_t len = w.size() - pos; len >= 3; --len) {
                if (known(wl.substr(pos, len))) {
                    best = len;
                    break;
                }
            }
            const size_t take = best ? best : 1;
            chunks.push_back(w.substr(pos, take));
            pos += take;
        }
        // Unknown pieces of one or two bytes are glued into runs. In "qazw" with only "a" known,
        // the pieces are q, a, z and w; "a" is known and stays alone, so the result is "q", "a",
        // "zw".
        std::vector<std::string> merged;
        std::string temp;
        for (const auto& c : chunks) {
            if (c.size() <= 2 && !known(to_lower(c))) {
                temp += c;
            } else {
                if (!temp.empty()) merged.push_back(temp);
                temp.clear();
                merged.push_back(c);
            }
        }
        if (!temp.empty()) merged.push_back(temp);
        for (size_t k = 0; k < merged.size(); ++k) {
            // Only the last piece carries the word's trailing spacing; the others get none, so
            // joining them rebuilds the word.
            refined.push_back({merged[k], k + 1 == merged.size() ? sp : ""});
        }
    }
    return {lws, refined};
}

// Length is uniform from 0 to max_len, and each byte is drawn uniformly from the alphabet, which
// must not be empty.
std::string random_bytes(std::mt19937& rng, const std::string& alphabet, size_t max_len) {
    std::uniform_int_distribution<size_t> len_dist(0, max_len);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string s(len_dist(rng), '\0');
    for (char& c : s) c = alphabet[pick(rng)];
    return s;
}

std::string all_bytes() {
    std::string s;
    for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
    return s;
}

// Texts that stress the byte classes: every byte value, long single-class
// runs, CR LF, NUL, and UTF-8 of several scripts.
std::vector<std::string> adversarial_texts() {
    // Every byte value forward and reversed makes each class boundary appear at least once.
    std::string every = all_bytes();
    std::string reversed(every.rbegin(), every.rend());
    return {
        "",
        every,
        reversed,
        std::string(5000, 'a'),
        std::string(3000, ' ') + "x",
        std::string(4000, '-'),
        std::string(2000, '\0'),
        std::string(1000, '\xff') + "end",
        "line one\r\nline two\r\n\r\n",
        "\r\n\t\v\f",
        "caf\xC3\xA9 na\xC3\xAFve \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 "
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A",
        "The end of the world is in the cat's rainbowxq!",
    };
}

// Checks the invariants every tokenizer result keeps for `text`.
void expect_valid_result(const std::string& text, const TokenizedText& result,
                         const VocabIndex* vocab) {
    // The checks are: a lossless rebuild; leading text of space bytes only; non-empty words;
    // spacing of space bytes only. A word containing a space must have its lower form in the
    // vocabulary, and any other word holds no space byte. A null vocabulary means no phrases are
    // allowed.
    const auto& [lws, tokens] = result;
    ASSERT_EQ(detokenize(lws, tokens), text);
    for (unsigned char c : lws) ASSERT_TRUE(is_space_byte(c));
    for (const Token& t : tokens) {
        ASSERT_FALSE(t.word.empty());
        for (unsigned char c : t.spacing) ASSERT_TRUE(is_space_byte(c));
        if (t.word.find(' ') != std::string::npos) {
            ASSERT_NE(vocab, nullptr);
            ASSERT_EQ(vocab->count(to_lower(t.word)), 1u) << t.word;
        } else {
            for (unsigned char c : t.word) ASSERT_FALSE(is_space_byte(c));
        }
    }
}

// Codes: 0 lower, 1 capitalized, 2 upper, 3 title, -1 mixed. Text with no letters is lower, "1A"
// and " A" are upper because capitalizing changes their first byte, and "New york" is capitalized
// rather than title.
TEST(Casing, CodesFollowTheDefinitionOrder) {
    const std::vector<std::pair<std::string, int>> cases = {
        {"", 0},          {"hello", 0},     {"123", 0},      {"...", 0},
        {"Hello", 1},     {"I", 1},         {"A.", 1},       {"HELLO", 2},
        {"US", 2},        {"1A", 2},        {"New York", 3}, {"New york", 1},
        {"NEW YORK", 2},  {"new York", -1}, {"hELLO", -1},   {"McDonald", -1},
        {"iPhone", -1},   {"\xC3\x89t\xC3\xA9", 0},           {"A B", 2},
        {"'Tis Here", -1}, {"A b", 1},       {" A", 2},      {"x Y", -1},
    };
    for (const auto& [w, code] : cases) {
        EXPECT_EQ(get_casing(w), code) << "'" << w << "'";
        EXPECT_EQ(casing_by_definition(w), code) << "'" << w << "'";
    }
}

TEST(Casing, SinglePassAgreesWithDefinitionOnRandomStrings) {
    std::mt19937 rng(7);
    // Letters, spaces, digits, punctuation and a two-byte sequence make every casing code likely
    // in short strings.
    const std::string alphabet = "aZbY \t\n1'-_\xC3\x80";
    for (int i = 0; i < 20000; ++i) {
        const std::string w = random_bytes(rng, alphabet, 8);
        ASSERT_EQ(get_casing(w), casing_by_definition(w)) << "'" << w << "'";
    }
}

TEST(Casing, RecasingHelpers) {
    // Title case raises a letter only at the start or after whitespace, so apostrophes, hyphens
    // and brackets do not start a new word.
    EXPECT_EQ(to_title("o'neil jr"), "O'neil Jr");
    EXPECT_EQ(to_title("(new york"), "(new York");
    EXPECT_EQ(to_title("mother-in-law"), "Mother-in-law");
    EXPECT_EQ(to_title("a  b\tc"), "A  B\tC");
    EXPECT_EQ(to_upper("caf\xC3\xA9"), "CAF\xC3\xA9");
    EXPECT_EQ(to_lower("CAF\xC3\x89"), "caf\xC3\x89");
    EXPECT_EQ(capitalize(""), "");
    EXPECT_EQ(capitalize("hELLO"), "Hello");
    EXPECT_EQ(capitalize("'tis"), "'tis");

    // Only ASCII letters change case: no other byte value moves.
    const std::string every = all_bytes();
    const std::string lower = to_lower(every);
    const std::string upper = to_upper(every);
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<unsigned char>(b);
        const bool letter = is_letter(c);
        EXPECT_EQ(lower[b] != every[b], c >= 'A' && c <= 'Z') << b;
        EXPECT_EQ(upper[b] != every[b], c >= 'a' && c <= 'z') << b;
        EXPECT_EQ(has_letter(std::string(1, static_cast<char>(b))), letter) << b;
    }
}

// For every code except mixed, applying the matching recasing to the lower form must rebuild the
// word, so a word can be stored as its lower form plus its code.
TEST(Casing, RecasingTheLowerFormGivesTheWordBack) {
    std::mt19937 rng(11);
    const std::string alphabet = "aZbY \t1'-";
    for (int i = 0; i < 5000; ++i) {
        const std::string w = random_bytes(rng, alphabet, 7);
        const std::string lower = to_lower(w);
        switch (get_casing(w)) {
            case kCasingLower: EXPECT_EQ(lower, w); break;
            case kCasingCapitalized: EXPECT_EQ(capitalize(lower), w); break;
            case kCasingUpper: EXPECT_EQ(to_upper(lower), w); break;
            case kCasingTitle: EXPECT_EQ(to_title(lower), w); break;
            default: break;
        }
    }
}

// Empty text is not all non-word; '_' and digits count as word bytes; bytes of a multibyte
// sequence count as non-word.
TEST(ByteClasses, IsAllNonword) {
    EXPECT_FALSE(is_all_nonword(""));
    EXPECT_TRUE(is_all_nonword("--"));
    EXPECT_TRUE(is_all_nonword("\xE2\x80\x94"));
    EXPECT_FALSE(is_all_nonword("a-"));
    EXPECT_FALSE(is_all_nonword("_"));
    EXPECT_FALSE(is_all_nonword("9"));
}

// Leading whitespace is kept apart. Words are maximal runs of word bytes (letters, digits, '_') or
// of other non-space bytes, and each takes the whitespace after it as its spacing. High bytes are
// non-word, so "ï" splits "naïve" into three, and NUL is a token of its own.
TEST(RawTokenize, SplitsByByteClass) {
    struct Case {
        std::string text;
        std::string lws;
        Tokens tokens;
    };
    const std::vector<Case> cases = {
        {"", "", {}},
        {" \t\n", " \t\n", {}},
        {"  Hello, world!\n", "  ", {{"Hello", ""}, {",", " "}, {"world", ""}, {"!", "\n"}}},
        {"don't stop", "", {{"don", ""}, {"'", ""}, {"t", " "}, {"stop", ""}}},
        {"x_1+y2", "", {{"x_1", ""}, {"+", ""}, {"y2", ""}}},
        {"3.14", "", {{"3", ""}, {".", ""}, {"14", ""}}},
        {"--> ok...", "", {{"-->", " "}, {"ok", ""}, {"...", ""}}},
        {"na\xC3\xAFve", "", {{"na", ""}, {"\xC3\xAF", ""}, {"ve", ""}}},
        {"a\r\n\r\nb", "", {{"a", "\r\n\r\n"}, {"b", ""}}},
        {bytes({'a', 0, 'b'}), "", {{"a", ""}, {bytes({0}), ""}, {"b", ""}}},
        {"\v\fend \t", "\v\f", {{"end", " \t"}}},
    };
    for (const auto& c : cases) {
        const auto [lws, tokens] = raw_tokenize(c.text);
        EXPECT_EQ(lws, c.lws) << c.text;
        EXPECT_EQ(tokens, c.tokens) << c.text;
    }
}

TEST(RawTokenize, WordsAreMaximalRunsOfOneKind) {
    std::mt19937 rng(3);
    const std::string every = all_bytes();
    for (int i = 0; i < 2000; ++i) {
        // Odd rounds use every byte value; even rounds use a small alphabet, so runs and class
        // changes are frequent.
        const std::string text = random_bytes(rng, i % 2 ? every : std::string("ab_ -.\n\xC3"), 64);
        const auto result = raw_tokenize(text);
        expect_valid_result(text, result, nullptr);
        const Tokens& tokens = result.second;
        for (size_t k = 0; k < tokens.size(); ++k) {
            const std::string& w = tokens[k].word;
            const bool word_kind = is_word_byte(static_cast<unsigned char>(w[0]));
            for (unsigned char c : w) ASSERT_EQ(is_word_byte(c), word_kind) << text;
            // Empty spacing only where the kind changes or the text ends.
            if (tokens[k].spacing.empty() && k + 1 < tokens.size()) {
                const auto next = static_cast<unsigned char>(tokens[k + 1].word[0]);
                ASSERT_NE(is_word_byte(next), word_kind) << text;
            }
        }
    }
}

// Runs of one class from 1 to 40 bytes, so they start and end at every offset
// of a 16-byte block, drawn from the bytes at the edges of the class ranges;
// checked against a split made byte by byte.
TEST(RawTokenize, LongRunsMatchAByteByByteSplit) {
    // Each alphabet holds bytes from one class, taken from the edges of its ranges, so a wrong
    // bound in a class test changes the split.
    const std::string word = "AZaz09_Mm5";
    const std::string space = " \t\n\v\f\r";
    const std::string other = bytes({'@', '[', '`', '{', '/', ':', '^', 0x7F, 0x80, 0xC1, 0xFF, 0x00, 0x08, 0x0E, 0x1F, '!'});
    auto kind = [](unsigned char c) { return is_word_byte(c) ? 0 : is_space_byte(c) ? 1 : 2; };
    std::mt19937 rng(11);
    for (int i = 0; i < 400; ++i) {
        std::string text;
        while (text.size() < 300) {
            // Picks one of the three alphabets at random for the next run.
            const std::string& alphabet = std::vector<const std::string*>{&word, &space, &other}[rng() % 3][0];
            const size_t run = 1 + rng() % 40;
            for (size_t k = 0; k < run; ++k) text.push_back(alphabet[rng() % alphabet.size()]);
        }
        // The expected split: leading space bytes, then for each token one run of a single kind
        // followed by any space bytes.
        std::string lws;
        Tokens expected;
        size_t pos = 0;
        while (pos < text.size() && kind(static_cast<unsigned char>(text[pos])) == 1) lws.push_back(text[pos++]);
        while (pos < text.size()) {
            Token t;
            const int k = kind(static_cast<unsigned char>(text[pos]));
            while (pos < text.size() && kind(static_cast<unsigned char>(text[pos])) == k) t.word.push_back(text[pos++]);
            while (pos < text.size() && kind(static_cast<unsigned char>(text[pos])) == 1) t.spacing.push_back(text[pos++]);
            expected.push_back(t);
        }
        const auto [got_lws, got] = raw_tokenize(text);
        ASSERT_EQ(got_lws, lws);
        ASSERT_EQ(got, expected) << i;
    }
}

// Joining only concatenates: an empty word, non-space spacing and a word with a space pass through
// unchanged.
TEST(Detokenize, JoinsWithoutChecks) {
    EXPECT_EQ(detokenize("  ", {{"Hi", " "}, {"there", ""}}), "  Hi there");
    EXPECT_EQ(detokenize("\n", {}), "\n");
    EXPECT_EQ(detokenize("", {{"", "x"}, {"a b", ""}}), "xa b");
}

// In "in the end", "in the" is merged first, so "the end" is never formed; in "of the end" no
// three-word phrase exists, so "of the" is merged. A tab, newline or double space between words
// blocks a merge.
TEST(Tokenize, MergesPhrasesLongestFirst) {
    const VocabIndex vocab =
        make_vocab({"of the", "one of the", "one of", "in the", "the end", "cat", "-- --"});
    struct Case {
        std::string text;
        Tokens tokens;
    };
    const std::vector<Case> cases = {
        {"Of the cat", {{"Of the", " "}, {"cat", ""}}},
        {"of the,", {{"of the", ""}, {",", ""}}},
        {"of  the", {{"of", "  "}, {"the", ""}}},
        {"of\tthe", {{"of", "\t"}, {"the", ""}}},
        {"of\nthe", {{"of", "\n"}, {"the", ""}}},
        {"one of the", {{"one of the", ""}}},
        {"ONE OF THE\n", {{"ONE OF THE", "\n"}}},
        {"in the end", {{"in the", " "}, {"end", ""}}},
        {"of the end", {{"of the", " "}, {"end", ""}}},
        {"-- --  x", {{"-- --", "  "}, {"x", ""}}},
    };
    for (const auto& c : cases) {
        const auto [lws, tokens] = tokenize(c.text, vocab);
        EXPECT_EQ(lws, "");
        EXPECT_EQ(tokens, c.tokens) << c.text;
    }
}

// Splitting matches lower-case keys but keeps the original bytes. Unknown words of three bytes or
// fewer stay whole, and known keys shorter than 3 bytes are never split out of a longer word.
TEST(Tokenize, SplitsUnknownWordsIntoLongestEntries) {
    struct Case {
        std::vector<std::string> vocab;
        std::string text;
        Tokens tokens;
    };
    const std::vector<Case> cases = {
        {{"rain", "bow"}, "Rainbowxq ", {{"Rain", ""}, {"bow", ""}, {"xq", " "}}},
        {{"rain", "rainbow", "bow"}, "xxRAINBOWrain", {{"xx", ""}, {"RAINBOW", ""}, {"rain", ""}}},
        {{"a"}, "qazw\n", {{"q", ""}, {"a", ""}, {"zw", "\n"}}},
        {{}, "qazw\n", {{"qazw", "\n"}}},
        {{"ab"}, "xaby", {{"xaby", ""}}},  // two-byte entries are never split out
        {{"a", "b"}, "abc", {{"abc", ""}}},  // three bytes: never split
        {{"hello"}, "HELLO", {{"HELLO", ""}}},
        {{"-"}, "----", {{"----", ""}}},  // no word byte: never split
        {{"\xC3\xA9"}, "\xC3\xA9\xC3\xA9", {{"\xC3\xA9\xC3\xA9", ""}}},
    };
    for (const auto& c : cases) {
        const VocabIndex vocab = make_vocab(c.vocab);
        const auto [lws, tokens] = tokenize(c.text, vocab);
        EXPECT_EQ(tokens, c.tokens) << c.text;
        EXPECT_EQ(tokenize(c.text, vocab, sketch_vocab(vocab)).second, c.tokens) << c.text;
    }
}

TEST(Tokenize, WhitespaceOnlyTextHasNoTokens) {
    const VocabIndex vocab = make_vocab({"a"});
    EXPECT_EQ(tokenize("", vocab), TokenizedText("", {}));
    EXPECT_EQ(tokenize(" \r\n\t", vocab), TokenizedText(" \r\n\t", {}));
}

// Small vocabularies over a small alphabet make phrases and splits frequent,
// so the fast path meets every branch; long words exercise the lazily
// computed key-length bound.
TEST(Tokenize, AgreesWithPlainVersionAndRoundTrips) {
    const VocabIndex vocab = make_vocab({"a", "ab", "abc", "bca", "cab", "abcab", "a b",
                                         "ab c", "a b c", "c a", "b", "aaaa", "bbbbbbbb",
                                         std::string(70, 'a'), "-- -"});
    const VocabSketch sketch = sketch_vocab(vocab);
    constexpr size_t kReferenceTextLimit = 1000;
    ASSERT_EQ(sketch.max_key_len, 70u);
    std::mt19937 rng(42);
    std::vector<std::string> texts = adversarial_texts();
    for (int i = 0; i < 3000; ++i) {
        texts.push_back(random_bytes(rng, "abcABC  -\n", 40));
    }
    for (int i = 0; i < 300; ++i) {
        // Long runs of a and b make the 70-byte key and short keys match at many offsets, and
        // random bytes after them add every class.
        texts.push_back(random_bytes(rng, "aab", 200) + " " + random_bytes(rng, all_bytes(), 80));
    }
    for (const std::string& text : texts) {
        const TokenizedText fast = tokenize(text, vocab);
        expect_valid_result(text, fast, &vocab);
        // The plain version is quadratic with a fresh string per probe; the
        // long adversarial runs are covered by the bound comparison alone.
        if (text.size() <= kReferenceTextLimit) {
            ASSERT_EQ(fast, reference_tokenize(text, vocab)) << text;
        }
        // An explicitly passed sketch must give the same result as the call that decides for
        // itself.
        ASSERT_EQ(tokenize(text, vocab, sketch), fast) << text;
    }
}

// Long texts make the two-argument call build its own sketch.
TEST(Tokenize, LongTextBuildsItsOwnSketch) {
    // A text of at least 300 KiB makes the two-argument call build a sketch itself; words stay
    // short, so the plain version is still fast enough to compare.
    const VocabIndex vocab = make_vocab({"of the", "the end", "one", "end", "then", "hen"});
    std::mt19937 rng(9);
    std::string text;
    while (text.size() < 300 * 1024) {
        text += random_bytes(rng, "of the end one then\n\r\t ,.\xC3", 60);
    }
    const TokenizedText whole = tokenize(text, vocab);
    expect_valid_result(text, whole, &vocab);
    EXPECT_EQ(whole, reference_tokenize(text, vocab));
    EXPECT_EQ(whole, tokenize(text, vocab, sketch_vocab(vocab)));
}

TEST(Tokenize, BuiltInVocabularyOnEnglishProse) {
    const std::string path = std::string(LEXPAK_SOURCE_DIR) + "/../shared/corpus/alice29.txt";
    std::ifstream in(path, std::ios::binary);
    // Skips when the corpus file is absent, so the suite still runs without it.
    if (!in) GTEST_SKIP() << "corpus not found at " << path;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty path loads the built-in word list.
    const VocabData vd = load_and_partition_wordlist("");
    const TokenizedText result = tokenize(text, vd.vocab_to_idx);
    expect_valid_result(text, result, &vd.vocab_to_idx);
    EXPECT_EQ(result, reference_tokenize(text, vd.vocab_to_idx));
    EXPECT_EQ(result, tokenize(text, vd.vocab_to_idx, sketch_vocab(vd.vocab_to_idx)));
    const std::string head = text.substr(0, 20000);  // below the self-sketch size
    EXPECT_EQ(tokenize(head, vd.vocab_to_idx), reference_tokenize(head, vd.vocab_to_idx));
}

// With an empty vocabulary there are no phrases and no splits, so only the raw split and the
// lossless rebuild are checked, over every byte value.
TEST(Tokenize, RoundTripsEveryByteStringWithoutVocabulary) {
    const VocabIndex empty;
    std::mt19937 rng(5);
    const std::string every = all_bytes();
    for (const std::string& text : adversarial_texts()) {
        expect_valid_result(text, tokenize(text, empty), &empty);
    }
    for (int i = 0; i < 2000; ++i) {
        const std::string text = random_bytes(rng, every, 300);
        expect_valid_result(text, tokenize(text, empty), &empty);
    }
}

// The stream hands tokens over a block at a time, a long word's pieces over
// several calls; taken block by block (each emptied before the next) they
// must be the tokens of tokenize, with word ids naming their words, and
// forgotten words must come back under ids of their own.
TEST(TokenStream, BlocksAndWordIdsMatchTokenize) {
    // The 40-byte key and words of tens of thousands of letters make one word produce thousands of
    // pieces, spread over several calls to next.
    const VocabIndex vocab = make_vocab({"abc", "bca", "cab", "a", "b", "of the", "ab c", std::string(40, 'c')});
    const VocabSketch sketch = sketch_vocab(vocab);
    std::mt19937 rng(3);
    auto letters = [&](size_t n) {
        std::string w(n, 'a');
        for (char& c : w) c = "abc"[rng() % 3];
        return w;
    };
    std::vector<std::string> texts = {
        letters(30000),                          // one word of about 10^4 pieces
        "x " + letters(20000) + " tail",
        random_bytes(rng, "abc ", 5000) + letters(15000),  // ends in a long word
        std::string(200000, 'c') + "\n",
    };
    for (int i = 0; i < 20; ++i) texts.push_back(random_bytes(rng, "abc of the\n-", 3000));
    for (const std::string& text : texts) {
        // Runs with a prebuilt sketch and with a null sketch pointer, each against tokenize called
        // the matching way.
        for (const VocabSketch* s : {&sketch, static_cast<const VocabSketch*>(nullptr)}) {
            const TokenizedText whole = s ? tokenize(text, vocab, *s) : tokenize(text, vocab);
            TokenizerScratch scratch;
            TokenStream stream(text, vocab, s, scratch);
            std::vector<TokenSpan> block;
            std::vector<Token> got;
            std::vector<uint32_t> ids;
            // Spans are offsets into the text: word_begin to word_end is the word, and word_end to
            // spacing_end is its spacing. The block is emptied after each call, as the stream
            // expects.
            while (stream.next(block)) {
                for (const TokenSpan& t : block) {
                    got.push_back({text.substr(t.word_begin, t.word_end - t.word_begin),
                                   text.substr(t.word_end, t.spacing_end - t.word_end)});
                    // A span's word id indexes words(); the entry must give back the word's bytes
                    // and the vocabulary index of its lower form.
                    const WordEntry& e = stream.words()[t.word];
                    ASSERT_EQ(text.substr(e.offset, e.length), got.back().word);
                    ASSERT_EQ(e.key_index, vocab.lookup(to_lower(got.back().word)));
                    ids.push_back(t.word);
                }
                block.clear();
            }
            ASSERT_EQ(stream.leading_len(), whole.first.size());
            ASSERT_EQ(got, whole.second) << text.substr(0, 40);
            // Equal words, equal ids.
            for (size_t k = 1; k < got.size(); ++k) {
                ASSERT_EQ(got[k].word == got[k - 1].word, ids[k] == ids[k - 1]) << k;
            }
            // Everything met before the end is forgotten; words come back as new.
            std::vector<uint32_t> forgotten;
            // Forgetting before the end of the text drops every word. Interning the first word
            // again creates one live entry, and a second intern of the same bytes returns the same
            // id.
            stream.forget_words_before(text.size(), forgotten);
            EXPECT_EQ(stream.live_words(), 0u);
            if (!got.empty()) {
                const std::string& w = got.front().word;
                const size_t at = text.find(w);
                const uint32_t again = stream.intern(at, at + w.size());
                EXPECT_EQ(stream.words()[again].length, w.size());
                EXPECT_EQ(stream.intern(at, at + w.size()), again);
                EXPECT_EQ(stream.live_words(), 1u);
            }
        }
    }
}

// The lower form is looked up unless the casing is mixed, and the entry index divided by
// expert_size gives the expert, so "cat" at 10 is expert 1 and "new york" at 25 is expert 2.
// Unknown, mixed-case and empty words go to expert 31, which is why "McDonald" lands there
// although "mcdonald" is known.
TEST(ActualExpert, MapsEntriesByGlobalIndex) {
    VocabIndex vocab;
    vocab.emplace("the", 0);
    vocab.emplace("mcdonald", 3);
    vocab.emplace("cat", 10);
    vocab.emplace("new york", 25);
    const int expert_size = 10;
    const std::vector<std::pair<std::string, int>> cases = {
        {"the", 0},      {"The", 0},      {"THE", 0},          {"cat", 1},
        {"dog", 31},     {"McDonald", 31}, {"mcdonald", 0},    {"New York", 2},
        {"new York", 31}, {"", 31},        {std::string(300, 'x'), 31},
    };
    for (const auto& [w, expert] : cases) {
        EXPECT_EQ(get_actual_expert(w, vocab, expert_size), expert) << w;
    }
    vocab.emplace(std::string(300, 'y'), 20);
    // A 300-byte upper-case word is still looked up by its lower form: index 20 gives expert 2.
    EXPECT_EQ(get_actual_expert(std::string(300, 'Y'), vocab, expert_size), 2);
}

}  // namespace
}  // namespace lexpak
