// The compiled module `lexpak._engine`: conversion, GIL release and
// exception translation around the engine. The package `lexpak` re-exports
// what users call.
//
// State: the default codec behind init/compress/decompress/train, replaced
// whole (never edited) and only while the GIL is held. Every call copies the
// shared pointer to its assets before releasing the GIL, so a concurrent init
// or train never pulls assets from under running work.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "codec.h"
#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

namespace py = pybind11;

namespace {

using lexpak::Assets;
using lexpak::TransitionMatrix;
using lexpak::VocabData;

// --- errors -----------------------------------------------------------------

// lexpak.LexpakError, a ValueError; set when the module is created.
py::handle g_lexpak_error;

// Sets LexpakError as Python's pending exception and throws error_already_set, which pybind11
// turns back into that pending exception at the binding boundary. PyErr_SetString needs the GIL,
// so callers use this only while they hold it, as for_each_item does once its release scope has
// ended.
[[noreturn]] void raise_lexpak_error(const std::string& message) {
    PyErr_SetString(g_lexpak_error.ptr(), message.c_str());
    throw py::error_already_set();
}

// Raises the OSError (FileNotFoundError, PermissionError, ...) that errno
// `error` stands for, naming `path`.
[[noreturn]] void raise_os_error(int error, const py::object& path, const char* reason = nullptr) {
    // Calls OSError(errno, text, path), whose constructor picks the subclass from the errno:
    // ENOENT gives FileNotFoundError and EISDIR gives IsADirectoryError. A `reason` takes the
    // place of the strerror text, as with EINVAL and "Not a regular file".
    py::object exc = reason == nullptr
                         ? py::reinterpret_steal<py::object>(
                               PyObject_CallFunction(PyExc_OSError, "(isO)", error,
                                                     std::strerror(error), path.ptr()))
                         : py::reinterpret_steal<py::object>(PyObject_CallFunction(
                               PyExc_OSError, "(isO)", error, reason, path.ptr()));
    // A null result means the call itself raised, and that exception is already pending, so it is
    // the one rethrown.
    if (!exc) throw py::error_already_set();
    // Raising with the instance's own type keeps the subclass that OSError's constructor chose, so
    // Python sees FileNotFoundError and not a plain OSError.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// --- input conversion -------------------------------------------------------

// An argument of any type, shown in signatures under Tag's name; the
// function converts it itself, so a wrong type gets a message of its own.
template <typename Tag>
class Arg : public py::object {
    // PyObject_Type returns a non-null type for any object, so the type check passes for every
    // argument. pybind11 then hands the argument through unconverted, and the function can reject
    // it with its own message.
    PYBIND11_OBJECT_DEFAULT(Arg, object, PyObject_Type)
    using object::object;
};
// The tag structs carry only a display name. The handle_type_name specialization after the
// namespace puts it into the generated signatures and docstrings, and it has no effect on
// conversion.
struct BufferTag {
    static constexpr auto name = py::detail::const_name("collections.abc.Buffer");
};
struct PathTag {
    static constexpr auto name =
        py::detail::const_name("str | bytes | os.PathLike[str] | os.PathLike[bytes]");
};
struct WordListTag {
    static constexpr auto name = py::detail::const_name(
        "collections.abc.Buffer | collections.abc.Iterable[str | collections.abc.Buffer]");
};
struct MatrixTag {
    static constexpr auto name = py::detail::const_name(
        "collections.abc.Sequence[collections.abc.Sequence[int]] | str | collections.abc.Buffer");
};
using BufferLike = Arg<BufferTag>;
using TextLike = py::typing::Union<py::str, BufferLike>;
using PathArg = Arg<PathTag>;
using WordListArg = Arg<WordListTag>;
using MatrixArg = Arg<MatrixTag>;

// The bytes of a str (as UTF-8) or of any object with the buffer protocol,
// without a copy. The object is kept alive and, for a buffer, exported (a
// bytearray cannot be resized meanwhile) for as long as this lives.
class InputBytes {
public:
    // owner_ holds a new reference for as long as this object lives. That keeps valid both the
    // str's cached UTF-8 buffer and the exporting object behind bytes_. A str takes the first
    // branch and never reaches the buffer protocol.
    InputBytes(py::handle obj, const char* function, bool accept_str) : owner_(py::reinterpret_borrow<py::object>(obj)) {
        if (PyUnicode_Check(obj.ptr())) {
            // accept_str is false for Codec.decompress, decompress_bytes, decompress_many and a
            // buffer word list, so a str there gets a TypeError.
            if (!accept_str) {
                throw py::type_error(std::string(function) +
                                     "() argument must be a bytes-like object, not 'str'");
            }
            Py_ssize_t size = 0;
            // The UTF-8 form is cached inside the str, so no copy is made. A str that holds lone
            // surrogates cannot be encoded, and the call fails.
            const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &size);
            if (data == nullptr) throw py::error_already_set();  // UnicodeEncodeError
            bytes_ = std::string_view(data, static_cast<size_t>(size));
            return;
        }
        // PyBUF_SIMPLE asks for one contiguous run of bytes. An object without the buffer protocol
        // fails with TypeError, which is replaced by a message such as "compress() argument must
        // be str or a bytes-like object, not 'int'". Any other failure passes through unchanged.
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Clear();
                throw py::type_error(std::string(function) + "() argument must be " +
                                     (accept_str ? "str or " : "") + "a bytes-like object, not '" +
                                     Py_TYPE(obj.ptr())->tp_name + "'");
            }
            throw py::error_already_set();  // e.g. BufferError for a non-contiguous view
        }
        // The flag is set only after a successful export, so the destructor releases only a view
        // that was really acquired.
        has_view_ = true;
        bytes_ = std::string_view(static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len));
    }
    // PyBuffer_Release needs the GIL. Every function that releases the GIL ends that release scope
    // before its InputBytes objects are destroyed.
    ~InputBytes() {
        if (has_view_) PyBuffer_Release(&view_);
    }
    // A copy would release the same Py_buffer twice. With copying deleted there is no implicit
    // move either, which is why inputs_of keeps these objects behind unique_ptr.
    InputBytes(const InputBytes&) = delete;
    InputBytes& operator=(const InputBytes&) = delete;

    std::string_view bytes() const { return bytes_; }
    std::span<const unsigned char> span() const {
        return {reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size()};
    }

private:
    py::object owner_;
    Py_buffer view_{};
    bool has_view_ = false;
    std::string_view bytes_;
};

