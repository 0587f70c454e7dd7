/*
 * Tests the expert router: predicting the next expert from a row of transition counts, counting a
 * transition and halving a row whose sum passes 128, the text form of the matrix and its tolerant
 * scanner, loading and saving state files, and training over a corpus. ExactRouter restates
 * prediction and counting in 64-bit arithmetic. Random runs compare a RouterCopy prepared from a
 * table against it at every step, and compare the matrix functions only until they throw
 * overflow_error. File tests run inside RouterFiles, which gives each test an empty folder and
 * removes it afterwards; Training builds on it so trained state lands there. StreamCapture swaps
 * the buffer of cerr or cout so exact warnings and progress lines can be compared.
 */
#include "router.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lexpak {
namespace {

namespace fs = std::filesystem;

// Number of experts every router call is asked for; load errors demand a matrix of exactly this
// side.
constexpr int kExperts = 32;
constexpr int32_t kMaxCount = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinCount = std::numeric_limits<int32_t>::min();

// A side x side matrix of ones, which is what training on an empty corpus saves; most tests change
// a few cells of it.
TransitionMatrix ones(int side = kExperts) {
    return TransitionMatrix(side, std::vector<int32_t>(side, 1));
}

// Redirects a standard stream into a string for the lifetime of the object.
class StreamCapture {
public:
    // old_ is declared after buffer_, so buffer_ is already constructed when its rdbuf is handed
    // to the stream; declaring the fields in another order would install a buffer that does not
    // yet exist.
    explicit StreamCapture(std::ostream& stream) : stream_(stream), old_(stream.rdbuf(buffer_.rdbuf())) {}
    // Restores the saved buffer, so captures nested on one stream must end in reverse order of
    // creation.
    ~StreamCapture() { stream_.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    std::ostream& stream_;
    std::ostringstream buffer_;
    std::streambuf* old_;
};

// Reads the whole file as raw bytes; if the file cannot be opened, the iterators meet at once and
// the result is an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when the caller reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// Each test gets a fresh folder, so leftovers of a failed save are visible.
class RouterFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep parallel runs and separate tests out of each other's
        // folders; remove_all first clears leftovers of an earlier run that crashed.
        dir_ = fs::temp_directory_path() /
               ("lexpak_router_test_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Counts the top-level entries of the folder only; tests use it to prove that a save left no
    // temporary file behind.
    size_t files_in_dir() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    fs::path dir_;
};

// Prediction takes the largest count in the previous expert's row and keeps the previous expert
// when it ties for the top; otherwise the lowest column wins. In twin_fives every row has 5 at
// columns 3 and 7, so row 7 stays at 7 and every other row picks 3. An empty row also keeps the
// previous expert.
TEST(Predict, PicksTheLargestCountAndPrefersStaying) {
    TransitionMatrix twin_fives = ones();
    for (auto& row : twin_fives) row[3] = row[7] = 5;
    const TransitionMatrix defaults = json_to_matrix(EMBEDDED_ROUTER_STATE);
    TransitionMatrix with_empty_row = ones();
    with_empty_row[4].clear();

    EXPECT_EQ(predict_next_expert(0, ones()), 0);
    EXPECT_EQ(predict_next_expert(17, ones()), 17);
    EXPECT_EQ(predict_next_expert(0, defaults), 0);
    // In the default matrix, row 1 holds 4 at column 0 and ones elsewhere, so 0 wins; row 31 holds
    // 4 at column 1, so 1 wins.
    EXPECT_EQ(predict_next_expert(1, defaults), 0);
    EXPECT_EQ(predict_next_expert(31, defaults), 1);
    for (int p = 0; p < kExperts; ++p) {
        EXPECT_EQ(predict_next_expert(p, twin_fives), p == 7 ? 7 : 3) << p;
    }
    EXPECT_EQ(predict_next_expert(4, with_empty_row), 4);
}

// A row of 32 ones sums to 32; 96 increments make the cell 97 and the sum 128, which is not above
// the limit. The next increment gives 98 and a sum of 129, so every entry is halved: 98 becomes 49
// and each 1 stays 1 because halved values are floored at 1.
TEST(Update, HalvesTheRowOnlyAboveTheLimit) {
    TransitionMatrix m = ones();
    for (int i = 0; i < 96; ++i) update_transition_matrix(5, 9, m);
    EXPECT_EQ(m[5][9], 97);  // sum exactly 128: kept
    update_transition_matrix(5, 9, m);
    EXPECT_EQ(m[5][9], 49);  // sum 129: halved
    for (int c = 0; c < kExperts; ++c) {
        if (c != 9) {
            EXPECT_EQ(m[5][c], 1) << c;
        }
    }
    for (int r = 0; r < kExperts; ++r) {
        if (r != 5) {
            EXPECT_EQ(m[r], ones()[r]) << r;
        }
    }
}

// Halving truncates toward zero and then raises anything below 1 to 1: 17 gives 8, 0 gives 1, -7
// gives -3 and then 1. The row sums to 25 + 23 ones + 100 = 148, and the update adds 1, so the sum
// of 149 triggers the halving and 101 becomes 50.
TEST(Update, HalvingRoundsDownAndKeepsCountsPositive) {
    TransitionMatrix m = ones();
    m[2] = std::vector<int32_t>(kExperts, 1);
    const std::vector<int32_t> before = {1, 2, 3, 4, 5, 17, 0, -7};
    const std::vector<int32_t> after = {1, 1, 1, 2, 2, 8, 1, 1};
    for (size_t c = 0; c < before.size(); ++c) m[2][c] = before[c];
    m[2][31] = 100;  // pushes the sum over the limit on the next update
    update_transition_matrix(2, 31, m);
    for (size_t c = 0; c < before.size(); ++c) EXPECT_EQ(m[2][c], after[c]) << c;
    EXPECT_EQ(m[2][31], 50);
}

// The rules of prediction and counting in plain 64-bit arithmetic, which no
// count a file may hold can outgrow within a test.
struct ExactRouter {
    // Counts held as 64-bit copies of the matrix rows, so 32-bit limits never bind here.
    std::vector<std::vector<int64_t>> rows;

