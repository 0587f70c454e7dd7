// The Python module `lexpak`: the one engine state and the four entry points.
// Conversion and exception translation only; the work is done by the engine.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec.h"
#include "router.h"
#include "vocab.h"

namespace py = pybind11;

namespace {

using lexpak::TransitionMatrix;
using lexpak::VocabData;

// Engine state: replaced whole, never edited in place. g_sketch is derived
// from g_vd and always replaced with it.
VocabData g_vd;
TransitionMatrix g_matrix;
bool g_initialized = false;
lexpak::VocabSketch g_sketch;

// Swallows everything written to one standard stream object while it lives.
// Only the C++ stream is redirected; Python's sys streams are untouched.
template <std::ostream& Stream>
class StreamSilencer {
public:
    StreamSilencer() { old_buf = Stream.rdbuf(null_buf.rdbuf()); }
    ~StreamSilencer() { Stream.rdbuf(old_buf); }
    StreamSilencer(const StreamSilencer&) = delete;
    StreamSilencer& operator=(const StreamSilencer&) = delete;

private:
    std::streambuf* old_buf = nullptr;
    std::ostringstream null_buf;
};

using SilenceStderr = StreamSilencer<std::cerr>;
using SilenceStdout = StreamSilencer<std::cout>;

void py_init(const std::string& vocab_path, const std::string& router_path, bool quiet) {
    std::optional<SilenceStderr> guard;
    if (quiet) guard.emplace();
    // Both assets are built before either replaces the engine's, so a failed
    // init leaves the engine exactly as it was.
    VocabData vd = lexpak::load_and_partition_wordlist(vocab_path);
    TransitionMatrix matrix = lexpak::load_router(router_path, vd.expert_count);
    lexpak::VocabSketch sketch = lexpak::sketch_vocab(vd.vocab_to_idx);
    guard.reset();
    g_vd = std::move(vd);
    g_sketch = std::move(sketch);
    g_matrix = std::move(matrix);
    g_initialized = true;
}

void ensure_initialized() {
    if (!g_initialized) py_init("", "", true);
}

py::bytes py_compress(const std::string& text) {
    ensure_initialized();
    const std::vector<unsigned char> packed = lexpak::compress_adaptive_moe(
        text, g_vd.vocab_to_idx, g_matrix, g_vd.expert_count, g_vd.expert_size, g_sketch);
    return py::bytes(reinterpret_cast<const char*>(packed.data()), packed.size());
}

std::string py_decompress(const std::string& packed_bytes) {
    ensure_initialized();
    const std::vector<unsigned char> bytes(packed_bytes.begin(), packed_bytes.end());
    return lexpak::decompress_adaptive_moe(bytes, g_vd.vocab, g_vd.vocab_to_idx, g_matrix,
                                           g_vd.expert_count, g_vd.expert_size);
}

// Whether `s` names an existing file system entry; never fails, so strings
// that cannot be paths at all are simply corpus text.
bool names_existing_entry(const std::string& s) {
    if (s.empty() || s.find('\0') != std::string::npos) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(s), ec);
}

std::string read_corpus_file(const std::string& path) {
    const std::string failure = "Cannot open corpus file: " + path;
    std::error_code ec;
    if (std::filesystem::is_directory(std::filesystem::path(path), ec)) {
        throw std::runtime_error(failure);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(failure);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error(failure);
    return text;
}

void py_train(const std::string& corpus_or_path, const std::string& output_filepath, bool quiet) {
    ensure_initialized();
    const std::string corpus_text =
        names_existing_entry(corpus_or_path) ? read_corpus_file(corpus_or_path) : corpus_or_path;
    {
        // quiet also keeps the progress lines off standard output.
        std::optional<SilenceStderr> err_guard;
        std::optional<SilenceStdout> out_guard;
        if (quiet) {
            err_guard.emplace();
            out_guard.emplace();
        }
        TransitionMatrix trained =
            lexpak::train_router_on_corpus(corpus_text, g_vd.vocab_to_idx, g_vd.expert_count,
                                           g_vd.expert_size, output_filepath);
        g_matrix = std::move(trained);
    }
    std::cout.flush();
    std::fflush(stdout);
}

}  // namespace

PYBIND11_MODULE(lexpak, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "lexpak Python extension module";
    m.def("init", &py_init,
          "Initializes or re-loads lexpak engine with optional custom asset paths.",
          py::arg("vocab_path") = "", py::arg("router_path") = "", py::arg("quiet") = true);
    m.def("compress", &py_compress, "Compresses a string into lexpak bytes.", py::arg("text"));
    m.def("decompress", &py_decompress, "Decompresses lexpak bytes back into a string.",
          py::arg("packed_bytes"));
    m.def("train", &py_train,
          "Trains the router state matrix on a text string or corpus file.",
          py::arg("corpus_or_path"), py::arg("output_filepath") = "router_stateless_v4.json",
          py::arg("quiet") = false);
}
