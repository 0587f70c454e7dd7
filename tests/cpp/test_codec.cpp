#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ans.h"
#include "codec.h"
#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

namespace lexpak {
namespace {

using Bytes = std::vector<unsigned char>;

// A vocabulary small enough to reason about by hand: the priority tables plus
// a few words, 57 + 6 = 63 entries, expert_size 2.
const VocabData& small_vocab() {
    static const VocabData vd = [] {
        const std::string path = testing::TempDir() + "lexpak_codec_words.txt";
        std::ofstream(path) << "cat\nsat\nmat\n42\nhat\nx\n";
        VocabData built = load_and_partition_wordlist(path);
        std::remove(path.c_str());
        return built;
    }();
    return vd;
}

TransitionMatrix ones() { return TransitionMatrix(32, std::vector<int32_t>(32, 1)); }

Assets small_assets(const TransitionMatrix& m) {
    static const auto shared = std::make_shared<const VocabData>(small_vocab());
    return make_assets(shared, m);
}

Bytes pack(const std::string& text, const TransitionMatrix& m = ones()) {
    return compress_adaptive_moe(text, small_assets(m));
}

std::string unpack(const Bytes& packed, const TransitionMatrix& m = ones()) {
    return decompress_adaptive_moe(packed, small_assets(m));
}

// The writer's models with their starting frequencies, for composing expected
// streams symbol by symbol.
struct RefModels {
    AdaptiveModel tag{std::vector<int>{8, 1, 1, 1}};
    AdaptiveModel casing{std::vector<int>{8, 1, 1, 1}};
    AdaptiveModel expert{32};
    AdaptiveModel spacing{std::vector<int>{8, 2, 1}};
    AdaptiveModel chars{256};
    AdaptiveModel local_idx{
        std::vector<int>{1, 1, 2, 4, 8, 16, 32, 64, 128, 64, 32, 16, 8, 4, 2, 1}};
    AdaptiveModel dist{32};
    AdaptiveModel len{32};
    AdaptiveModel char_len{
        std::vector<int>{1, 2, 4, 8, 16, 32, 64, 32, 16, 8, 4, 2, 1, 1, 1, 1}};
};

Bytes framed(size_t tokens, const std::string& lead, const ANSStream& s) {
    Bytes out = encode_varint(tokens);
    const Bytes l = encode_varint(lead.size());
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), lead.begin(), lead.end());
    const Bytes payload = s.finalize();
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

int index_of(const std::string& w) { return small_vocab().vocab_to_idx.at(w); }

TEST(PackedStream, EmptyAndWhitespaceOnly) {
    EXPECT_TRUE(pack("").empty());
    EXPECT_EQ(unpack({}), "");
    EXPECT_EQ(pack("  "), (Bytes{0x00, 0x02, 0x20, 0x20, 0x01, 0x01}));
    EXPECT_EQ(unpack({0x00, 0x02, 0x20, 0x20, 0x01, 0x01}), "  ");
    EXPECT_EQ(unpack({0x00, 0x03, '\n', '\t', ' '}), "\n\t ");
}

// Composes the stream a writer must produce, symbol by symbol, keeping the
// router copy in step (expert_size is 2 in the small vocabulary).
struct Composer {
    RefModels m;
    ANSStream s;
    TransitionMatrix router = ones();
    int prev = 0;