// Copies the engine's output into a new bytes object, so it needs the GIL; callers call it only
// after their release scope has ended.
py::bytes to_bytes(const std::vector<unsigned char>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

py::str to_str(std::string_view text) {
    // Strict decoding raises UnicodeDecodeError when the decoded bytes are not valid UTF-8, which
    // is the error that decompress documents for text that was not UTF-8.
    PyObject* out = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
    if (out == nullptr) throw py::error_already_set();  // UnicodeDecodeError
    return py::reinterpret_steal<py::str>(out);
}

// None means no bound. 0 is allowed. An int beyond long long raises OverflowError from
// PyLong_AsLongLong, and the -1 check tells that apart from a real -1, which is then refused as
// negative.
size_t output_bound(const std::optional<py::int_>& max_output_size) {
    if (!max_output_size) return lexpak::kUnlimitedOutput;
    const long long bound = PyLong_AsLongLong(max_output_size->ptr());
    if (bound == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (bound < 0) throw py::value_error("max_output_size must be 0 or more");
    return static_cast<size_t>(bound);
}

// --- codecs -----------------------------------------------------------------

// One immutable set of assets, and what identifies them.
struct Codec {
    // Pointer to const: copying a Codec shares one set of assets, and nothing can change them
    // after they are built.
    std::shared_ptr<const Assets> assets;
    // SHA-256 of the file (or bytes) each asset was built from; none for a
    // built-in asset. Version 1 frames fingerprint assets this way.
    std::optional<std::string> vocab_source_digest;
    std::optional<std::string> router_source_digest;
    // The content fingerprint, found on first use (with the GIL held) and
    // kept: every frame written or read asks for it.
    mutable std::shared_ptr<const std::string> fingerprint;
};

// The same codec with other assets: nothing derived from the old ones stays.
Codec with_assets(const Codec& codec, std::shared_ptr<const Assets> assets) {
    // The fingerprint goes back to null because it is derived from the assets. Both digests are
    // copied over, and callers that change the matrix then overwrite the router digest.
    return Codec{std::move(assets), codec.vocab_source_digest, codec.router_source_digest, nullptr};
}

// Uses Python's hashlib over a memoryview of `data`, so the text is not copied. It returns the raw
// 32-byte digest, and the GIL must be held.
std::string sha256(std::string_view data) {
    py::object hash = py::module_::import("hashlib").attr("sha256")(
        py::memoryview::from_memory(data.data(), static_cast<py::ssize_t>(data.size())));
    return hash.attr("digest")().cast<std::string>();
}

// The default codec of init/compress/decompress/train.
std::optional<Codec> g_default;

// The built-in assets' content fingerprint, as fingerprint_of works it out
// (a test holds the two equal). Working it out costs several milliseconds,
// which every start of the command-line tool would pay.
constexpr unsigned char kBuiltinFingerprint[32] = {
    0x34, 0xd8, 0xb6, 0xe2, 0xbb, 0xf9, 0x37, 0x66, 0x42, 0x8c, 0x66, 0xe1, 0xe1, 0x04, 0xbc, 0xd7,
    0x2e, 0xc5, 0x76, 0x32, 0xa7, 0xda, 0x6e, 0x94, 0x1c, 0xf8, 0x88, 0xf0, 0x16, 0xf8, 0x6c, 0xf6};

// A function-local static is built once, on first use, and C++ makes that first initialization
// thread-safe. Because the fingerprint is preset, copies of this codec never pay for
// fingerprint_of.
const Codec& builtin_codec() {
    static const Codec codec{
        std::make_shared<const Assets>(lexpak::builtin_assets()), std::nullopt, std::nullopt,
        std::make_shared<const std::string>(reinterpret_cast<const char*>(kBuiltinFingerprint),
                                            sizeof kBuiltinFingerprint)};
    return codec;
}

// Swallows everything written to one standard stream object while it lives.
// Only the C++ stream is redirected; Python's sys streams are untouched.
template <std::ostream& Stream>
class StreamSilencer {
public:
    // Swaps std::cerr's buffer for the ostringstream's until the destructor puts the old one back.
    // Swallowed text piles up in that buffer until the silencer dies.
    StreamSilencer() { old_buf = Stream.rdbuf(null_buf.rdbuf()); }
    ~StreamSilencer() { Stream.rdbuf(old_buf); }
    StreamSilencer(const StreamSilencer&) = delete;
    StreamSilencer& operator=(const StreamSilencer&) = delete;

private:
    std::streambuf* old_buf = nullptr;
    std::ostringstream null_buf;
};

using SilenceStderr = StreamSilencer<std::cerr>;

// Runs with the GIL held throughout. The loaders receive the strings as given; a loader that fills
// no bytes selects the built-in vocabulary or leaves the router digest empty.
void py_init(const std::string& vocab_path, const std::string& router_path, bool quiet) {
    std::optional<SilenceStderr> guard;
    // quiet silences only C++ std::cerr, and only while the assets load. guard.reset() restores it
    // before hashing and replacing the default.
    if (quiet) guard.emplace();
    // Both assets are built before either replaces the engine's, so a failed
    // init leaves the engine exactly as it was.
    std::optional<std::string> vocab_bytes;
    std::optional<std::string> router_bytes;
    VocabData vd = lexpak::load_and_partition_wordlist(vocab_path, &vocab_bytes);
    // The router loader needs the vocabulary's expert count, so the vocabulary must load first.
    TransitionMatrix matrix = lexpak::load_router(router_path, vd.expert_count, &router_bytes);
    guard.reset();
    // The built-in vocabulary is shared with every codec that holds it.
    const Assets& builtin = lexpak::builtin_assets();
    std::shared_ptr<const VocabData> vocab =
        vocab_bytes ? std::make_shared<const VocabData>(std::move(vd)) : builtin.vocab;
    // The built-in sketch goes with the built-in vocabulary only. A loaded vocabulary gets nullptr
    // here.
    Codec codec{std::make_shared<const Assets>(lexpak::make_assets(
                    vocab, std::move(matrix), vocab_bytes ? nullptr : builtin.sketch)),
                std::nullopt, std::nullopt, nullptr};
    if (vocab_bytes) codec.vocab_source_digest = sha256(*vocab_bytes);
    if (router_bytes) codec.router_source_digest = sha256(*router_bytes);
    // The new codec has a null fingerprint, so the first frame written or read computes it.
    g_default = std::move(codec);
}

void ensure_initialized() {
    // Copies the built-in codec, sharing its assets and preset fingerprint. It reads and writes
    // the global, so it must run with the GIL held.
    if (!g_default) g_default = builtin_codec();
}

// Returns its own copy of the shared pointer. Work that then releases the GIL keeps these assets
// even if init or train replaces g_default in the meantime.
std::shared_ptr<const Assets> default_assets() {
    ensure_initialized();
    return g_default->assets;
}

py::bytes compress_with(const Assets& assets, const InputBytes& input) {
    std::vector<unsigned char> packed;
    {
        // The GIL is released only around the engine call. `input` stays valid meanwhile because
        // it holds the object and its buffer export, and the bytes object is made after the GIL is
        // regained.
        py::gil_scoped_release release;
        packed = lexpak::compress_adaptive_moe(input.bytes(), assets);
    }
    return to_bytes(packed);
}

// The engine's own working memory is gone when this returns, so only the
// text and the object built from it meet at the peak.
lexpak::ByteBuffer decompress_with(const Assets& assets, const InputBytes& input, size_t bound) {
    lexpak::ByteBuffer text;
    // The release guard is declared after `text`, so the GIL is regained as the function returns.
    // Nothing between the two touches a Python object.
    py::gil_scoped_release release;
    lexpak::decompress_into(input.span(), assets, bound, text);
    return text;
}

py::bytes py_compress(const TextLike& text) {
    // The assets snapshot is taken before anything else, and the input is converted while the GIL
    // is still held.
    const std::shared_ptr<const Assets> assets = default_assets();
    const InputBytes input(text, "compress", true);
    return compress_with(*assets, input);
}

py::str py_decompress(const BufferLike& packed_bytes, const std::optional<py::int_>& max_output_size) {
    const std::shared_ptr<const Assets> assets = default_assets();
    // A str is read as its UTF-8 bytes, as it always was.
    const InputBytes input(packed_bytes, "decompress", true);
    // to_str runs after decompress_with has regained the GIL, and its strict decoding rejects
    // decoded bytes that are not UTF-8.
    return to_str(decompress_with(*assets, input, output_bound(max_output_size)).view());
}

// Whether `s` names an existing file system entry; never fails, so strings
// that cannot be paths at all are simply corpus text.
bool names_existing_entry(const std::string& s) {
    // An empty string or one with a NUL byte cannot name a file. The error_code form of exists
    // never throws and answers false on error, so such strings are treated as corpus text.
    if (s.empty() || s.find('\0') != std::string::npos) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(s), ec);
}

std::string read_corpus_file(const std::string& path) {
    const std::string failure = "Cannot open corpus file: " + path;
    std::error_code ec;
    // A directory is refused up front with the same message as a file that cannot be opened.
    if (std::filesystem::is_directory(std::filesystem::path(path), ec)) {
        throw std::runtime_error(failure);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(failure);
    // Reads to end of file. Reaching the end sets eof and fail, which are normal, so only bad(), a
    // real read error, counts as failure.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::runtime_error(failure);
    return text;
}

void py_train(const std::string& corpus_or_path, const std::string& output_filepath, bool quiet) {
    // Snapshot of the default assets, taken while the GIL is held. The vocabulary and sketch used
    // below come from it, even if another thread replaces the default during training.
    const std::shared_ptr<const Assets> assets = default_assets();
    TransitionMatrix trained;
    {
        py::gil_scoped_release release;
        // Any existing entry makes the string a path. A directory then fails in read_corpus_file
        // with "Cannot open corpus file".
        const bool is_file = names_existing_entry(corpus_or_path);
        const std::string file_text = is_file ? read_corpus_file(corpus_or_path) : std::string();
        // quiet also keeps the two progress lines off standard output.
        std::ostringstream swallowed;
        std::ostream& progress = quiet ? static_cast<std::ostream&>(swallowed) : std::cout;
        const VocabData& vd = *assets->vocab;
        trained = lexpak::train_router_on_corpus(is_file ? file_text : corpus_or_path,
                                                 vd.vocab_to_idx, vd.expert_count, vd.expert_size,
                                                 output_filepath, progress);
        // Flushes both the C++ stream and C's stdout before returning to Python, whose sys.stdout
        // keeps a buffer of its own.
        std::cout.flush();
        std::fflush(stdout);
    }
    // The trained matrix replaces the default's; the vocabulary stays shared.
    const std::string digest = sha256(lexpak::matrix_to_json(trained));
    // with_assets keeps the current default's word-list digest and drops its fingerprint. The
    // router digest is then set to the trained matrix's.
    Codec codec = with_assets(*g_default, std::make_shared<const Assets>(lexpak::make_assets(
                                              assets->vocab, std::move(trained), assets->sketch)));
    codec.router_source_digest = digest;
    g_default = std::move(codec);
}

// --- Codec construction -----------------------------------------------------

std::string path_label(const py::object& path) {
    // Quotes the Python str() of the path, so 'words.txt' is what error messages show.
    return "'" + py::str(path).cast<std::string>() + "'";
}

// Reads an asset file for a codec: every failure is an exception naming it.
std::string read_for_codec(const py::object& path, uint64_t limit, const char* what) {
    // os.fsencode turns a str, bytes or os.PathLike into bytes in the file system encoding, and
    // raises TypeError for anything else.
    const py::object fspath = py::module_::import("os").attr("fsencode")(path);
    const std::string name = fspath.cast<std::string>();
    lexpak::AssetFile file = lexpak::read_asset_file(name, limit);
    // Each error case ends in a [[noreturn]] raise, so no case falls through. Only kTooLarge
    // leaves the switch, and it reaches the LexpakError below.
    switch (file.status) {
        case lexpak::AssetFile::Status::kRead:
            return std::move(file.bytes);
        case lexpak::AssetFile::Status::kCannotOpen:
            // A failed open that recorded no errno is reported as ENOENT, a FileNotFoundError.
            raise_os_error(file.error == 0 ? ENOENT : file.error, path);
        case lexpak::AssetFile::Status::kNotRegular:
            // A directory becomes IsADirectoryError. Any other non-regular entry becomes an EINVAL
            // OSError with the text "Not a regular file".
            if (file.directory) raise_os_error(EISDIR, path);
            raise_os_error(EINVAL, path, "Not a regular file");
        case lexpak::AssetFile::Status::kTooLarge:
            break;
    }
    // Gives, for example, "Word list 'big.txt' holds 9000 bytes; lexpak reads at most 4096", where
    // the limit is the one the caller passed.
    raise_lexpak_error(std::string(what) + " " + path_label(path) + " holds " +
                       std::to_string(file.size) + " bytes; lexpak reads at most " +
                       std::to_string(limit));
}

std::shared_ptr<const VocabData> vocab_from_text(std::string text, const std::string& label) {
    // The label names the source in any build error. The text is moved in, so the caller must take
    // its digest first.
    return std::make_shared<const VocabData>(lexpak::build_vocabulary(std::move(text), label, nullptr));
}

TransitionMatrix matrix_from_text(std::string_view text, const std::string& label) {
    // Only the out-of-range number is reworded here, with its text and byte offset. Other parse
    // errors propagate and are turned into LexpakError by translate_engine_errors if they are
    // invalid_argument.
    try {
        return lexpak::parse_router_state(text, label, lexpak::kExpertCount);
    } catch (const lexpak::RouterNumberOutOfRange& e) {
        raise_lexpak_error("Router state " + label + ": the number " + e.number + " at byte " +
                           std::to_string(e.offset) + " is outside the 32-bit range");
    }
}

Codec make_codec(std::shared_ptr<const VocabData> vocab, std::optional<TransitionMatrix> matrix) {
    const Codec& builtin = builtin_codec();
    // With neither part given, the result is a copy of the built-in codec, which shares its assets
    // and preset fingerprint.
    if (!vocab && !matrix) return builtin;  // immutable: shared, fingerprint and all
    const bool builtin_vocab = vocab == nullptr;
    if (builtin_vocab) vocab = builtin.assets->vocab;
    // The built-in sketch is kept only while the built-in vocabulary is. A given vocabulary with
    // no matrix gets a copy of the built-in matrix.
    auto sketch = builtin_vocab ? builtin.assets->sketch : nullptr;
    return Codec{std::make_shared<const Assets>(lexpak::make_assets(
                     std::move(vocab), matrix ? std::move(*matrix) : builtin.assets->matrix, sketch)),
                 std::nullopt, std::nullopt, nullptr};
}

Codec codec_from_paths(const std::optional<PathArg>& vocab_path,
                       const std::optional<PathArg>& router_path) {
    std::shared_ptr<const VocabData> vocab;
    std::optional<TransitionMatrix> matrix;
    std::optional<std::string> vocab_digest;
    std::optional<std::string> router_digest;
    // A missing argument and an explicit None both mean the built-in part.
    if (vocab_path && !vocab_path->is_none()) {
        std::string text = read_for_codec(*vocab_path, lexpak::kMaxWordListBytes, "Word list");
        // Hashes the raw file bytes before they are moved into the vocabulary builder. Every read
        // and parse finishes before make_codec, so a failure leaves no codec half made.
        vocab_digest = sha256(text);
        vocab = vocab_from_text(std::move(text), path_label(*vocab_path));
    }
    if (router_path && !router_path->is_none()) {
        const std::string text = read_for_codec(*router_path, lexpak::kMaxRouterStateBytes, "Router state");
        router_digest = sha256(text);
        matrix = matrix_from_text(text, path_label(*router_path));
    }
    Codec codec = make_codec(std::move(vocab), std::move(matrix));
    codec.vocab_source_digest = std::move(vocab_digest);
    codec.router_source_digest = std::move(router_digest);
    return codec;
}

// A word list given in memory: the bytes of a word-list file, or entries.
std::string wordlist_text(const py::handle& wordlist) {
    // A str is refused outright, because iterating it would make one entry of each character.
    if (PyUnicode_Check(wordlist.ptr())) {
        throw py::type_error("wordlist must be the bytes of a word-list file or an iterable of entries, "
                             "not a single str");
    }
    // A buffer is taken whole as the text of a word-list file. The temporary InputBytes is copied
    // into a std::string and released at the end of the statement.
    if (PyObject_CheckBuffer(wordlist.ptr())) return std::string(InputBytes(wordlist, "Codec.from_data", false).bytes());
    std::string text;
    // Each entry is a str or a buffer and ends with a line feed, so ["the", "of"] gives
    // "the\nof\n". A line feed inside an entry would split it into two lines, so it is refused.
    for (const py::handle entry : py::iter(wordlist)) {
        const InputBytes bytes(entry, "Codec.from_data", true);
        if (bytes.bytes().find('\n') != std::string_view::npos) {
            throw py::value_error("a word-list entry cannot hold a line feed");
        }
        text.append(bytes.bytes());
        text.push_back('\n');
    }
    return text;
}

TransitionMatrix matrix_value(const py::handle& matrix) {
    // Text, whether str or buffer, is parsed as a router-state file. The parser receives
    // kExpertCount for the shape, so only the nested-sequence form is checked here.
    if (PyUnicode_Check(matrix.ptr()) || PyObject_CheckBuffer(matrix.ptr())) {
        const InputBytes text(matrix, "Codec.from_data", true);
        return matrix_from_text(text.bytes(), "(given)");
    }
    TransitionMatrix rows;
    for (const py::handle row : py::iter(matrix)) {
        std::vector<int32_t> counts;
        // Each count must convert to int32_t; pybind11 raises a cast error for anything else, a
        // float or an out-of-range int among them.
        for (const py::handle count : py::iter(row)) counts.push_back(count.cast<int32_t>());
        rows.push_back(std::move(counts));
    }
    const auto side = static_cast<size_t>(lexpak::kExpertCount);
    // Needs exactly kExpertCount rows, each of kExpertCount counts. A ragged or missing row raises
    // LexpakError.
    if (rows.size() != side ||
        !std::all_of(rows.begin(), rows.end(), [&](const auto& r) { return r.size() == side; })) {
        raise_lexpak_error("the router matrix must be 32 x 32");
    }
    return rows;
}

Codec codec_from_data(const std::optional<WordListArg>& wordlist,
                      const std::optional<MatrixArg>& matrix) {
    std::shared_ptr<const VocabData> vocab;
    std::optional<TransitionMatrix> counts;
    std::optional<std::string> vocab_digest;
    std::optional<std::string> router_digest;
    if (wordlist && !wordlist->is_none()) {
        std::string text = wordlist_text(*wordlist);
        vocab_digest = sha256(text);
        vocab = vocab_from_text(std::move(text), "(given)");
    }
    if (matrix && !matrix->is_none()) {
        counts = matrix_value(*matrix);
        // Hashes the JSON form and not the input, so the same matrix given as text or as nested
        // lists gets the same digest.
        router_digest = sha256(lexpak::matrix_to_json(*counts));
    }
    Codec codec = make_codec(std::move(vocab), std::move(counts));
    codec.vocab_source_digest = std::move(vocab_digest);
    codec.router_source_digest = std::move(router_digest);
    return codec;
}

// Identifies the assets by what they are, not by the files they came from:
// the vocabulary entries in order and the matrix.
py::bytes fingerprint_of(const Assets& assets) {
    // The hash input is a fixed first line, then the expert count and size, then each entry as
    // length, colon and bytes, then the matrix JSON. The length prefix keeps entry boundaries
    // distinct: "ab","c" hashes as "2:ab1:c" but "a","bc" as "1:a2:bc".
    py::object hash = py::module_::import("hashlib").attr("sha256")(py::bytes("lexpak codec assets\n"));
    const VocabData& vd = *assets.vocab;
    std::string block = std::to_string(vd.expert_count) + " " + std::to_string(vd.expert_size) + "\n";
    for (const std::string_view entry : vd.vocab) {
        block += std::to_string(entry.size());
        block += ':';
        block += entry;
        // Feeds the hash about every 64 KiB so the block stays small. Splitting the input this way
        // does not change the digest.
        if (block.size() > (1 << 16)) {
            hash.attr("update")(py::bytes(block));
            block.clear();
        }
    }
    block += lexpak::matrix_to_json(assets.matrix);
    hash.attr("update")(py::bytes(block));
    return hash.attr("digest")();
}

// The real entries of a vocabulary as a word list that builds it again.
std::string wordlist_of(const VocabData& vd) {
    // The rebuilt list must produce the same vocabulary, so trailing "padding<index>" entries are
    // dropped. With 64 entries whose last two are "padding62" and "padding63", 62 lines remain.
    std::string text;
    const size_t padded = vd.vocab.size();
    size_t real = padded;
    // Padding entries are the trailing "padding<index>" names the builder adds.
    while (real > 0 && vd.vocab[real - 1] == "padding" + std::to_string(real - 1) &&
           padded - real < static_cast<size_t>(lexpak::kExpertCount - 1)) {
        --real;
    }
    for (size_t i = 0; i < real; ++i) {
        text += vd.vocab[i];
        text += '\n';
    }
    return text;
}

// --- batches ----------------------------------------------------------------

size_t thread_count(const py::int_& requested, size_t items) {
    // Python ints outside long raise OverflowError here, through the PyErr_Occurred check.
    const long threads = PyLong_AsLong(requested.ptr());
    if (threads == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (threads < 0) throw py::value_error("threads must be 0 (all cores) or more");
    // hardware_concurrency may report 0, hence the floor of 1.
    size_t count = threads == 0 ? std::max(1u, std::thread::hardware_concurrency())
                                : static_cast<size_t>(threads);
    // Clamped to [1, items]: threads=8 with 3 items gives 3, and 0 items still gives 1.
    return std::max<size_t>(1, std::min(count, items));
}

// Runs work(i) for every item on `threads` threads (the GIL released), and
// rethrows the failure of the lowest item, naming it.
template <typename Work>
void for_each_item(size_t items, size_t threads, Work work) {
    // One slot per item. Each worker writes only the slots of the items it claimed, so no lock is
    // needed.
    std::vector<std::exception_ptr> failures(items);
    {
        py::gil_scoped_release release;
        // Threads claim a few items at a time, so that they meet on the
        // counter and on neighbouring results less often.
        constexpr size_t kClaim = 8;
        std::atomic<size_t> next{0};
        auto run = [&] {
            // fetch_add hands out blocks of eight: one thread gets 0-7, the next 8-15. A claim
            // starting at or past `items` ends that thread, and the counter may run past `items`
            // without harm.
            for (size_t first = next.fetch_add(kClaim); first < items; first = next.fetch_add(kClaim)) {
                for (size_t i = first; i < std::min(items, first + kClaim); ++i) {
                    try {
                        work(i);
                    } catch (...) {
                        failures[i] = std::current_exception();
                    }
                }
            }
        };
        // The calling thread works as well, so threads=1 starts no thread and the pool holds
        // threads-1.
        if (threads <= 1) {
            run();
        } else {
            std::vector<std::thread> pool;
            pool.reserve(threads - 1);
            for (size_t t = 1; t < threads; ++t) pool.emplace_back(run);
            run();
            for (std::thread& t : pool) t.join();
        }
    }
    // Checked in item order once the GIL is back, so the lowest failing item raises, prefixed
    // "item i: ". Other exception types leave through rethrow_exception without the prefix, and
    // the translators deal with them.
    for (size_t i = 0; i < items; ++i) {
        if (!failures[i]) continue;
        const std::string where = "item " + std::to_string(i) + ": ";
        try {
            std::rethrow_exception(failures[i]);
        } catch (const lexpak::OutputLimitExceeded& e) {
            raise_lexpak_error(where + e.what());
        } catch (const std::invalid_argument& e) {
            raise_lexpak_error(where + e.what());
        } catch (const std::length_error& e) {
            raise_lexpak_error(where + e.what());
        }
    }
}

// unique_ptr gives each InputBytes a fixed address, since it can be neither copied nor moved.
// Every item is converted with the GIL held, so a bad item raises before any work starts.
std::vector<std::unique_ptr<InputBytes>> inputs_of(const py::list& items, const char* function,
                                                   bool accept_str) {
    std::vector<std::unique_ptr<InputBytes>> inputs;
    inputs.reserve(items.size());
    for (const py::handle item : items) inputs.push_back(std::make_unique<InputBytes>(item, function, accept_str));
    return inputs;
}

py::typing::List<py::bytes> compress_many(const Codec& codec,
                                          const py::typing::Iterable<TextLike>& items,
                                          const py::int_& threads) {
    // Turning the iterable into a list sizes the work and keeps every item alive while the GIL is
    // released.
    const py::list list(items);
    const auto inputs = inputs_of(list, "compress_many", true);
    std::vector<std::vector<unsigned char>> packed(inputs.size());
    const Assets& assets = *codec.assets;
    for_each_item(inputs.size(), thread_count(threads, inputs.size()), [&](size_t i) {
        // Each worker writes only packed[i], and the shared assets are const.
        packed[i] = lexpak::compress_adaptive_moe(inputs[i]->bytes(), assets);
    });
    // The bytes objects are built after for_each_item has regained the GIL.
    py::typing::List<py::bytes> out(packed.size());
    for (size_t i = 0; i < packed.size(); ++i) out[i] = to_bytes(packed[i]);
    return out;
}

using BufferItems = py::typing::Iterable<BufferLike>;

std::vector<lexpak::ByteBuffer> decompress_items(const Codec& codec, const BufferItems& items,
                                          const py::int_& threads, size_t bound) {
    const py::list list(items);
    const auto inputs = inputs_of(list, "decompress_many", false);
    // Sized before the threads start, so no worker ever reallocates the vector.
    std::vector<lexpak::ByteBuffer> texts(inputs.size());
    const Assets& assets = *codec.assets;
    for_each_item(inputs.size(), thread_count(threads, inputs.size()), [&](size_t i) {
        // Decoded apart and moved in once: neighbours in `texts` share cache
        // lines with items another thread is decoding, and the decoder
        // updates its buffer at every token.
        lexpak::ByteBuffer text;
        lexpak::decompress_into(inputs[i]->span(), assets, bound, text);
        texts[i] = std::move(text);
    });
    return texts;
}

// --- training counts --------------------------------------------------------

using PhraseIndex = std::shared_ptr<const lexpak::VocabIndex>;

using Phrases = py::typing::Iterable<TextLike>;

// A Python int as a C++ integer, refusing what does not fit.
template <typename Int>
Int int_of(const py::int_& value) {
    return py::cast<Int>(value);
}

PhraseIndex phrase_index(const std::optional<Phrases>& phrases) {
    // Phrases are lowercased and numbered in the order given. The index is shared, read-only, by
    // the counter, its shares and its copies.
    auto index = std::make_shared<lexpak::VocabIndex>();
    if (phrases) {
        int next = 0;
        for (const py::handle phrase : *phrases) {
            const InputBytes bytes(phrase, "TrainingCounter", true);
            index->emplace(lexpak::to_lower(bytes.bytes()), next++);
        }
    }
    return index;
}

// Whether a message is held out of training: every `every`-th by its hash,
// whatever order or partition it comes in.
bool held_out(std::string_view message, uint64_t every) {
    // every 0 or 1 holds out nothing. With every=10, a message is held out when its hash modulo 10
    // is 9, about one in ten, and the answer depends on the bytes alone.
    return every > 1 && lexpak::hash_bytes(message) % every == every - 1;
}

// A counter as Python holds it. Counting threads keep shares of their own,
// merged into `counter` only when the counts are looked at: merging after
// every batch would cost as much as the counting.
struct PyTrainingCounter {
    explicit PyTrainingCounter(lexpak::TrainingCounter c) : counter(std::move(c)) {}
    // Copying settles the source first, under its own lock. The copy gets its own mutex and no
    // shares.
    PyTrainingCounter(const PyTrainingCounter& other) : counter(other.settled()) {}
    PyTrainingCounter& operator=(const PyTrainingCounter&) = delete;

    // The counts, with every share merged in.
    const lexpak::TrainingCounter& settled() const {
        // Merges the pending shares under the mutex, so readers see every count made so far.
        const std::lock_guard lock(*mutex);
        settle_locked();
        return counter;
    }
    lexpak::TrainingCounter& settled() {
        const std::lock_guard lock(*mutex);
        settle_locked();
        return counter;
    }
    void settle_locked() const {
        // Shares are cleared once merged, so that no count is added twice.
        for (auto& share : shares) counter.merge(share);
        shares.clear();
    }
    lexpak::TrainingCounter& share(size_t i) {
        // Grows the share list to index i. A closed counter's shares are restricted copies that
        // count only its keys; otherwise they are empty copies. Callers hold the mutex.
        while (shares.size() <= i) {
            shares.push_back(counter.closed() ? counter.restricted() : counter.empty_copy());
        }
        return shares[i];
    }

    // Mutable so that a const settled() can still merge shares into it.
    mutable lexpak::TrainingCounter counter;
    mutable std::vector<lexpak::TrainingCounter> shares;
    // Python threads may count into one counter at once.
    std::unique_ptr<std::mutex> mutex = std::make_unique<std::mutex>();
};

// Counts messages into `train`; with a holdout every k > 1, the messages
// training holds out go to `held` (or nowhere). The messages are cut into
// one contiguous run per thread, each counted into that thread's share.
void count_messages(PyTrainingCounter& train, const py::typing::Iterable<TextLike>& messages,
                    const py::int_& threads, const py::int_& holdout_arg,
                    const py::typing::Optional<PyTrainingCounter>& held_arg) {
    // `held` must be another counter. Both mutexes are locked below, and locking one std::mutex
    // twice from the same thread cannot succeed.
    PyTrainingCounter* held = held_arg.is_none() ? nullptr : &held_arg.cast<PyTrainingCounter&>();
    const auto holdout = int_of<long long>(holdout_arg);
    if (holdout < 0) throw py::value_error("holdout must not be negative");
    if (held == &train) throw py::value_error("held-out messages need a counter of their own");
    const uint64_t every = static_cast<uint64_t>(holdout);
    const py::list list(messages);
    const auto inputs = inputs_of(list, "add", true);
    size_t total = 0;
    // The total number of bytes decides how many workers are worth starting.
    for (const auto& input : inputs) total += input->bytes().size();
    // A thread is worth its start-up only for a fair amount of text.
    constexpr size_t kBytesPerThread = 64 << 10;
    // One worker per 64 KiB, capped by `threads`: 200 KiB of text on eight cores with threads=0
    // gives 3.
    const size_t workers = thread_count(threads, std::max<size_t>(1, total / kBytesPerThread));
    // A boundary is placed once the running byte count reaches cut.size()/workers of the total.
    // Sizes 10,10,10,10 with two workers: at i=1 the count is 20, and 20*2 >= 40*1, so cut becomes
    // [0,2].
    std::vector<size_t> cut{0};
    for (size_t i = 0, acc = 0; i < inputs.size() && cut.size() < workers; ++i) {
        acc += inputs[i]->bytes().size();
        if (acc * workers >= total * cut.size()) cut.push_back(i + 1);
    }
    while (cut.size() <= workers) cut.push_back(inputs.size());
    cut.back() = inputs.size();

    // The guard lives until the function returns. It is declared after `inputs`, so the GIL is
    // back before their buffers are released.
    py::gil_scoped_release release;
    // Both counters stay locked for the whole count. Other Python threads reading or adding to
    // them wait until it is done.
    const std::lock_guard lock(*train.mutex);
    std::unique_lock<std::mutex> held_lock;
    if (held != nullptr) held_lock = std::unique_lock(*held->mutex);
    // Shares are created before any thread starts. share() may reallocate the vector, and the
    // threads keep addresses into it.
    for (size_t t = 0; t < workers; ++t) {
        train.share(t);
        if (held != nullptr) held->share(t);
    }
    // Each thread counts a little text at a time into a small counter that
    // stays in cache, then adds it to its share: a word counted a thousand
    // times touches the share's large table once.
    constexpr size_t kFrontBytes = 256 << 10;
    auto run = [&](size_t t) {
        // Scratch and fronts are per thread, so the loop shares nothing between threads except
        // read-only inputs.
        lexpak::TokenizerScratch scratch;
        struct Front {
            lexpak::TrainingCounter* share;
            std::optional<lexpak::TrainingCounter> counter;
            void flush() {
                if (counter) share->merge(*counter);
                counter.reset();
            }
            lexpak::TrainingCounter& get() {
                // A front is built lazily from its share, and the share itself is touched only at
                // flush.
                if (!counter) counter.emplace(share->front());
                return *counter;
            }
        };
        // With no held counter, theirs.share is null and held-out messages are dropped.
        Front mine{&train.shares[t], {}};
        Front theirs{held != nullptr ? &held->shares[t] : nullptr, {}};
        size_t since_flush = 0;
        for (size_t i = cut[t]; i < cut[t + 1]; ++i) {
            const std::string_view message = inputs[i]->bytes();
            if (!held_out(message, every)) {
                mine.get().add(message, scratch);
            } else if (theirs.share != nullptr) {
                theirs.get().add(message, scratch);
            }
            // Held-out bytes count toward the flush too, so both fronts are flushed together about
            // every 256 KiB.
            since_flush += message.size();
            if (since_flush >= kFrontBytes) {
                mine.flush();
                theirs.flush();
                since_flush = 0;
            }
        }
        // The last flush leaves nothing in a front. The shares are merged into the counter only by
        // a later settled().
        mine.flush();
        theirs.flush();
    };
    std::vector<std::thread> pool;
    // Threads 1 to workers-1 are started, and run(0) runs on the calling thread.
    for (size_t t = 1; t < workers; ++t) pool.emplace_back(run, t);
    run(0);
    for (std::thread& t : pool) t.join();
}

lexpak::TrainingCounter::Kind counter_kind(const std::string& kind) {
    // Any other string is a ValueError that lists the three kinds.
    if (kind == "codable") return lexpak::TrainingCounter::kCodable;
    if (kind == "mixed") return lexpak::TrainingCounter::kMixed;
    if (kind == "phrase") return lexpak::TrainingCounter::kPhrase;
    throw py::value_error("kind is 'codable', 'mixed' or 'phrase'");
}

// The keys of one kind counted at least `minimum` times; with a `limit`, the
// minimum is raised until no more than `limit` keys are left.
py::typing::Dict<py::bytes, py::int_> counts_of(const PyTrainingCounter& self,
                                                const std::string& kind, const py::int_& minimum_arg,
                                                const py::int_& limit_arg) {
    // Sizes must fit their C++ types; a negative `limit` or `minimum` raises here.
    auto minimum = int_of<unsigned long long>(minimum_arg);
    const auto limit = int_of<size_t>(limit_arg);
    const auto wanted = counter_kind(kind);
    if (limit != 0) {
        std::vector<uint64_t> counts;
        self.settled().for_each([&](lexpak::TrainingCounter::Kind k, std::string_view, uint64_t count) {
            if (k == wanted && count >= minimum) counts.push_back(count);
        });
        // Counts 9,7,7,5 with limit 2: nth_element in descending order puts 7 at index 2, so
        // minimum becomes 8 and only 9 is kept. Ties at the cut all go, and fewer keys than
        // `limit` may remain.
        if (counts.size() > limit) {
            std::nth_element(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(limit),
                             counts.end(), std::greater<>());
            // Keys tied with the limit's count go as well, so the cut is a count.
            minimum = counts[limit] + 1;
        }
    }
    py::typing::Dict<py::bytes, py::int_> out;
    // A second pass over the settled counts keeps keys at or above the final minimum, as bytes.
    self.settled().for_each([&](lexpak::TrainingCounter::Kind k, std::string_view key, uint64_t count) {
        if (k == wanted && count >= minimum) out[py::bytes(key)] = count;
    });
    return out;
}

// --- the module -------------------------------------------------------------

void translate_engine_errors(std::exception_ptr failure) {
    // Registered as a translator. It sets LexpakError for the three listed types and lets any
    // other exception pass on to pybind11's remaining translators.
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const lexpak::MalformedHeader& e) {
        PyErr_SetString(g_lexpak_error.ptr(), e.what());
    } catch (const lexpak::OutputLimitExceeded& e) {
        PyErr_SetString(g_lexpak_error.ptr(), e.what());
    } catch (const std::invalid_argument& e) {
        // Malformed streams and assets, texts too large for one stream.
        PyErr_SetString(g_lexpak_error.ptr(), e.what());
    }
}

// The class docstring shown by help(lexpak.Codec).
constexpr const char* kCodecDoc = R"(Codec(vocab_path=None, router_path=None)

One word list and one router state, prepared once and never changed.

Without arguments the codec holds the built-in assets. A path that cannot be
read raises the matching OSError (FileNotFoundError, IsADirectoryError,
PermissionError, ...); a word list or router state that lexpak cannot use
raises LexpakError. Any number of codecs live side by side, one codec may be
shared by any number of threads, and a codec pickles (by its assets), so it
can be sent to worker processes.

A packed stream decodes only with the codec (the assets) that made it.)";

}  // namespace