    explicit ExactRouter(const TransitionMatrix& m) {
        for (const auto& r : m) rows.emplace_back(r.begin(), r.end());
    }
    // Uses the same tie rule as the router: the previous expert wins if it holds the maximum,
    // otherwise the first column that holds it.
    int predict(int prev) const {
        const auto& row = rows[prev];
        const int64_t top = *std::max_element(row.begin(), row.end());
        if (row[prev] == top) return prev;
        return int(std::find(row.begin(), row.end(), top) - row.begin());
    }
    // Increments first and then tests the sum, so the new count counts toward the limit;
    // truncating division maps every non-positive value to at most 0, which the floor raises to 1.
    void update(int prev, int next) {
        auto& row = rows[prev];
        ++row[next];
        if (std::accumulate(row.begin(), row.end(), int64_t{0}) > 128) {
            for (int64_t& v : row) v = std::max<int64_t>(1, v / 2);
        }
    }
};

// A count at the 32-bit limit is counted and its row halved exactly: 2^31 - 1
// becomes 2^31, then 2^30, one more than saturating at the limit would leave,
// so the tie with a neighbour of 2^31 - 2 (halved to 2^30 - 1) is won.
TEST(Update, CountsAtThe32BitLimitFollowExactArithmetic) {
    TransitionMatrix m = ones();
    m[0][3] = kMaxCount;
    m[0][1] = kMaxCount - 1;
    // Before the update, column 3 holds the unique maximum.
    EXPECT_EQ(predict_next_expert(0, m), 3);
    update_transition_matrix(0, 3, m);
    EXPECT_EQ(m[0][3], 1 << 30);
    EXPECT_EQ(m[0][1], (1 << 30) - 1);
    EXPECT_EQ(m[0][0], 1);
    EXPECT_EQ(predict_next_expert(0, m), 3);

    TransitionMatrix full = ones();
    full[0] = std::vector<int32_t>(kExperts, kMaxCount);
    // Column 0 reaches 2^31 in exact arithmetic and halves to 2^30, while every other entry halves
    // to 2^30 - 1, so column 0 is the unique maximum.
    update_transition_matrix(0, 0, full);
    EXPECT_EQ(full[0][0], 1 << 30);
    EXPECT_EQ(full[0][31], kMaxCount / 2);
    EXPECT_EQ(predict_next_expert(0, full), 0);

    // Negative counts can hold a row below the limit while a count passes 32
    // bits: the matrix functions refuse, the codec's 64-bit copy goes on.
    TransitionMatrix held = ones();
    // A row of 31 copies of -2^31 keeps the sum far below 128, so no halving rescues column 3 from
    // passing 2^31 - 1; the matrix function throws and leaves the cell unchanged.
    held[1] = std::vector<int32_t>(kExperts, kMinCount);
    held[1][3] = kMaxCount;
    EXPECT_THROW(update_transition_matrix(1, 3, held), std::overflow_error);
    EXPECT_EQ(held[1][3], kMaxCount);
    // The copy keeps counting in 64 bits: two updates take column 3 to 2^31 + 1 while the row sum
    // stays negative, so there is still no halving and 3 is predicted.
    const RouterTable held_table = prepare_router(held);
    RouterCopy copy(held_table);
    copy.update(1, 3);
    copy.update(1, 3);
    EXPECT_EQ(copy.predict(1), 3);
}

// Each round fills a 32 x 32 matrix; every fourth round draws only from the extremes, so negative,
// zero and limit values meet the halving rule. The others draw 1 to 9 and mostly exercise ordinary
// halving.
TEST(RouterCopy, AgreesWithExactArithmeticAndTheMatrixFunctions) {
    // Ordinary counts, a row near the halving limit, and extremes a file may hold.
    std::mt19937 rng(11);
    const int32_t extremes[] = {1, 2, 127, -5, 0, std::numeric_limits<int32_t>::max(),
                                std::numeric_limits<int32_t>::min()};
    for (int round = 0; round < 40; ++round) {
        TransitionMatrix m(32, std::vector<int32_t>(32, 1));
        for (auto& row : m) {
            for (int32_t& v : row) {
                v = round % 4 == 0 ? extremes[rng() % std::size(extremes)] : 1 + int32_t(rng() % 9);
            }
        }
        const RouterTable table = prepare_router(m);
        RouterCopy copy(table);
        ExactRouter exact(m);
        bool matrix_in_step = true;  // until a count leaves 32 bits
        int prev = 0;
        for (int step = 0; step < 3000; ++step) {
            ASSERT_EQ(copy.predict(prev), exact.predict(prev)) << round << " " << step;
            if (matrix_in_step) {
                ASSERT_EQ(predict_next_expert(prev, m), exact.predict(prev));
            }
            // About one step in three follows the prediction, so self and likely transitions climb
            // to the halving limit; the rest jump to a random expert.
            const int next = rng() % 3 == 0 ? exact.predict(prev) : int(rng() % 32);
            copy.update(prev, next);
            exact.update(prev, next);
            if (matrix_in_step) {
                // Once a 32-bit count would overflow, the matrix can no longer follow the exact
                // rows, so it is left out of every later comparison in this round.
                try {
                    update_transition_matrix(prev, next, m);
                } catch (const std::overflow_error&) {
                    matrix_in_step = false;
                }
            }
            prev = next;
        }
    }
}

// The compact form has no spaces, writes an empty matrix as [] and writes extremes in full.
TEST(StateText, CompactFormAndTolerantScanner) {
    EXPECT_EQ(matrix_to_json({{1, 2}, {3, -4}}), "[[1,2],[3,-4]]");
    EXPECT_EQ(matrix_to_json({}), "[]");
    EXPECT_EQ(matrix_to_json({{}}), "[[]]");
    EXPECT_EQ(matrix_to_json({{kMinCount, kMaxCount}}), "[[-2147483648,2147483647]]");

    // The cases fix the scanner's tolerance: spacing is ignored, a bare '-' is skipped, leading
    // zeros and -0 are read, a flat list becomes one row, and a number outside an inner list joins
    // the next row (7 in "[[1,2],7,[3]]"). An empty row is dropped, a letter splits a number
    // ("1e5" gives 1 and 5), and unclosed text yields an empty matrix.
    const std::vector<std::pair<std::string, TransitionMatrix>> cases = {
        {"[[1,2],[3,4]]", {{1, 2}, {3, 4}}},
        {"[[1, 2], [3, 4]]\n", {{1, 2}, {3, 4}}},
        {" [ [ 1,2 ] , [ 3,4 ] ] ", {{1, 2}, {3, 4}}},
        {"[[1,-,2]]", {{1, 2}}},
        {"[[-0,-12,007]]", {{0, -12, 7}}},
        {"[1,2,3]", {{1, 2, 3}}},
        {"[[[1]]]", {{1}}},
        {"[[1,[2,3]]]", {{2, 3}}},
        {"[[1,2],7,[3]]", {{1, 2}, {7, 3}}},
        {"[[],[1]]", {{1}}},
        {"{\"m\": [[1e5]]}", {{1, 5}}},
        {"[[1,2", {}},
        {"", {}},
        {"[]", {}},
        {"[[-]]-", {}},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(json_to_matrix(text), expected) << text;
    }
}

// -2^31 is the lowest value accepted. One past either end, or a 23-digit number, must raise
// out_of_range carrying the text "stoi" rather than wrapping or clamping.
TEST(StateText, NumbersOutsideThe32BitRangeFail) {
    EXPECT_EQ(json_to_matrix("[[-2147483648]]"), TransitionMatrix({{kMinCount}}));
    for (const char* text : {"[[2147483648]]", "[[-2147483649]]", "[[1,99999999999999999999999]]"}) {
        try {
            json_to_matrix(text);
            ADD_FAILURE() << "no error for " << text;
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "stoi");
        }
    }
}

// The default text must keep this exact size and these ends, so any edit to the embedded state
// shows up here first.
TEST(StateText, EmbeddedDefault) {
    ASSERT_EQ(EMBEDDED_ROUTER_STATE.size(), 3137u);
    EXPECT_TRUE(EMBEDDED_ROUTER_STATE.starts_with("[[16, 1, 9, 1, 3, 1, 1, 1"));
    EXPECT_TRUE(EMBEDDED_ROUTER_STATE.ends_with("1, 1]]"));

    TransitionMatrix expected = ones();
    // The 15 cells of the default that differ from one; every other cell is 1.
    const struct {
        int row, column, value;
    } others[] = {{0, 0, 16},  {0, 2, 9},   {0, 4, 3},   {0, 16, 4},  {0, 31, 3},
                  {1, 0, 4},   {2, 0, 8},   {2, 31, 3},  {4, 0, 4},   {15, 16, 2},
                  {16, 0, 2},  {16, 2, 2},  {16, 4, 2},  {16, 15, 2}, {31, 1, 4}};
    for (const auto& o : others) expected[o.row][o.column] = o.value;
    const TransitionMatrix scanned = json_to_matrix(EMBEDDED_ROUTER_STATE);
    EXPECT_EQ(scanned, expected);

    // Spaced form: the compact form with a space after every comma.
    std::string spaced;
    // Rebuilds the spaced form by inserting a space after each comma of the compact form, proving
    // the embedded text is the compact form with ", " separators.
    for (char c : matrix_to_json(expected)) {
        spaced += c;
        if (c == ',') spaced += ' ';
    }
    EXPECT_EQ(spaced, EMBEDDED_ROUTER_STATE);
}

// Both a path that does not exist and an empty path give the default matrix and exactly one
// warning line that quotes the path, with nothing between the quotes for the empty path.
TEST_F(RouterFiles, MissingFileLoadsTheDefaultWithAWarning) {
    const TransitionMatrix defaults = json_to_matrix(EMBEDDED_ROUTER_STATE);
    for (const std::string& missing : {path("absent.json"), std::string()}) {
        StreamCapture err(std::cerr);
        EXPECT_EQ(load_router(missing, kExperts), defaults);
        EXPECT_EQ(err.text(), "[WARN] Router state '" + missing +
                                  "' not found on disk. Loading embedded router state from memory.\n");
    }
}

// Counts at both 32-bit extremes survive a save and load; the saved bytes equal the compact text,
// and the load prints nothing.
TEST_F(RouterFiles, SaveThenLoadGivesTheSameMatrix) {
    TransitionMatrix m = ones();
    m[0][0] = kMinCount;
    m[31][30] = kMaxCount;
    m[7][3] = 42;
    const std::string file = path("state.json");
    save_router(m, file);
    EXPECT_EQ(read_file(file), matrix_to_json(m));
    StreamCapture err(std::cerr);
    EXPECT_EQ(load_router(file, kExperts), m);
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(files_in_dir(), 1u);  // no temporary left behind
}

// A wrong shape is reported as invalid_argument naming the file, the shape found and the required
// 32 x 32. Empty or unreadable text scans to 0 x 0, and a ragged matrix names row 0 and the row
// whose length differs.
TEST_F(RouterFiles, LoadRejectsMatricesOfTheWrongShape) {
    std::string ragged = matrix_to_json(ones());
    ragged.replace(ragged.rfind("1,1]"), 4, "1]");  // last row one entry short
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "a 0 x 0 matrix"},
        {"[]", "a 0 x 0 matrix"},
        {matrix_to_json(ones(3)), "a 3 x 3 matrix"},
        {matrix_to_json(TransitionMatrix(3, std::vector<int32_t>(kExperts, 1))), "a 3 x 32 matrix"},
        {matrix_to_json(ones(33)), "a 33 x 33 matrix"},
        {ragged, "rows of unequal length (row 0 has 32 entries, row 31 has 31)"},
    };
    const std::string file = path("bad.json");
    for (const auto& [text, shape] : cases) {
        write_file(file, text);
        try {
            load_router(file, kExperts);
            ADD_FAILURE() << "accepted " << shape;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Router state '" + file + "' holds " + shape + "; lexpak needs 32 x 32");
        }
    }
}

