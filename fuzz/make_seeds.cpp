// Writes starting inputs for every fuzz target into <out>/<target>/: texts
// and their packed streams from the shared English corpus when it is present
// (a few built-in sentences otherwise), router states, and coder inputs.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ans.h"
#include "ans_input.h"
#include "codec.h"
#include "fuzz_engine.h"
#include "router.h"

namespace {

namespace fs = std::filesystem;

// Paragraphs longer than this are cut to this many bytes before they become seeds.
constexpr size_t kMaxSeedBytes = 3000;
// At most this many paragraphs are taken from each corpus file, and paragraphs too short to keep
// do not count toward it.
constexpr size_t kParagraphsPerFile = 40;
// Each round yields two seeds, one that writes then reads and one that reads a real payload, so
// this many rounds give twice as many coder seeds.
constexpr int kCoderSeeds = 24;

// These are looked up under the shared corpus directory, and any that cannot be opened is skipped.
const char* const kCorpusFiles[] = {"alice29.txt", "asyoulik.txt", "lcet10.txt", "plrabn12.txt"};

// Used only when no corpus file gave a single paragraph.
const char* const kFallbackTexts[] = {
    "Hello, world!\n",
    "  The cat sat on the mat. The cat sat on the mat.",
    "It was the best of times, it was the worst of times.\r\n\r\nOf the people, by the people.",
    "McDonald's NASA x_1+y2 3.14 --> ok... na\xC3\xAFve caf\xC3\xA9 \t\n",
    "one of the in the end rainbowxq HELLO Hello hello\v\f",
};

// Opened in binary mode so the bytes land unchanged; an existing file of that name is replaced.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Paragraphs (runs of lines between blank lines) of the corpus files present.
std::vector<std::string> corpus_paragraphs() {
    std::vector<std::string> out;
    const fs::path dir = fs::path(LEXPAK_SOURCE_DIR) / ".." / "shared" / "corpus";
    for (const char* name : kCorpusFiles) {
        std::ifstream in(dir / name, std::ios::binary);
        if (!in) continue;
        std::ostringstream whole;
        whole << in.rdbuf();
        const std::string text = whole.str();
        size_t taken = 0;
        size_t pos = 0;
        while (pos < text.size() && taken < kParagraphsPerFile) {
            // A paragraph ends at the earlier of an LF-LF or LF-CR-LF break, and end + 1 keeps the
            // first newline in it: for "ab\n\ncd" the first paragraph is "ab\n" and the next is
            // "cd".
            size_t end = text.find("\n\r\n", pos);
            const size_t end_lf = text.find("\n\n", pos);
            if (end == std::string::npos || (end_lf != std::string::npos && end_lf < end)) end = end_lf;
            end = end == std::string::npos ? text.size() : end + 1;
            std::string para = text.substr(pos, end - pos);
            if (para.size() > kMaxSeedBytes) para.resize(kMaxSeedBytes);
            // Paragraphs of two bytes or fewer are dropped.
            if (para.size() > 2) {
                out.push_back(std::move(para));
                ++taken;
            }
            // The whole run of CR and LF after the break is skipped, so the next paragraph starts
            // at text.
            pos = end;
            while (pos < text.size() && (text[pos] == '\r' || text[pos] == '\n')) ++pos;
        }
    }
    if (out.empty()) {
        std::cerr << "shared corpus not found under " << dir << "; using built-in sentences\n";
        for (const char* t : kFallbackTexts) out.emplace_back(t);
    }
    return out;
}

std::string as_string(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Inputs for the coder target (layout in ans_input.h): odd first byte writes
// then reads, even first byte reads a payload written here with the same
// models.
std::vector<std::string> coder_seeds() {
    // A fixed seed makes every run write the same coder seeds.
    std::mt19937 rng(20240611);
    std::vector<std::string> out;
    for (int i = 0; i < kCoderSeeds; ++i) {
        // The uniform model has 1 to 256 symbols; the skewed one has 1 to 16 symbols, each with a
        // frequency of 1 to 40.
        const int uniform_size = 1 + static_cast<int>(rng() % 256);
        std::vector<int> skewed(1 + rng() % 16);
        for (int& f : skewed) f = 1 + static_cast<int>(rng() % 40);
        const std::string models = lexpak::fuzz::coder_models_bytes(uniform_size, skewed);
        std::string ops;
        const int count = 20 + static_cast<int>(rng() % 200);
        for (int k = 0; k < count; ++k) ops += static_cast<char>(rng() % 256);
        // The odd first byte selects the write-then-read mode, followed by the model description
        // and random operation bytes.
        out.push_back("\x01" + models + ops);

        // A genuine payload of uniform symbols, then reads of that model.
        lexpak::AdaptiveModel model(uniform_size);
        // Symbols are written through the same models the target builds from the model bytes, so
        // the reads that follow decode this payload.
        lexpak::ANSStream stream;
        for (int k = 0; k < count; ++k) {
            stream.write_adaptive(model, static_cast<int>(rng() % model.freqs.size()));
        }
        std::string payload = as_string(stream.finalize());
        // The payload length goes into two bytes, high byte first, so anything past 0xFFFF bytes
        // is cut off.
        payload.resize(std::min<size_t>(payload.size(), 0xFFFF));
        std::string read_input(1, '\0');
        read_input += models;
        read_input += static_cast<char>(payload.size() >> 8);
        read_input += static_cast<char>(payload.size() & 0xFF);
        read_input += payload;
        read_input += std::string(static_cast<size_t>(count), '\0');  // op 0: uniform reads
        out.push_back(read_input);
    }
    return out;
}

// A seed that the target parses into no read at all only wastes fuzzing time.
bool every_seed_reads(const std::vector<std::string>& seeds) {
    // Every seed is checked and each failure is reported, rather than stopping at the first one.
    bool ok = true;
    for (size_t i = 0; i < seeds.size(); ++i) {
        const auto* data = reinterpret_cast<const uint8_t*>(seeds[i].data());
        if (lexpak::fuzz::run_coder_input(data, seeds[i].size()) == 0) {
            std::cerr << "coder seed " << i << " makes no read\n";
            ok = false;
        }
    }
    return ok;
}

std::vector<std::string> router_seeds() {
    using lexpak::TransitionMatrix;
    const TransitionMatrix builtin = lexpak::json_to_matrix(lexpak::EMBEDDED_ROUTER_STATE);
    // Entries at the int32 extremes and a zero entry test parsing and writing at the edges of the
    // range.
    TransitionMatrix extremes(32, std::vector<int32_t>(32, 1));
    extremes[0][0] = 2147483647;
    extremes[1][1] = -2147483647 - 1;
    extremes[2][3] = 0;
    extremes[31][31] = 2147483647;
    // The last four strings are not matrices the reader can accept as written: an empty row list,
    // a stray dash and a number one above the int32 maximum.
    return {
        std::string(lexpak::EMBEDDED_ROUTER_STATE),
        lexpak::matrix_to_json(builtin),
        lexpak::matrix_to_json(extremes),
        "[[1,2],[3,4]]",
        "[ [ 1, 2 ] , [ 3, 4 ] ]\n",
        "[[1,-,2]]",
        "[]",
        "[[2147483648]]",
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_seeds OUT_DIR\n";
        return 2;
    }
    const fs::path root = argv[1];
    // All five target directories are made up front, even for targets that get no seeds.
    for (const char* sub : {"decompress", "stream", "roundtrip", "router", "ans"}) fs::create_directories(root / sub);

    const lexpak::Assets& e = lexpak::fuzz::engine();
    const std::vector<std::string> texts = corpus_paragraphs();
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string name = "seed-" + std::to_string(i);
        write_file(root / "roundtrip" / name, texts[i]);
        write_file(root / "decompress" / name,
                   as_string(lexpak::compress_adaptive_moe(texts[i], e)));
        // Any bytes are a token program; text makes a varied one.
        write_file(root / "stream" / name, texts[i]);
    }
    const std::vector<std::string> routers = router_seeds();
    for (size_t i = 0; i < routers.size(); ++i) {
        write_file(root / "router" / ("seed-" + std::to_string(i)), routers[i]);
    }
    const std::vector<std::string> coder = coder_seeds();
    // The hand-written coder seeds beside the targets are held to the same.
    std::vector<std::string> hand_written;
    // The directory of hand-written coder seeds must exist, because
    // std::filesystem::directory_iterator throws if it does not.
    for (const auto& entry : fs::directory_iterator(fs::path(LEXPAK_SOURCE_DIR) / "fuzz" / "seeds" / "ans")) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        hand_written.push_back(bytes.str());
    }
    // On failure the program exits before writing any coder seed, although the text, stream and
    // router seeds are already on disk.
    if (!every_seed_reads(coder) || !every_seed_reads(hand_written)) return 1;
    for (size_t i = 0; i < coder.size(); ++i) {
        write_file(root / "ans" / ("seed-" + std::to_string(i)), coder[i]);
    }
    std::cout << "seeds: " << texts.size() << " texts and streams, " << routers.size()
              << " router states, " << coder.size() << " coder inputs in " << root << "\n";
    return 0;
}
