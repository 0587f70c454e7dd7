/*
 * Tests the vocabulary builder `load_and_partition_wordlist`, the flat `VocabIndex` map it fills,
 * and the `read_asset_file` reader it relies on. Each build goes through `build()`, which captures
 * what the builder prints to `std::cerr`, and `expect_well_formed` then checks the layout every
 * build shares. That layout is: phrases, then the common words the list contains in table order,
 * then affixes, then other list entries in list order, then padding up to `expert_count *
 * expert_size`. The built-in list is built once and shared by its suite, while file-based tests
 * write their input into a per-test temporary directory that `TearDown` deletes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "vocab.h"

namespace lexpak {
namespace {

namespace fs = std::filesystem;

// Entry count of the embedded list: ceil(63010 / 32) = 1970 per expert, so 32 * 1970 = 63040
// slots, with padding at 63010..63039.
constexpr int kBuiltinTotal = 63010;
constexpr int kBuiltinExpertSize = 1970;
constexpr int kPhraseCount = 37;
constexpr int kCommonWordCount = 40;
constexpr int kAffixCount = 20;
// 57 entries, the total when the list adds nothing: common words appear only when the list
// contains them, so only phrases and affixes are always present.
constexpr int kTableOnlyTotal = kPhraseCount + kAffixCount;

// Captures what the builder writes to std::cerr while it lives.
class CerrCapture {
public:
    // `captured_` is declared before `old_`, so it is already constructed when its buffer is
    // handed to `std::cerr` here.
    CerrCapture() : old_(std::cerr.rdbuf(captured_.rdbuf())) {}
    // The destructor body runs before members are destroyed, so `std::cerr` gets its old buffer
    // back before the captured stream goes away.
    ~CerrCapture() { std::cerr.rdbuf(old_); }
    // A copy would restore the old buffer twice and could leave `std::cerr` pointing at a
    // destroyed stream.
    CerrCapture(const CerrCapture&) = delete;
    CerrCapture& operator=(const CerrCapture&) = delete;
    std::string text() const { return captured_.str(); }

private:
    std::ostringstream captured_;
    std::streambuf* old_;
};

struct Build {
    VocabData vd;
    std::string messages;
};

// The capture lives for the whole load, and its text is read before it is destroyed at return.
Build build(const std::string& path) {
    CerrCapture capture;
    VocabData vd = load_and_partition_wordlist(path);
    return {std::move(vd), capture.text()};
}

// The two summary lines the builder prints after every successful build; the expert count of 32 is
// fixed in the text.
std::string counts_messages(int total, int expert_size) {
    return "Loaded " + std::to_string(total) + " unique tokens (including N-Grams).\n" +
           "Experts: 32 | Capacity/Exp: " + std::to_string(expert_size) + "\n";
}

// Checks every invariant a built record promises, whatever its source.
void expect_well_formed(const VocabData& vd, int total) {
    ASSERT_EQ(vd.expert_count, kExpertCount);
    // Ceiling division, for example total 57 gives (57 + 31) / 32 = 2, so 64 slots.
    ASSERT_EQ(vd.expert_size, (total + kExpertCount - 1) / kExpertCount);
    ASSERT_EQ(vd.vocab.size(), static_cast<size_t>(vd.expert_count) * vd.expert_size);
    std::set<std::string> distinct;
    // Only the first `total` slots hold real entries; only ASCII A-Z counts as uppercase, so high
    // bytes may remain.
    for (int g = 0; g < total; ++g) {
        const std::string_view entry = vd.vocab[g];
        ASSERT_FALSE(entry.empty()) << g;
        EXPECT_NE(entry.front(), ' ') << g;
        EXPECT_TRUE(entry.back() != ' ' && entry.back() != '\r' && entry.back() != '\n') << g;
        for (char c : entry) ASSERT_FALSE(c >= 'A' && c <= 'Z') << entry;
        EXPECT_TRUE(distinct.emplace(entry).second) << "duplicate " << entry;
    }
    for (size_t g = total; g < vd.vocab.size(); ++g) {
        // Padding names use the slot's global index, for example slot 57 is "padding57".
        EXPECT_EQ(vd.vocab[g], "padding" + std::to_string(g));
    }
    for (const auto& [key, index] : vd.vocab_to_idx) {
        ASSERT_GE(index, 0);
        ASSERT_LT(static_cast<size_t>(index), vd.vocab.size());
        EXPECT_EQ(vd.vocab[index], key);
    }
    // Every slot text, padding included, must be a key, so a list word spelled like a padding name
    // collapses onto one key.
    for (size_t g = 0; g < vd.vocab.size(); ++g) {
        ASSERT_EQ(vd.vocab_to_idx.count(vd.vocab[g]), 1u) << vd.vocab[g];
    }
}

// Returns -1 when the text is not a key.
int index_of(const VocabData& vd, const std::string& entry) {
    auto it = vd.vocab_to_idx.find(entry);
    return it == vd.vocab_to_idx.end() ? -1 : it->second;
}

TEST(VocabTables, SizesAndDisjointness) {
    EXPECT_EQ(COMMON_PHRASES.size(), static_cast<size_t>(kPhraseCount));
    EXPECT_EQ(COMMON_WORDS.size(), static_cast<size_t>(kCommonWordCount));
    EXPECT_EQ(COMMON_AFFIXES.size(), static_cast<size_t>(kAffixCount));
    std::set<std::string> all;
    // One set across all three tables, so an entry repeated between tables also fails.
    for (const auto* table : {&COMMON_PHRASES, &COMMON_WORDS, &COMMON_AFFIXES}) {
        for (const std::string& entry : *table) {
            EXPECT_TRUE(all.insert(entry).second) << "repeated " << entry;
        }
    }
    for (const std::string& phrase : COMMON_PHRASES) {
        // Each phrase holds exactly one space, so it is two words.
        EXPECT_EQ(std::count(phrase.begin(), phrase.end(), ' '), 1) << phrase;
    }
    // The three name pieces: two overlapping halves of one name, then a name.
    EXPECT_EQ(COMMON_PHRASES[17], "martin luther");
    EXPECT_EQ(COMMON_PHRASES[18], "luther king");
    EXPECT_EQ(COMMON_PHRASES[19], "abraham lincoln");
    EXPECT_EQ(COMMON_PHRASES[20], "new york");
    EXPECT_EQ(COMMON_PHRASES[21], "united states");
}

class BuiltinVocab : public ::testing::Test {
protected:
    // The embedded list has 63010 entries, so it is built once per suite and freed in
    // `TearDownTestSuite`; the empty path is reported as `''`.
    static void SetUpTestSuite() { built_ = new Build(build("")); }
    static void TearDownTestSuite() {
        delete built_;
        built_ = nullptr;
    }
    static const Build* built_;
};
const Build* BuiltinVocab::built_ = nullptr;

TEST_F(BuiltinVocab, LayoutAndMessages) {
    const VocabData& vd = built_->vd;
    EXPECT_EQ(built_->messages,
              "'' not found on disk. Loading embedded vocabulary chunks from binary...\n" +
                  counts_messages(kBuiltinTotal, kBuiltinExpertSize));
    EXPECT_EQ(vd.expert_size, kBuiltinExpertSize);
    ASSERT_EQ(vd.vocab.size(), 63040u);
    EXPECT_EQ(vd.vocab_to_idx.size(), 63040u);
    expect_well_formed(vd, kBuiltinTotal);

    for (int i = 0; i < kPhraseCount; ++i) EXPECT_EQ(vd.vocab[i], COMMON_PHRASES[i]);
    for (int i = 0; i < kCommonWordCount; ++i) {
        EXPECT_EQ(vd.vocab[kPhraseCount + i], COMMON_WORDS[i]);
    }
    for (int i = 0; i < kAffixCount; ++i) {
        EXPECT_EQ(vd.vocab[kPhraseCount + kCommonWordCount + i], COMMON_AFFIXES[i]);
    }
    // Phrases take 0..36, common words 37..76, affixes 77..96 ("re" is the last), and list entries
    // start at 97; "apennine" is the last real entry before padding.
    const std::vector<std::pair<std::string, int>> fixed = {
        {"of the", 0},  {"united states", 21}, {"the", 37}, {"ing", 77},
        {"ible", 84},   {"ers", 89},           {"re", 96},
        {"was", 97},    {"apennine", kBuiltinTotal - 1},
        {"padding63010", 63010}, {"padding63039", 63039},
    };
    for (const auto& [entry, index] : fixed) EXPECT_EQ(index_of(vd, entry), index) << entry;
}

TEST_F(BuiltinVocab, MissingFileFallsBackAndNamesThePath) {
    const std::string path = "/nonexistent/lexpak/words.txt";
    const Build missing = build(path);
    EXPECT_EQ(missing.messages, "'" + path +
                                    "' not found on disk. Loading embedded vocabulary "
                                    "chunks from binary...\n" +
                                    counts_messages(kBuiltinTotal, kBuiltinExpertSize));
    // The fallback yields the same vocabulary no matter which path was missing.
    EXPECT_EQ(missing.vd.vocab, built_->vd.vocab);
}

class VocabFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id plus the test name keeps concurrent test processes from sharing a
        // directory.
        dir_ = fs::temp_directory_path() /
               ("lexpak_vocab_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        // Binary mode keeps `\r\n` and NUL bytes exactly as written.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    fs::path dir_;
};

TEST_F(VocabFile, EmptyFileGivesPhrasesAndAffixesOnly) {
    const Build b = build(write("empty.txt", ""));
    // 57 entries give expert_size 2, and padding fills 57..63.
    EXPECT_EQ(b.messages, counts_messages(kTableOnlyTotal, 2));
    expect_well_formed(b.vd, kTableOnlyTotal);
    for (int i = 0; i < kPhraseCount; ++i) EXPECT_EQ(b.vd.vocab[i], COMMON_PHRASES[i]);
    for (int i = 0; i < kAffixCount; ++i) EXPECT_EQ(b.vd.vocab[kPhraseCount + i], COMMON_AFFIXES[i]);
    EXPECT_EQ(b.vd.vocab[57], "padding57");
    EXPECT_EQ(b.vd.vocab[63], "padding63");
    // With no common word in the list, affixes follow the phrases directly at index 37.
    for (const std::string& word : COMMON_WORDS) EXPECT_EQ(index_of(b.vd, word), -1) << word;
}

TEST_F(VocabFile, CleaningAndLowering) {
    struct Case {
        const char* name;
        std::string file;
        std::vector<std::string> entries;  // what the list contributes, in order; no table entries
    };
    // Cleaning trims only spaces, CR and LF from both ends, so tabs and inner spaces stay, and
    // lowering touches only ASCII letters; duplicates keep their first position.
    const std::vector<Case> cases = {
        {"blank_lines", "\n   \n\r\nzebra\n\n", {"zebra"}},
        {"crlf", "alpha\r\nbeta\r\n", {"alpha", "beta"}},
        {"several_cr", "alpha\r\r\n", {"alpha"}},
        {"no_final_lf", "alpha\nbeta", {"alpha", "beta"}},
        {"tabs_kept", "\talpha\t\nalpha\n", {"\talpha\t", "alpha"}},
        {"inner_spaces_kept", "  Ice  Cream \n", {"ice  cream"}},
        {"high_bytes_unchanged", "Na\xC3\xAFve\n\xC3\x89T\xC3\x89\n", {"na\xC3\xAFve", "\xC3\x89t\xC3\x89"}},
        {"other_bytes_kept", "x_1\ndon't\n\x01\n", {"x_1", "don't", "\x01"}},
        {"first_occurrence_wins", "beta\nalpha\nBeta\n", {"beta", "alpha"}},
        {"nul_byte", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Build b = build(write(std::string(c.name) + ".txt", c.file));
        // Each case adds its own entries after the 57 table entries.
        const int total = kTableOnlyTotal + static_cast<int>(c.entries.size());
        EXPECT_EQ(b.messages, counts_messages(total, (total + 31) / 32));
        expect_well_formed(b.vd, total);
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(b.vd.vocab[kTableOnlyTotal + i], c.entries[i]);
        }
    }
}

TEST_F(VocabFile, CaseAndSpaceVariantsAreOneCommonWord) {
    // All three lines clean to "the", a common word, stored once at index 37, which pushes the
    // first affix to 38.
    const Build b = build(write("the.txt", "The\nTHE\n the \n"));
    EXPECT_EQ(b.messages, counts_messages(kTableOnlyTotal + 1, 2));
    expect_well_formed(b.vd, kTableOnlyTotal + 1);
    EXPECT_EQ(b.vd.vocab[kPhraseCount], "the");
    EXPECT_EQ(b.vd.vocab[kPhraseCount + 1], COMMON_AFFIXES[0]);
}

TEST_F(VocabFile, CrLfMatchesLf) {
    const Build lf = build(write("lf.txt", "Zebra\nbe\nOx\nthe end\n"));
    const Build crlf = build(write("crlf.txt", "Zebra\r\nbe\r\nOx\r\nthe end\r\n"));
    // Line endings must not change order, indices or messages.
    EXPECT_EQ(lf.vd.vocab, crlf.vd.vocab);
    EXPECT_EQ(lf.vd.vocab_to_idx, crlf.vd.vocab_to_idx);
    EXPECT_EQ(lf.messages, crlf.messages);
}

TEST_F(VocabFile, PriorityBlockOrder) {
    // Common words take table order, not list order; list entries follow the
    // affixes in list order, and table entries in the list are not repeated.
    const Build b = build(write("order.txt", "zebra\nWhat\nING\nthe\nyak\nof the\n"));
    // Two common words (the, what) plus two plain list words (zebra, yak); "ING" and "of the"
    // clean to table entries and add nothing.
    const int total = kTableOnlyTotal + 2 + 2;
    expect_well_formed(b.vd, total);
    EXPECT_EQ(index_of(b.vd, "of the"), 0);
    EXPECT_EQ(index_of(b.vd, "the"), kPhraseCount);
    EXPECT_EQ(index_of(b.vd, "what"), kPhraseCount + 1);
    EXPECT_EQ(index_of(b.vd, "ing"), kPhraseCount + 2);
    EXPECT_EQ(index_of(b.vd, "zebra"), kPhraseCount + 2 + kAffixCount);
    EXPECT_EQ(index_of(b.vd, "yak"), kPhraseCount + 2 + kAffixCount + 1);
    // A word not in the file is absent.
    EXPECT_EQ(index_of(b.vd, "be"), -1);
}

TEST_F(VocabFile, UnitedStatesKeepsItsPriorityIndex) {
    // Every case and space variant cleans to phrase 21, so only zebra is new: 58 entries.
    const Build b = build(write("us.txt", "zebra\nUnited States\nunited states\n UNITED STATES\n"));
    const int total = kTableOnlyTotal + 1;
    EXPECT_EQ(b.messages, counts_messages(total, 2));
    expect_well_formed(b.vd, total);
    EXPECT_EQ(index_of(b.vd, "united states"), 21);
}

TEST_F(VocabFile, PaddingOnlyWhenNeeded) {
    // 57 table entries plus n list words.
    for (const auto& [extra, expert_size, padding] :
         std::vector<std::tuple<int, int, int>>{{7, 2, 0}, {8, 3, 31}, {39, 3, 0}}) {
        std::string file;
        for (int i = 0; i < extra; ++i) file += "word" + std::to_string(i) + "\n";
        const Build b = build(write("pad" + std::to_string(extra) + ".txt", file));
        const int total = kTableOnlyTotal + extra;
        SCOPED_TRACE(total);
        expect_well_formed(b.vd, total);
        EXPECT_EQ(b.vd.expert_size, expert_size);
        EXPECT_EQ(static_cast<int>(b.vd.vocab.size()) - total, padding);
    }
}

TEST_F(VocabFile, ListWordSpelledLikePaddingMapsToThePaddingSlot) {
    // 58 entries: padding fills 58..63, and "padding60" is also list entry 57.
    const Build b = build(write("padname.txt", "Padding60\n"));
    ASSERT_EQ(b.vd.vocab.size(), 64u);
    // The list entry sits at 57, and padding for 58 entries runs 58..63, so slot 60 repeats the
    // same text.
    EXPECT_EQ(b.vd.vocab[57], "padding60");
    EXPECT_EQ(b.vd.vocab[60], "padding60");
    // The map keeps the padding slot 60, not the earlier list slot.
    EXPECT_EQ(index_of(b.vd, "padding60"), 60);
    // Two of the 64 slots share one key, so the map has 63 keys.
    EXPECT_EQ(b.vd.vocab_to_idx.size(), 63u);
    // The decoder finds the index an entry's text maps to without a lookup.
    EXPECT_EQ(b.vd.aliases, (std::vector<std::pair<int, int>>{{57, 60}}));
    for (int g = 0; g < 64; ++g) {
        // For slot 57 this must give 60, the index the text maps to, not 57.
        EXPECT_EQ(b.vd.index_of_entry(g), index_of(b.vd, std::string(b.vd.vocab[g]))) << g;
    }
}

// The flat index behaves as the map it replaces: insertion keeps the first
// value, insert_or_assign the last, lookups by lowercased text find the
// lowercase keys without a copy, and every key is listed once.
TEST(FlatIndex, BehavesAsAMap) {
    VocabIndex index;
    EXPECT_TRUE(index.emplace("cat", 1).second);
    EXPECT_FALSE(index.emplace("cat", 2).second);
    EXPECT_EQ(index.at("cat"), 1);
    EXPECT_EQ(index.insert_or_assign("cat", 3), 1);
    EXPECT_EQ(index.insert_or_assign("dog house", 4), VocabIndex::kAbsent);
    // Enough keys to make the index grow past its starting size.
    for (int i = 0; i < 5000; ++i) index.emplace("w" + std::to_string(i), 10 + i);  // grows
    EXPECT_EQ(index.size(), 5002u);
    EXPECT_EQ(index.lookup("cat"), 3);
    EXPECT_EQ(index.lookup("Cat"), VocabIndex::kAbsent);
    const std::string text = "My Dog House and W4999";
    // Points into the mixed-case text without copying it ("Dog House", 9 bytes from offset 3) and
    // still finds the lowercase key.
    EXPECT_EQ(index.lookup_lower(text.data() + 3, 9, hash_lower("Dog House")), 4);
    // "W4999" was inserted as "w4999" with value 10 + 4999 = 5009.
    EXPECT_EQ(index.lookup_lower(text.data() + 17, 5, hash_lower("W4999")), 5009);
    EXPECT_EQ(index.lookup_lower(text.data(), 2, hash_lower("My")), VocabIndex::kAbsent);
    EXPECT_THROW(index.at("cow"), std::out_of_range);
    EXPECT_EQ(index.max_key_len(), 9u);
    // Distinct key lengths, longest first: "dog house" 9, w1000..w4999 5, w100..w999 4, cat and
    // w10..w99 3, w0..w9 2.
    EXPECT_EQ(index.key_lengths(), (std::vector<uint32_t>{9, 5, 4, 3, 2}));
    std::set<std::string> seen;
    for (const auto& [key, value] : index) {
        EXPECT_EQ(index.lookup(key), value);
        EXPECT_TRUE(seen.insert(std::string(key)).second);
    }
    EXPECT_EQ(seen.size(), index.size());
    // Built in a different insertion order, yet equal, so equality does not depend on order.
    VocabIndex same{{"dog house", 4}};
    for (const auto& [key, value] : index) same.insert_or_assign(key, value);
    EXPECT_EQ(same, index);
    same.insert_or_assign("cat", 9);
    EXPECT_FALSE(same == index);
}

TEST_F(VocabFile, WorkedExampleBuiltTwice) {
    // 5 list entries ("of the" is a phrase) + 20 affixes + 36 other phrases =
    // 61 entries: expert_size 2, padding at 61..63. Worked out by hand.
    std::vector<std::string> expected(COMMON_PHRASES);
    expected.push_back("the");
    expected.insert(expected.end(), COMMON_AFFIXES.begin(), COMMON_AFFIXES.end());
    // 61 real entries, so padding occupies 61..63.
    for (const char* rest : {"zebra", "yak", "ox", "padding61", "padding62", "padding63"}) {
        expected.push_back(rest);
    }
    ASSERT_EQ(expected.size(), 64u);
    const std::string path = write("same.txt", "Zebra\nyak\nthe\nof the\nox\n");
    // Building twice from one file must give identical results.
    for (int build_number = 0; build_number < 2; ++build_number) {
        const Build b = build(path);
        EXPECT_EQ(b.messages, counts_messages(61, 2));
        EXPECT_EQ(b.vd.expert_size, 2);
        EXPECT_EQ(b.vd.vocab, expected);
        ASSERT_EQ(b.vd.vocab_to_idx.size(), expected.size());
        for (size_t g = 0; g < expected.size(); ++g) EXPECT_EQ(index_of(b.vd, expected[g]), int(g));
    }
}

TEST_F(VocabFile, AssetReaderReadsOnlyRegularFiles) {
    using Status = AssetFile::Status;
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string loop = (dir_ / "loop").string();
    // A symlink that points to itself, so opening it fails with ELOOP.
    fs::create_symlink(loop, loop);
    const std::string huge = write("huge.txt", "x");
    // One byte over the 1000-byte limit passed below, so the reader refuses it as too large.
    fs::resize_file(huge, 1001);
    struct Case {
        std::string path;
        Status status;
        int error;
    };
    const std::vector<Case> cases = {
        {write("words.txt", "alpha\nbeta\n"), Status::kRead, 0},
        {write("empty.txt", ""), Status::kRead, 0},
        {(dir_ / "missing.txt").string(), Status::kCannotOpen, ENOENT},
        {"", Status::kCannotOpen, ENOENT},
        {loop, Status::kCannotOpen, ELOOP},
        {dir_.string(), Status::kNotRegular, 0},
        {fifo, Status::kNotRegular, 0},
        {"/dev/zero", Status::kNotRegular, 0},
        {"/proc/self/mem", Status::kCannotOpen, EIO},  // regular, but no byte can be read
        {huge, Status::kTooLarge, 0},
    };
    for (const Case& c : cases) {
        const AssetFile file = read_asset_file(c.path, 1000);
        EXPECT_EQ(file.status, c.status) << c.path;
        EXPECT_EQ(file.error, c.error) << c.path;
    }
    EXPECT_EQ(read_asset_file(cases[0].path, 1000).bytes, "alpha\nbeta\n");
    EXPECT_TRUE(read_asset_file(dir_.string(), 1000).directory);
    // A refused file still reports its size.
    EXPECT_EQ(read_asset_file(huge, 1000).size, 1001u);
}

TEST_F(VocabFile, PathsThatCannotBeReadFallBackToTheBuiltInList) {
    const std::string fifo = (dir_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Paths that exist but are not regular files take the same fallback as a missing file.
    for (const std::string& p : {dir_.string(), fifo, std::string("/dev/zero")}) {
        const Build b = build(p);
        EXPECT_EQ(b.messages, "'" + p + "' not found on disk. Loading embedded vocabulary chunks from binary...\n" +
                                  counts_messages(kBuiltinTotal, kBuiltinExpertSize));
        // Compared against the shared built-in vocabulary.
        EXPECT_EQ(b.vd.vocab, builtin_vocabulary()->vocab);
    }
}

TEST_F(VocabFile, OversizedFileRefusedBeforeReading) {
    const std::string huge = write("huge.txt", "x");
    fs::resize_file(huge, kMaxWordListBytes + 1);  // sparse: nothing to read really
    // Silences the builder's output for this test.
    CerrCapture quiet;
    try {
        load_and_partition_wordlist(huge);
        FAIL() << "an oversized word list was read";
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        // The message names both the path and the refused size.
        EXPECT_NE(what.find(huge), std::string::npos) << what;
        EXPECT_NE(what.find(std::to_string(kMaxWordListBytes + 1)), std::string::npos) << what;
    }
}

// The largest list the format can code has exactly 32 * kMaxExpertSize
// entries; one more must be refused, naming the file and the count.
TEST_F(VocabFile, SizeLimit) {
    // List words needed to fill all 32 * kMaxExpertSize slots after the 57 table entries.
    const int at_limit = kExpertCount * kMaxExpertSize - kTableOnlyTotal;
    std::string file;
    // Reserves about nine bytes per line.
    file.reserve(static_cast<size_t>(at_limit + 1) * 9);
    for (int i = 0; i < at_limit; ++i) file += "w" + std::to_string(i) + "\n";
    const std::string fits = write("fits.txt", file);
    {
        const Build b = build(fits);
        EXPECT_EQ(b.vd.expert_size, kMaxExpertSize);
        EXPECT_EQ(b.vd.vocab.size(), static_cast<size_t>(kExpertCount) * kMaxExpertSize);
        // The last slot is a list word, so a full table has no padding.
        EXPECT_EQ(b.vd.vocab.back(), "w" + std::to_string(at_limit - 1));
    }
    // No trailing newline: this still counts as one more entry, one past the limit.
    file += "one more";
    const std::string too_large = write("too_large.txt", file);
    CerrCapture quiet;
    try {
        load_and_partition_wordlist(too_large);
        FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(too_large), std::string::npos) << message;
        // The count in the message is the total including table entries, 32 * kMaxExpertSize + 1.
        EXPECT_NE(message.find(std::to_string(kExpertCount * kMaxExpertSize + 1)), std::string::npos)
            << message;
    }
}

}  // namespace
}  // namespace lexpak