// Position 1 is the second '[' of the compact text, so replacing "[1" there makes the first cell
// 2^31. The load must let the scanner's out_of_range through rather than reporting a shape error.
// The second edit swaps those 11 characters for "[-2147483648", which loads as the minimum.
TEST_F(RouterFiles, LoadKeepsTheRangeErrorOfTheScanner) {
    const std::string file = path("range.json");
    std::string text = matrix_to_json(ones());
    text.replace(1, 2, "[2147483648");
    write_file(file, text);
    EXPECT_THROW(load_router(file, kExperts), std::out_of_range);

    text.replace(1, 11, "[-2147483648");
    write_file(file, text);
    EXPECT_EQ(load_router(file, kExperts)[0][0], kMinCount);
}

TEST_F(RouterFiles, PathsThatCannotBeReadFallBackToTheBuiltInState) {
    // A directory, a FIFO (which must not hang) and a device are never read.
    const std::string fifo = path("fifo");
    // A FIFO with no writer would block an open for reading, so loading from it checks that the
    // path is classified before any read is attempted.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& p : {dir_.string(), fifo, std::string("/dev/zero")}) {
        std::ostringstream err;
        std::streambuf* old = std::cerr.rdbuf(err.rdbuf());
        const TransitionMatrix m = load_router(p, kExperts);
        std::cerr.rdbuf(old);
        EXPECT_EQ(m, json_to_matrix(EMBEDDED_ROUTER_STATE)) << p;
        EXPECT_EQ(err.str(), "[WARN] Router state '" + p +
                                 "' not found on disk. Loading embedded router state from memory.\n");
    }
}