    void advance(int expert) {
        update_transition_matrix(prev, expert, router);
        prev = expert;
    }
    void spacing(const std::string& sp) {
        if (sp == " ") {
            s.write_adaptive(m.spacing, 0);
        } else if (sp.empty()) {
            s.write_adaptive(m.spacing, 1);
        } else {
            s.write_adaptive(m.spacing, 2);
            write_number(s, static_cast<int>(sp.size()), m.char_len);
            for (unsigned char c : sp) s.write_adaptive(m.chars, c);
        }
    }
    // casing < 0: the word has no letters, so no casing symbol.
    void word(int global, int casing, const std::string& sp) {
        const int expert = global / 2;
        if (expert == predict_next_expert(prev, router)) {
            s.write_adaptive(m.tag, 0);
        } else {
            s.write_adaptive(m.tag, 1);
            s.write_adaptive(m.expert, expert);
        }
        write_number(s, global % 2, m.local_idx);
        if (casing >= 0) s.write_adaptive(m.casing, casing);
        advance(expert);
        spacing(sp);
    }
    void literal(const std::string& w, const std::string& sp) {
        s.write_adaptive(m.tag, 2);
        write_number(s, static_cast<int>(w.size()), m.char_len);
        for (unsigned char c : w) s.write_adaptive(m.chars, c);
        advance(31);
        spacing(sp);
    }
};

TEST(PackedStream, TokenKindsMatchHandComposedStreams) {
    ASSERT_EQ(small_vocab().expert_size, 2);
    // "Cat  sat;" -> (Cat, "  "), (sat, ""), (;, "").
    Composer c;
    c.word(index_of("cat"), 1, "  ");
    c.word(index_of("sat"), 0, "");
    c.literal(";", "");

    const Bytes expected = framed(3, "", c.s);
    EXPECT_EQ(pack("Cat  sat;"), expected);
    EXPECT_EQ(unpack(expected), "Cat  sat;");
}

TEST(PackedStream, BackReferenceAndNumbersWithoutCasing) {
    // (42, " "), (mat, " "), (42, " "), (mat, "") : position 2 repeats
    // position 0 for one token only, since the spacings of mat differ.
    const int n42 = index_of("42");
    const int mat = index_of("mat");
    Composer c;
    c.word(n42, -1, " ");
    c.word(mat, 0, " ");
    c.s.write_adaptive(c.m.tag, 3);
    write_number(c.s, 2, c.m.dist);
    write_number(c.s, 1, c.m.len);
    c.advance(n42 / 2);
    c.word(mat, 0, "");

    const Bytes expected = framed(4, "", c.s);
    EXPECT_EQ(pack("42 mat 42 mat"), expected);
    EXPECT_EQ(unpack(expected), "42 mat 42 mat");
}

TEST(PackedStream, BuiltinMatrixStreamComposedByHandAndMatrixUntouched) {
    // (Cat, " "), (sat, ""), (., " "), (to the, " "), (Cat, " "), (sat, ""),
    // (., ""): after the full stop (expert 31) the built-in matrix predicts
    // expert 1, where "to the" lies; position 4 repeats two tokens, and the
    // last full stop has another spacing than the first, so it is a literal.
    const TransitionMatrix m = load_router("", 32);
    const TransitionMatrix before = m;
    ASSERT_EQ(index_of("to the") / 2, 1);
    ASSERT_EQ(predict_next_expert(31, m), 1);
    Composer c;
    c.router = m;
    c.word(index_of("cat"), 1, " ");
    c.word(index_of("sat"), 0, "");
    c.literal(".", " ");
    c.word(index_of("to the"), 0, " ");
    c.s.write_adaptive(c.m.tag, 3);
    write_number(c.s, 4, c.m.dist);
    write_number(c.s, 2, c.m.len);
    c.advance(index_of("cat") / 2);
    c.advance(index_of("sat") / 2);
    c.literal(".", "");

    const std::string text = "Cat sat. to the Cat sat.";
    const Bytes expected = framed(7, "", c.s);
    EXPECT_EQ(pack(text, m), expected);
    EXPECT_EQ(m, before);
    EXPECT_EQ(unpack(expected, m), text);
    // A matrix of ones predicts otherwise, so the stream differs.
    EXPECT_NE(pack(text), expected);
}

TEST(PackedStream, RoundTripsRandomByteStrings) {
    std::mt19937 rng(7);
    const std::string pieces[] = {"cat", "Cat", "CAT", "cAt", " ", "  ", "\r\n", "x", "42",
                                  ".", "\xC3\xA9", std::string(1, '\0'), "of the", "The"};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int parts = static_cast<int>(rng() % 40);
        for (int k = 0; k < parts; ++k) {
            if (rng() % 5 == 0) {
                text.push_back(static_cast<char>(rng() % 256));
            } else {
                text += pieces[rng() % std::size(pieces)];
            }
        }
        ASSERT_EQ(unpack(pack(text)), text) << "round " << round;
    }
}

TEST(PackedStream, RunsLongerThanOneTokenCarries) {
    const std::string cases[] = {
        std::string(kMaxRunBytes + 1, 'q'),
        std::string(3 * kMaxRunBytes + 5, '-'),
        "a" + std::string(2 * kMaxRunBytes + 1, ' ') + "b",
        std::string(kMaxRunBytes + 9, ' '),
        std::string(kMaxRunBytes, 'z') + std::string(kMaxRunBytes, '\n'),
    };
    for (const std::string& text : cases) {
        EXPECT_EQ(unpack(pack(text)), text) << text.size();
    }
}

