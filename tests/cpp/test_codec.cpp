#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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

Bytes pack(const std::string& text, const TransitionMatrix& m = ones()) {
    const VocabData& vd = small_vocab();
    return compress_adaptive_moe(text, vd.vocab_to_idx, m, vd.expert_count, vd.expert_size);
}

std::string unpack(const Bytes& packed, const TransitionMatrix& m = ones()) {
    const VocabData& vd = small_vocab();
    return decompress_adaptive_moe(packed, vd.vocab, vd.vocab_to_idx, m, vd.expert_count,
                                   vd.expert_size);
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

TEST(PackedStream, DeterministicAndMatrixUntouched) {
    const TransitionMatrix m = load_router("", 32);
    const TransitionMatrix before = m;
    const std::string text = "The cat sat on the mat. The cat sat on the hat!\n";
    EXPECT_EQ(pack(text, m), pack(text, m));
    EXPECT_EQ(m, before);
    EXPECT_EQ(unpack(pack(text, m), m), text);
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

TEST(Decompressor, HeaderErrorsAreLengthErrors) {
    EXPECT_THROW(unpack({0x00, 0x05, ' '}), std::length_error);
    EXPECT_THROW(unpack({0x80}), std::length_error);
    EXPECT_THROW(unpack({0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x01, 0x01}), std::length_error);
}

}  // namespace
}  // namespace lexpak