TEST_F(RouterFiles, OversizedFileRefusedBeforeReading) {
    const std::string file = path("huge.json");
    { std::ofstream(file) << "[[1]]"; }
    // The extension to one byte past the limit is sparse, so the refusal must come from the size
    // check; the message must name both the file and its size.
    fs::resize_file(file, kMaxRouterStateBytes + 1);  // sparse: nothing to read really
    try {
        load_router(file, kExperts);
        FAIL() << "an oversized router state was read";
    } catch (const std::invalid_argument& err) {
        const std::string what = err.what();
        EXPECT_NE(what.find(file), std::string::npos) << what;
        EXPECT_NE(what.find(std::to_string(kMaxRouterStateBytes + 1)), std::string::npos) << what;
    }
}

// A save into a folder that does not exist raises runtime_error with exactly this message.
TEST_F(RouterFiles, SaveIntoAMissingFolderFails) {
    const std::string file = path("no/such/folder/state.json");
    try {
        save_router(ones(), file);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write router state to: " + file);
    }
}

// A write that fails after the file opened (here: the file-size limit) must
// leave the previous state in place and no temporary behind.
TEST_F(RouterFiles, FailedWriteKeepsTheOldFile) {
    const std::string file = path("state.json");
    const TransitionMatrix old_state = ones();
    save_router(old_state, file);
    const std::string old_text = read_file(file);

    // Every entry at 2^31 - 1 makes the compact text thousands of bytes long, far beyond the
    // 64-byte write limit set below.
    TransitionMatrix big(kExperts, std::vector<int32_t>(kExperts, kMaxCount));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ turns a write past the size limit into a failed write instead of killing
    // the test process.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered, so the saved limits can be restored afterwards without extra
    // privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    try {
        save_router(big, file);
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    // Nothing may print while the limit is low.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    // The old file keeps its bytes and is the only entry left, so the failed save replaced nothing
    // and removed its temporary.
    EXPECT_EQ(message, "Cannot write router state to: " + file);
    EXPECT_EQ(read_file(file), old_text);
    EXPECT_EQ(files_in_dir(), 1u);
}