// Streams built symbol by symbol that no writer would make.
using Hostile = Composer;

TEST(Decompressor, RejectsStreamsThatReadOutsideTheirData) {
    {
        Hostile h;  // back-reference with nothing decoded yet
        h.s.write_adaptive(h.m.tag, 3);
        write_number(h.s, 1, h.m.dist);
        write_number(h.s, 1, h.m.len);
        EXPECT_THROW(unpack(framed(1, "", h.s)), std::invalid_argument);
    }
    {
        Hostile h;  // distance 0
        h.literal("a", "");
        h.s.write_adaptive(h.m.tag, 3);
        write_number(h.s, 0, h.m.dist);
        write_number(h.s, 1, h.m.len);
        EXPECT_THROW(unpack(framed(2, "", h.s)), std::invalid_argument);
    }
    {
        Hostile h;  // a back-reference past the announced token count
        h.literal("a", "");
        h.s.write_adaptive(h.m.tag, 3);
        write_number(h.s, 1, h.m.dist);
        write_number(h.s, 1000000, h.m.len);
        EXPECT_THROW(unpack(framed(5, "", h.s)), std::invalid_argument);
    }
    {
        Hostile h;  // one past the last of the 64 slots (padding included)
        h.s.write_adaptive(h.m.tag, 1);
        h.s.write_adaptive(h.m.expert, 31);
        write_number(h.s, 2, h.m.local_idx);
        EXPECT_THROW(unpack(framed(1, "", h.s)), std::invalid_argument);
    }
    {
        Hostile h;  // a local index beyond its expert
        h.s.write_adaptive(h.m.tag, 1);
        h.s.write_adaptive(h.m.expert, 3);
        write_number(h.s, 5, h.m.local_idx);
        EXPECT_THROW(unpack(framed(1, "", h.s)), std::invalid_argument);
    }
}

TEST(Decompressor, BackReferencesRepeatTheirOwnOutputAndMayBeEmpty) {
    Hostile h;
    h.literal("ab", " ");
    h.s.write_adaptive(h.m.tag, 3);  // length 0: appends nothing
    write_number(h.s, 1, h.m.dist);
    write_number(h.s, 0, h.m.len);
    h.s.write_adaptive(h.m.tag, 3);  // length 3 > distance 1
    write_number(h.s, 1, h.m.dist);
    write_number(h.s, 3, h.m.len);
    EXPECT_EQ(unpack(framed(4, "", h.s)), "ab ab ab ab ");
}

// A token that carries no byte at all (an empty literal with an empty
// spacing) is refused: no writer makes one, and nothing else would bound how
// many tokens a few bytes of stream may ask for. An empty word with some
// spacing is a token like any other (writers make them for long spacings).
TEST(Decompressor, TokensWithoutBytesAreRefused) {
    auto empty_literal = [](Hostile& h) {
        h.s.write_adaptive(h.m.tag, 2);
        write_number(h.s, 0, h.m.char_len);
    };
    struct Case {
        std::string name;
        std::function<void(Hostile&)> write;
        std::optional<std::string> text;  // none: refused
    };
    const std::vector<Case> cases = {
        {"empty word, empty spacing", [&](Hostile& h) { empty_literal(h); h.spacing(""); }, std::nullopt},
        {"empty word, spelled empty spacing",
         [&](Hostile& h) {
             empty_literal(h);
             h.s.write_adaptive(h.m.spacing, 2);
             write_number(h.s, 0, h.m.char_len);
         },
         std::nullopt},
        {"empty word after a real token", [&](Hostile& h) { h.literal("a", ""); empty_literal(h); h.spacing(""); },
         std::nullopt},
        {"empty word, one space", [&](Hostile& h) { empty_literal(h); h.spacing(" "); }, " "},
        {"empty word, spelled spacing", [&](Hostile& h) { empty_literal(h); h.spacing("\t\t"); }, "\t\t"},
    };
    for (const Case& c : cases) {
        Hostile h;
        c.write(h);
        h.literal("z", "");
        const Bytes stream = framed(c.name == "empty word after a real token" ? 3 : 2, "", h.s);
        if (c.text) {
            EXPECT_EQ(unpack(stream), *c.text + "z") << c.name;
            continue;
        }
        try {
            unpack(stream);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const MalformedStream& e) {
            EXPECT_NE(std::string(e.what()).find("neither a word nor a spacing"), std::string::npos) << e.what();
        }
    }
}