namespace pybind11::detail {
template <typename Tag>
struct handle_type_name<Arg<Tag>> {
    // Makes each Arg<Tag> parameter appear in signatures under its tag's name.
    static constexpr auto name = Tag::name;
};
}  // namespace pybind11::detail

// Declared as not supporting multiple interpreters, since the default codec and the exception
// handle are process-wide globals.
PYBIND11_MODULE(_engine, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "lexpak Python extension module";

    // Static, so the exception type lives as long as the process. py::exception also maps
    // MalformedStream thrown by the engine to this type.
    static py::exception<lexpak::MalformedStream> lexpak_error(m, "LexpakError", PyExc_ValueError);
    lexpak_error.attr("__module__") = "lexpak";
    lexpak_error.attr("__doc__") =
        "A packed stream or an asset that lexpak cannot use, or a text it cannot carry. "
        "A ValueError.";
    // A borrowed handle. The static above keeps the object alive for raise_lexpak_error and the
    // translator.
    g_lexpak_error = lexpak_error;
    py::register_exception_translator(&translate_engine_errors);

    // Empty strings are passed on to the loaders. quiet defaults to true here but to false for
    // train.
    m.def("init", &py_init,
          "Initializes or re-loads lexpak engine with optional custom asset paths.",
          py::arg("vocab_path") = "", py::arg("router_path") = "", py::arg("quiet") = true);
    m.def("compress", &py_compress, "Compresses a string into lexpak bytes.", py::arg("text"));
    m.def("decompress", &py_decompress, "Decompresses lexpak bytes back into a string.",
          py::arg("packed_bytes"), py::kw_only(), py::arg("max_output_size") = py::none());
    m.def("train", &py_train,
          "Trains the router state matrix on a text string or corpus file.",
          py::arg("corpus_or_path"), py::arg("output_filepath") = "router_stateless_v4.json",
          py::arg("quiet") = false);

    py::class_<Codec> codec_class(m, "Codec", kCodecDoc);
    // The constructor and from_data both go through make_codec, so both share the built-in parts
    // they do not replace.
    codec_class
        .def(py::init(&codec_from_paths), py::arg("vocab_path") = py::none(),
             py::arg("router_path") = py::none())
        .def_static("from_data", &codec_from_data, py::arg("wordlist") = py::none(),
                    py::arg("matrix") = py::none(),
                    "A codec from assets in memory: `wordlist` is the bytes of a word-list file or an "
                    "iterable of entries (None: the built-in list); `matrix` is 32 rows of 32 counts "
                    "or the text of a router state (None: the built-in state).")
        .def(
            "compress",
            [](const Codec& c, const TextLike& data) {
                // Uses this codec's assets directly; the Python caller holds the Codec while it
                // runs.
                const InputBytes input(data, "compress", true);
                return compress_with(*c.assets, input);
            },
            py::arg("data"),
            "Packs a str (as UTF-8) or any bytes-like object; gives the same bytes as "
            "lexpak.compress with the same assets.")
        .def(
            "decompress",
            [](const Codec& c, const BufferLike& data, const std::optional<py::int_>& max_output_size) {
                // accept_str is false, unlike module-level decompress, so a str raises TypeError.
                const InputBytes input(data, "decompress", false);
                return to_str(decompress_with(*c.assets, input, output_bound(max_output_size)).view());
            },
            py::arg("data"), py::kw_only(), py::arg("max_output_size") = py::none(),
            "Unpacks to str. Raises LexpakError for a malformed stream or one whose text "
            "would pass max_output_size bytes (UTF-8), UnicodeDecodeError when the packed "
            "bytes were not UTF-8 text.")
        .def(
            "decompress_bytes",
            [](const Codec& c, const BufferLike& data, const std::optional<py::int_>& max_output_size) {
                const InputBytes input(data, "decompress_bytes", false);
                const lexpak::ByteBuffer text = decompress_with(*c.assets, input, output_bound(max_output_size));
                // No UTF-8 check: the decoded bytes are returned exactly as they are.
                return py::bytes(text.view().data(), text.size());
            },
            py::arg("data"), py::kw_only(), py::arg("max_output_size") = py::none(),
            "Unpacks to exactly the bytes that were compressed, whatever they are.")
        .def("compress_many", &compress_many, py::arg("items"), py::arg("threads") = py::int_(0),
             "compress() of every item, in order, spread over `threads` threads (0: all cores).")
        .def(
            "decompress_many",
            [](const Codec& c, const BufferItems& items, const py::int_& threads,
               const std::optional<py::int_>& max_output_size) {
                // The texts are decoded in parallel, and the strs are made afterwards, one by one
                // with the GIL. A decode error there raises without an item prefix.
                const std::vector<lexpak::ByteBuffer> texts =
                    decompress_items(c, items, threads, output_bound(max_output_size));
                py::typing::List<py::str> out(texts.size());
                for (size_t i = 0; i < texts.size(); ++i) out[i] = to_str(texts[i].view());
                return out;
            },
            py::arg("items"), py::arg("threads") = py::int_(0), py::kw_only(),
            py::arg("max_output_size") = py::none(),
            "decompress() of every item, in order, spread over `threads` threads (0: all cores).")
        .def(
            "decompress_many_bytes",
            [](const Codec& c, const BufferItems& items, const py::int_& threads,
               const std::optional<py::int_>& max_output_size) {
                const std::vector<lexpak::ByteBuffer> texts =
                    decompress_items(c, items, threads, output_bound(max_output_size));
                py::typing::List<py::bytes> out(texts.size());
                for (size_t i = 0; i < texts.size(); ++i) out[i] = py::bytes(texts[i].view().data(), texts[i].size());
                return out;
            },
            py::arg("items"), py::arg("threads") = py::int_(0), py::kw_only(),
            py::arg("max_output_size") = py::none(),
            "decompress_bytes() of every item, in order, spread over `threads` threads.")
        .def(
            "train_router",
            [](const Codec& c, const TextLike& corpus) {
                // The counting runs without the GIL. The new codec keeps this codec's vocabulary,
                // sketch and word-list digest, and its router digest is taken from the counted
                // matrix's JSON.
                const InputBytes input(corpus, "train_router", true);
                TransitionMatrix trained;
                {
                    py::gil_scoped_release release;
                    const VocabData& vd = *c.assets->vocab;
                    trained = lexpak::count_transitions(input.bytes(), vd.vocab_to_idx,
                                                        vd.expert_count, vd.expert_size);
                }
                const std::string digest = sha256(lexpak::matrix_to_json(trained));
                Codec out = with_assets(c, std::make_shared<const Assets>(lexpak::make_assets(
                                               c.assets->vocab, std::move(trained), c.assets->sketch)));
                out.router_source_digest = digest;
                return out;
            },
            py::arg("corpus"),
            "A codec with this word list and a router trained on `corpus` (a str or bytes-like "
            "text; not a path), counting from a matrix of ones as lexpak.train does.")
        .def(
            "tokenize",
            [](const Codec& c, const TextLike& text) {
                const InputBytes input(text, "tokenize", true);
                lexpak::SpannedText spans;
                {
                    py::gil_scoped_release release;
                    // Spans are byte offsets into the input, so the tuples below slice the very
                    // bytes that were tokenized.
                    spans = lexpak::tokenize_spans(input.bytes(), c.assets->vocab->vocab_to_idx,
                                                   c.assets->sketch.get());
                }
                const std::string_view t = input.bytes();
                py::typing::List<py::typing::Tuple<py::bytes, py::bytes>> tokens;
                for (const lexpak::TokenSpan& s : spans.tokens) {
                    tokens.append(py::make_tuple(py::bytes(t.substr(s.word_begin, s.word_end - s.word_begin)),
                                                 py::bytes(t.substr(s.word_end, s.spacing_end - s.word_end))));
                }
                return py::make_tuple(py::bytes(t.substr(0, spans.leading_len)), tokens);
            },
            py::arg("text"),
            "(leading whitespace, [(word, spacing), ...]): the tokens the codec codes the text as, "
            "phrases merged and unknown words cut into known pieces.")
        .def(
            "router_state", [](const Codec& c) { return lexpak::matrix_to_json(c.assets->matrix); },
            "The router matrix in the compact text form of a router state file.")
        .def_property_readonly(
            "fingerprint",
            [](const Codec& c) {
                // Computed lazily, with the GIL held, and cached in the mutable member. Copies
                // made before the first call do not see the cached value.
                if (!c.fingerprint) {
                    c.fingerprint = std::make_shared<const std::string>(
                        fingerprint_of(*c.assets).cast<std::string>());
                }
                return py::bytes(*c.fingerprint);
            },
            "SHA-256 identifying the assets by their content (entries, experts, matrix).")
        .def_property_readonly(
            "matrix",
            [](const Codec& c) {
                py::typing::List<py::typing::List<int>> rows;
                for (const auto& row : c.assets->matrix) rows.append(py::cast(row));
                return rows;
            },
            "The starting router matrix, 32 rows of 32 counts.")
        .def_property_readonly(
            "expert_size", [](const Codec& c) { return c.assets->vocab->expert_size; },
            "Vocabulary entries per expert (32 experts).")
        .def_property_readonly(
            "_source_digests",
            [](const Codec& c) {
                // Raw 32-byte digests, or None for a built-in part.
                auto digest = [](const std::optional<std::string>& d) -> py::object {
                    return d ? py::object(py::bytes(*d)) : py::object(py::none());
                };
                return py::make_tuple(digest(c.vocab_source_digest), digest(c.router_source_digest));
            })
        .def("__repr__",
             [](const Codec& c) {
                 auto source = [](const std::optional<std::string>& d) {
                     return d ? std::string("given") : std::string("built-in");
                 };
                 return "<lexpak.Codec word list: " + source(c.vocab_source_digest) +
                        ", router: " + source(c.router_source_digest) + ", " +
                        std::to_string(c.assets->vocab->vocab.size()) + " entries>";
             })
        .def(py::pickle(
            [](const Codec& c) {
                // Built-in parts are pickled as None, so unpickling takes them from the built-in
                // codec. A given word list travels as rebuilt text and a given matrix as JSON.
                auto digest = [](const std::optional<std::string>& d) -> py::object {
                    return d ? py::object(py::bytes(*d)) : py::object(py::none());
                };
                py::object words = c.vocab_source_digest
                                       ? py::object(py::bytes(wordlist_of(*c.assets->vocab)))
                                       : py::object(py::none());
                py::object matrix = c.router_source_digest
                                        ? py::object(py::str(lexpak::matrix_to_json(c.assets->matrix)))
                                        : py::object(py::none());
                return py::make_tuple(words, matrix, digest(c.vocab_source_digest),
                                      digest(c.router_source_digest));
            },
            [](const py::tuple& state) {
                // Anything other than a 4-tuple is refused before any asset is rebuilt.
                if (state.size() != 4) throw py::value_error("not a pickled lexpak.Codec");
                auto as_arg = [](const py::handle& h) {
                    return h.is_none() ? std::nullopt
                                       : std::optional<py::object>(py::reinterpret_borrow<py::object>(h));
                };
                const auto words = as_arg(state[0]);
                const auto matrix = as_arg(state[1]);
                // Rebuilt through from_data: the bytes are parsed as word-list text and the str as
                // router-state text.
                Codec c = codec_from_data(words ? std::optional<WordListArg>(WordListArg(*words)) : std::nullopt,
                                          matrix ? std::optional<MatrixArg>(MatrixArg(*matrix)) : std::nullopt);
                auto digest = [](const py::handle& d) -> std::optional<std::string> {
                    if (d.is_none()) return std::nullopt;
                    return d.cast<std::string>();
                };
                // The stored digests overwrite the ones from_data just computed. For a file-based
                // word list, those would be digests of the rebuilt text rather than of the file.
                c.vocab_source_digest = digest(state[2]);
                c.router_source_digest = digest(state[3]);
                return c;
            }));

    // Users meet these as lexpak.Codec and lexpak.compress, ...
    codec_class.attr("__module__") = "lexpak";
    // So that these functions show up as lexpak.init and the like in reprs and help.
    for (const char* name : {"init", "compress", "decompress", "train"}) {
        m.attr(name).attr("__module__") = "lexpak";
    }

    m.def(
        "_default_codec",
        []() {
            ensure_initialized();
            // Returns a copy of the Codec struct, sharing the default's assets and fingerprint
            // pointer.
            return *g_default;
        },
        "The codec behind init/compress/decompress/train (initialised on first use).");
    m.def(
        "_builtin_wordlist", []() { return py::bytes(lexpak::builtin_wordlist_text()); },
        "The built-in word list, one entry a line.");

    m.def(
        "held_out",
        [](const py::typing::Iterable<TextLike>& messages, const py::int_& every_arg) {
            // A negative `every` is clamped to 0, which holds out nothing. TrainingCounter.add
            // raises for a negative holdout instead.
            const auto every = static_cast<uint64_t>(std::max(0LL, int_of<long long>(every_arg)));
            const py::list list(messages);
            py::typing::List<bool> out;
            for (const py::handle item : list) {
                const InputBytes input(item, "held_out", true);
                out.append(held_out(input.bytes(), every));
            }
            return out;
        },
        py::arg("messages"), py::arg("every"),
        "For each message, whether training holds it out: one in `every`, by its hash, "
        "whatever order or partition it comes in.");

    py::class_<PyTrainingCounter>(m, "TrainingCounter", R"(TrainingCounter(phrases=None, *, candidates=False, capacity=4194304)

Counts for training a word list on messages, with the codec's own tokenizer.
Every message counts each distinct token (word and spacing) once by its
lowercased word: as "codable", or as "mixed" when no casing code restores its
letter case. Runs of two or three words joined by single spaces merge when
they are one of `phrases`. With `candidates`, each distinct run of two or
three words (before merging) counts once per message too, as "phrase".

At most `capacity` keys are kept: beyond it the rarest are dropped and
`floor` grows, so that any count may fall short by at most `floor` and every
key whose count exceeds it is kept; a restricted() copy counts only those
keys, exactly. Counters merge (for counts made apart, as by Dask workers)
and pickle.)")
        .def(py::init([](const std::optional<Phrases>& phrases, bool candidates, const py::int_& capacity) {
                 // `capacity` must fit size_t. The phrase index is built while the GIL is held.
                 return PyTrainingCounter{
                     lexpak::TrainingCounter(phrase_index(phrases), candidates, int_of<size_t>(capacity))};
             }),
             py::arg("phrases") = py::none(), py::kw_only(), py::arg("candidates") = false,
             py::arg("capacity") = py::int_(size_t{1} << 22))
        .def("add", &count_messages, py::arg("messages"), py::arg("threads") = py::int_(1),
             py::arg("holdout") = py::int_(0), py::arg("held") = py::none(),
             "Counts the messages on `threads` threads (0: all cores). With holdout=k, the "
             "messages training holds out (see held_out) are counted into `held` instead, or "
             "not at all when `held` is None.")
        .def(
            "merge",
            [](PyTrainingCounter& self, const PyTrainingCounter& other) {
                // Merging a counter into itself reads from a settled snapshot, so the merge never
                // reads the counts it is writing.
                if (&self == &other) {
                    const PyTrainingCounter twin(other);
                    py::gil_scoped_release release;
                    self.settled().merge(twin.counter);
                    return;
                }
                // Both counters settle under their own locks, one after the other, and the merge
                // then runs without the GIL.
                py::gil_scoped_release release;
                self.settled().merge(other.settled());
            },
            py::arg("other"), "Adds another counter's counts (and floor) to this one.")
        .def(
            "restricted", [](const PyTrainingCounter& self) { return PyTrainingCounter{self.settled().restricted()}; },
            "A counter of the same keys, every count 0, that counts only those keys.")
        .def("counts", &counts_of, py::arg("kind"), py::arg("minimum") = py::int_(1),
             py::arg("limit") = py::int_(0),
             "The counts of one kind ('codable', 'mixed' or 'phrase') of at least `minimum`, "
             "by lowercased key; with a `limit`, only the most frequent keys, at most that many.")
        .def(
            "total",
            [](const PyTrainingCounter& self, const std::string& kind) {
                const auto wanted = counter_kind(kind);
                uint64_t sum = 0;
                self.settled().for_each([&](lexpak::TrainingCounter::Kind k, std::string_view, uint64_t c) {
                    if (k == wanted) sum += c;
                });
                return sum;
            },
            py::arg("kind"), "The sum of the counts of one kind.")
        .def(
            "copy", [](const PyTrainingCounter& self) { return PyTrainingCounter(self); },
            "An independent copy.")
        .def_property_readonly("floor", [](const PyTrainingCounter& self) { return self.settled().floor(); },
                               "How far below its true value any count may be, after pruning.")
        .def_property_readonly("messages", [](const PyTrainingCounter& self) { return self.settled().messages(); })
        .def_property_readonly("bytes", [](const PyTrainingCounter& self) { return self.settled().bytes(); })
        .def("__len__", [](const PyTrainingCounter& self) { return self.settled().size(); })
        .def(py::pickle(
            [](const PyTrainingCounter& self) {
                // The state is the phrase keys and the serialized counts. Unpickling numbers the
                // phrases again in the stored order.
                py::list phrases;
                for (const auto& [key, value] : *self.settled().phrases()) phrases.append(py::bytes(key));
                return py::make_tuple(phrases, py::bytes(self.settled().serialize()));
            },
            [](const py::tuple& state) {
                // Anything other than a 2-tuple is refused before deserializing.
                if (state.size() != 2) throw py::value_error("not pickled training counts");
                const std::string data = state[1].cast<std::string>();
                return PyTrainingCounter{lexpak::TrainingCounter::deserialize(
                    data, phrase_index(Phrases(py::reinterpret_borrow<py::object>(state[0]))))};
            }));
}