// The target is a non-empty directory, so the rename onto it fails after the temporary has been
// written. The save must throw, leave the directory and its child intact, and leave no temporary
// beside them.
TEST_F(RouterFiles, FailedRenameRemovesTheTemporary) {
    const std::string target = path("occupied");
    fs::create_directories(fs::path(target) / "child");
    EXPECT_THROW(save_router(ones(), target), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(fs::path(target) / "child"));
    EXPECT_EQ(files_in_dir(), 1u);
}

class Training : public RouterFiles {
protected:
    // Runs training, returning the matrix and what it printed.
    TransitionMatrix train(const std::string& corpus, std::string* printed = nullptr) {
        // Captures stdout only while training runs; the capture ends when this helper returns,
        // after the text has been copied out.
        StreamCapture out(std::cout);
        TransitionMatrix m =
            train_router_on_corpus(corpus, vocab_, kExperts, kExpertSize, path("trained.json"));
        if (printed) *printed = out.text();
        return m;
    }

    // Entries per expert: an entry's index divided by this gives its expert, so index 53 lies in
    // expert 5.
    static constexpr int kExpertSize = 10;
    // "cat" lies in expert 5, "the" in expert 0.
    const VocabIndex vocab_{{"cat", 5 * kExpertSize + 3}, {"the", 0}};
};