// Back-references to tokens further back than the reader keeps offsets of
// outright (2^17 tokens), into blocks of short tokens (found by counting
// start bits) and blocks spread over long ones (offsets kept), must copy
// exactly what was decoded there.
TEST(Decompressor, BackReferencesReachTokensFarBack) {
    Hostile h;
    std::vector<std::string> tokens;  // word + spacing of every token
    std::mt19937 rng(17);
    auto literal = [&](const std::string& w, const std::string& sp) {
        h.literal(w, sp);
        tokens.push_back(w + sp);
    };
    const std::string shorts[] = {"q", "zz", ";", "x", "--", "\xC3\xA9"};
    constexpr size_t kTokens = 150000;
    while (tokens.size() < kTokens) {
        if (tokens.size() % 3000 == 1500) {
            literal(std::string(5000 + rng() % 5000, 'L'), " ");
        } else {
            literal(shorts[rng() % std::size(shorts)], rng() % 2 ? " " : "");
        }
    }
    size_t announced = tokens.size();
    const std::vector<std::pair<uint32_t, uint32_t>> refs = {
        {static_cast<uint32_t>(kTokens), 3},          // from the very first token
        {static_cast<uint32_t>(kTokens - 1400), 250},  // across a long token's block
        {140000, 64},  {131073, 2}, {131072, 1}, {99999, 130}, {5, 12},  // overlapping: repeats
    };
    for (const auto& [dist, length] : refs) {
        h.s.write_adaptive(h.m.tag, 3);
        write_number(h.s, static_cast<int>(dist), h.m.dist);
        write_number(h.s, static_cast<int>(length), h.m.len);
        for (uint32_t k = 0; k < length; ++k) {
            tokens.push_back(tokens[tokens.size() - dist]);
            const std::string& t = tokens.back();
            const size_t word_length = t.find_first_of(" ") == std::string::npos ? t.size() : t.find_first_of(" ");
            h.advance(get_actual_expert(t.substr(0, word_length), small_vocab().vocab_to_idx, 2));
        }
        announced += length;
    }
    std::string expected;
    for (const std::string& t : tokens) expected += t;
    ASSERT_EQ(announced, tokens.size());
    EXPECT_EQ(unpack(framed(announced, "", h.s)), expected);
}

// The bound on the output stops a repeating back-reference before it copies
// anything, however many tokens it asks for; a bound the text just fits is
// enough.
TEST(Decompressor, OutputBoundStopsRepeatsEarly) {
    Hostile h;
    h.literal("ab", " ");
    h.s.write_adaptive(h.m.tag, 3);
    write_number(h.s, 1, h.m.dist);
    write_number(h.s, 10, h.m.len);
    const Bytes stream = framed(11, "", h.s);
    std::string text;
    for (int i = 0; i < 11; ++i) text += "ab ";
    EXPECT_EQ(decompress_adaptive_moe(stream, small_assets(ones()), text.size()), text);
    EXPECT_THROW(decompress_adaptive_moe(stream, small_assets(ones()), text.size() - 1), OutputLimitExceeded);

    Hostile huge;
    huge.literal(std::string(30000, 'w'), std::string(30000, ' '));
    huge.s.write_adaptive(huge.m.tag, 3);
    write_number(huge.s, 1, huge.m.dist);
    write_number(huge.s, (1 << 30), huge.m.len);
    const Bytes bomb = framed((uint64_t{1} << 30) + 1, "", huge.s);
    EXPECT_THROW(decompress_adaptive_moe(bomb, small_assets(ones()), 1 << 20), OutputLimitExceeded);
}

TEST(Decompressor, HeaderErrorsAreLengthErrors) {
    EXPECT_THROW(unpack({0x00, 0x05, ' '}), std::length_error);
    EXPECT_THROW(unpack({0x80}), std::length_error);
    EXPECT_THROW(unpack({0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x01, 0x01}), std::length_error);
}


// ---------------------------------------------------------------------------
// Hand-made streams over the built-in assets, recorded.
//
// A writer never makes most of these streams (literals that are vocabulary
// words, tag 1 for the predicted expert, copies of mixed-case literals,
// overlapping and empty back-references, odd spacings), yet every reader must
// turn each into the same text or refuse it. tests/data/handmade_streams.txt
// records, per stream, a digest of its bytes and of what the decoder made of
// it; a change in either is a change to stored data. Set
// LEXPAK_RECORD_HANDMADE=1 to write the file instead (only for an intended
// format change).

// FNV-1a, 64 bits: enough to notice any change, and written out here so the
// record does not depend on a library.
uint64_t fnv1a(const void* data, size_t size) {
    uint64_t h = 0xcbf29ce484222325ULL;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
    return h;
}


// Writes random tokens from the grammar with the built-in vocabulary,
// keeping models and router in step with what a reader will replay.
class HandMade {
public:
    explicit HandMade(uint32_t seed) : rng_(seed), router_(builtin_assets().matrix) {}
    const VocabData& vd() const { return *builtin_assets().vocab; }

    struct Made {
        Bytes stream;
        std::optional<std::string> text;  // what the stream reads as; none if refused
    };

    Made make() {
        const size_t wanted = 1 + pick(24);
        while (words_.size() < wanted) step();
        std::string lead;
        for (uint32_t k = pick(4); k > 0; --k) lead += " \t\n\r"[pick(4)];
        // Mostly the exact count; sometimes fewer, which ends the text early
        // or cuts a back-reference short (then the stream is refused).
        size_t announced = words_.size();
        if (pick(8) == 0) announced -= std::min<size_t>(announced, 1 + pick(3));
        Made made{framed(announced, lead, s_), std::nullopt};
        if (std::find(group_ends_.begin(), group_ends_.end(), announced) != group_ends_.end() ||
            announced == 0) {
            std::string text = lead;
            for (size_t k = 0; k < announced; ++k) text += words_[k] + spacings_[k];
            made.text = text;
        }
        return made;
    }

private:
    uint32_t pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }

    void advance(int expert) {
        update_transition_matrix(prev_, expert, router_);
        prev_ = expert;
    }

    void spacing() {
        static const std::string kSpacings[] = {" ", "", "  ", "\n", "\r\n", "\t \t", " \x0b\x0c"};
        const std::string& sp = kSpacings[pick(std::size(kSpacings))];
        spacings_.push_back(sp);
        if (sp == " ") {
            s_.write_adaptive(m_.spacing, 0);
        } else if (sp.empty()) {
            s_.write_adaptive(m_.spacing, 1);
        } else {
            s_.write_adaptive(m_.spacing, 2);
            write_number(s_, static_cast<int>(sp.size()), m_.char_len);
            for (unsigned char c : sp) s_.write_adaptive(m_.chars, c);
        }
    }

    int global_index() {
        const auto size = static_cast<uint32_t>(vd().vocab.size());
        // Favour the frequent words; reach the phrases, affixes and padding too.
        switch (pick(4)) {
            case 0: return static_cast<int>(pick(120));
            case 1: return static_cast<int>(pick(3000));
            case 2: return static_cast<int>(size - 1 - pick(40));
            default: return static_cast<int>(pick(size));
        }
    }

    void vocabulary_word() {
        const int g = global_index();
        const int expert = g / vd().expert_size;
        // Tag 1 naming the predicted expert decodes like tag 0.
        if (expert == predict_next_expert(prev_, router_) && pick(4) != 0) {
            s_.write_adaptive(m_.tag, 0);
        } else {
            s_.write_adaptive(m_.tag, 1);
            s_.write_adaptive(m_.expert, expert);
        }
        write_number(s_, g % vd().expert_size, m_.local_idx);
        std::string word(vd().vocab[static_cast<size_t>(g)]);
        if (has_letter(word)) {
            const int casing = static_cast<int>(pick(4));
            s_.write_adaptive(m_.casing, casing);
            if (casing == 1) word = capitalize(word);
            if (casing == 2) word = to_upper(word);
            if (casing == 3) word = to_title(word);
        }
        advance(expert);
        spacing();
        words_.push_back(word);
    }

    void literal() {
        static const std::string kOdd[] = {"McDonald", "iPhone", "x", "42", ";", "\xC3\xA9t\xC3\xA9",
                                           std::string(1, '\0'), "THE", "The", "Of The"};
        std::string w;
        switch (pick(3)) {
            case 0: w = std::string(vd().vocab[static_cast<size_t>(global_index())]); break;  // a vocabulary word
            case 1: w = kOdd[pick(std::size(kOdd))]; break;
            default:
                for (uint32_t k = 1 + pick(6); k > 0; --k) w += static_cast<char>(pick(256));
        }
        s_.write_adaptive(m_.tag, 2);
        write_number(s_, static_cast<int>(w.size()), m_.char_len);
        for (unsigned char c : w) s_.write_adaptive(m_.chars, c);
        advance(kLiteralExpert);
        spacing();
        words_.push_back(w);
    }

    void back_reference() {
        const auto dist = 1 + pick(static_cast<uint32_t>(words_.size()));
        // Empty, within the source run, or longer than the distance (a repeat).
        const uint32_t length = pick(10) == 0 ? 0 : 1 + pick(dist + 3);
        s_.write_adaptive(m_.tag, 3);
        write_number(s_, static_cast<int>(dist), m_.dist);
        write_number(s_, static_cast<int>(length), m_.len);
        // The reader counts every copied word by its own expert.
        for (uint32_t k = 0; k < length; ++k) {
            words_.push_back(words_[words_.size() - dist]);
            spacings_.push_back(spacings_[spacings_.size() - dist]);
            advance(get_actual_expert(words_.back(), vd().vocab_to_idx, vd().expert_size));
        }
    }

    void step() {
        const uint32_t kind = words_.empty() ? pick(2) : pick(5);
        if (kind == 1) {
            literal();
        } else if (kind < 3) {
            vocabulary_word();
        } else {
            back_reference();
        }
        group_ends_.push_back(words_.size());
    }

    std::mt19937 rng_;
    RefModels m_;
    ANSStream s_;
    TransitionMatrix router_;
    int prev_ = 0;
    std::vector<std::string> words_;     // decoded tokens so far
    std::vector<std::string> spacings_;
    std::vector<size_t> group_ends_;     // token counts at which a tag's tokens end
};