// Training on nothing saves a matrix of ones and prints the start line, the completion line with
// the path, and an empty line.
TEST_F(Training, EmptyCorpusSavesOnesAndPrintsBothLines) {
    std::string printed;
    EXPECT_EQ(train("", &printed), ones());
    EXPECT_EQ(printed, "--- ROUTER TRAINING PHASE STARTED ---\n"
                       "Training completed. Saved pre-trained matrix to '" +
                           path("trained.json") + "'.\n\n");
    EXPECT_EQ(read_file(path("trained.json")), matrix_to_json(ones()));
}

// Training starts from expert 0. "  Cat" counts one transition 0 to 5. Unknown words go to expert
// 31, so three "dog"s give 0 to 31 once and 31 to 31 twice. Mixed case also sends a word to 31.
TEST_F(Training, CountsConsecutiveExperts) {
    TransitionMatrix one_word = ones();
    one_word[0][5] = 2;
    EXPECT_EQ(train("  Cat\n"), one_word);

    TransitionMatrix unknown = ones();
    unknown[0][31] = 2;
    unknown[31][31] = 3;
    EXPECT_EQ(train("dog dog dog"), unknown);

    TransitionMatrix mixed = ones();
    mixed[0][31] = 2;   // "cAt" is mixed case: expert 31
    mixed[31][0] = 2;   // "THE"
    mixed[0][5] = 2;    // "cat"
    EXPECT_EQ(train("cAt THE cat"), mixed);
    EXPECT_EQ(read_file(path("trained.json")), matrix_to_json(mixed));
}

// 97 "cat"s give one 0-to-5 transition and 96 self transitions, so [5][5] is 97 and the row sums
// to 128. One more pushes the sum to 129 and halves the row: 98 becomes 49.
TEST_F(Training, SelfTransitionsClimbUntilTheRowIsHalved) {
    std::string corpus;
    for (int i = 0; i < 97; ++i) corpus += "cat ";
    EXPECT_EQ(train(corpus)[5][5], 97);
    const TransitionMatrix halved = train(corpus + "cat");
    EXPECT_EQ(halved[5][5], 49);
    EXPECT_EQ(halved[0][5], 2);
    for (int c = 0; c < kExperts; ++c) {
        if (c != 5) {
            EXPECT_EQ(halved[5][c], 1);
        }
    }
}

// An expert count other than 32 is refused before anything is written, so the folder stays empty.
// A missing output folder fails after training starts, so only the start line is printed.
TEST_F(Training, Failures) {
    EXPECT_THROW(train_router_on_corpus("cat", vocab_, 31, kExpertSize, path("x.json")),
                 std::invalid_argument);
    EXPECT_EQ(files_in_dir(), 0u);

    const std::string file = path("missing/trained.json");
    StreamCapture out(std::cout);
    try {
        train_router_on_corpus("cat", vocab_, kExperts, kExpertSize, file);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write router state to: " + file);
    }
    EXPECT_EQ(out.text(), "--- ROUTER TRAINING PHASE STARTED ---\n");
}

}  // namespace
}  // namespace lexpak