std::string hex64(uint64_t v) {
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string unpack_builtin(const Bytes& stream) {
    return decompress_adaptive_moe(stream, builtin_assets());
}

// "<stream digest> <text digest> <text length>", or "<stream digest> refused".
std::string describe_decoding(const Bytes& stream) {
    std::string line = hex64(fnv1a(stream.data(), stream.size())) + " ";
    try {
        const std::string text = unpack_builtin(stream);
        return line + hex64(fnv1a(text.data(), text.size())) + " " + std::to_string(text.size());
    } catch (const std::invalid_argument&) {
        return line + "refused";
    } catch (const std::length_error&) {
        return line + "refused";
    }
}

constexpr uint32_t kHandMadeStreams = 400;

TEST(Decompressor, HandMadeStreamsDecodeAsRecorded) {
    const std::string path = std::string(LEXPAK_SOURCE_DIR) + "/tests/data/handmade_streams.txt";
    std::vector<std::string> lines;
    for (uint32_t seed = 1; seed <= kHandMadeStreams; ++seed) {
        const HandMade::Made made = HandMade(seed).make();
        lines.push_back(describe_decoding(made.stream));
        // The generator reads the format on its own; the decoder must agree.
        if (made.text) {
            EXPECT_EQ(unpack_builtin(made.stream), *made.text) << "stream " << seed;
        } else {
            EXPECT_THROW(unpack_builtin(made.stream), std::invalid_argument) << "stream " << seed;
        }
    }
    if (std::getenv("LEXPAK_RECORD_HANDMADE") != nullptr) {
        std::ofstream out(path);
        for (const std::string& line : lines) out << line << "\n";
        GTEST_SKIP() << "recorded " << path;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << path << " is missing";
    std::string recorded;
    size_t refused = 0;
    for (uint32_t seed = 1; seed <= kHandMadeStreams; ++seed) {
        ASSERT_TRUE(std::getline(in, recorded)) << "the record ends before stream " << seed;
        EXPECT_EQ(lines[seed - 1], recorded) << "stream " << seed;
        refused += recorded.ends_with("refused");
    }
    // Most streams decode: the record is about texts, not about refusals.
    EXPECT_LT(refused, kHandMadeStreams / 4);
}

}  // namespace
}  // namespace lexpak
