#include "vocab.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "embedded_assets.h"

namespace lexpak {

const std::vector<std::string> COMMON_AFFIXES = {
    "ing", "ed", "ly", "tion", "ment", "ness", "able", "ible", "ous", "ist",
    "ism", "ity", "ers", "est", "pre", "pro", "dis", "mis", "un", "re",
};

const std::vector<std::string> COMMON_PHRASES = {
    "of the",   "in the",        "to the",          "on the",  "and the",
    "for the",  "to be",         "it is",           "that the", "with the",
    "at the",   "by the",        "from the",        "this is", "will be",
    "he is",    "she is",        "martin luther",   "luther king",
    "abraham lincoln",           "new york",        "united states",
    "one of",   "out of",        "as a",            "in a",    "for a",
    "to a",     "with a",        "of his",          "in his",  "to his",
    "and his",  "for his",       "he has",          "has been", "have been",
};

const std::vector<std::string> COMMON_WORDS = {
    "the",  "be",   "to",    "of",   "and",  "a",    "in",   "that",
    "have", "i",    "it",    "for",  "not",  "on",   "with", "he",
    "as",   "you",  "do",    "at",   "this", "but",  "his",  "by",
    "from", "they", "we",    "say",  "her",  "she",  "or",   "an",
    "will", "my",   "one",   "all",  "would", "there", "their", "what",
};

namespace {

constexpr char kPaddingPrefix[] = "padding";

// Closes a descriptor on every path out of the reader.
struct FileDescriptor {
    int fd;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The built-in pieces may cut a line in two, so they are joined before
// splitting; one reservation keeps the join to a single allocation.
std::string join_embedded_pieces() {
    size_t total = 0;
    for (size_t i = 0; i < EMBEDDED_VOCAB_CHUNK_COUNT; ++i) {
        total += std::strlen(EMBEDDED_VOCAB_CHUNKS[i]);
    }
    std::string text;
    text.reserve(total);
    for (size_t i = 0; i < EMBEDDED_VOCAB_CHUNK_COUNT; ++i) {
        text.append(EMBEDDED_VOCAB_CHUNKS[i]);
    }
    return text;
}

// Lowering only maps A-Z and never touches CR, LF or space, so the whole text
// can be lowered before it is cut into lines and cleaned.
void lower_ascii_in_place(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

// Trailing CR, LF and spaces go first, then leading spaces; tabs and every
// other byte belong to the entry.
std::string_view clean_line(std::string_view line) {
    while (!line.empty() &&
           (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
        line.remove_suffix(1);
    }
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    return line;
}

// Every distinct entry of the text in first-seen order, as views into `text`,
// which must outlive them.
void collect_entries(const std::string& text, std::vector<std::string_view>& raw_words,
                     std::unordered_set<std::string_view>& seen) {
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        const std::string_view entry = clean_line(line);
        if (!entry.empty() && seen.insert(entry).second) raw_words.push_back(entry);
    }
}

// No more entries than lines, plus the tables that may be appended; sizing
// the set and list once keeps them from growing while reading.
size_t max_entry_count(const std::string& text) {
    const auto line_feeds = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    return line_feeds + 1 + COMMON_AFFIXES.size() + COMMON_PHRASES.size();
}

}  // namespace

AssetFile read_asset_file(const std::string& path, uint64_t max_bytes) {
    AssetFile file;
    if (path.empty() || path.find('\0') != std::string::npos) {
        file.error = ENOENT;
        return file;
    }
    // Non-blocking, so that opening a FIFO without a writer returns at once;
    // it is then refused as not regular before anything is read.
    FileDescriptor fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (fd.fd < 0) {
        file.error = errno;
        return file;
    }
    struct stat info {};
    if (::fstat(fd.fd, &info) != 0) {
        file.error = errno;
        return file;
    }
    if (!S_ISREG(info.st_mode)) {
        file.status = AssetFile::Status::kNotRegular;
        file.directory = S_ISDIR(info.st_mode);
        return file;
    }
    file.size = static_cast<uint64_t>(info.st_size);
    if (file.size > max_bytes) {
        file.status = AssetFile::Status::kTooLarge;
        return file;
    }
    // The size is a hint (a file may grow while read, /proc files say 0):
    // read to the end, but never past the limit.
    std::string bytes;
    bytes.reserve(static_cast<size_t>(file.size));
    char buffer[1 << 16];
    while (true) {
        const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Nothing read at all: as unreadable as a file that cannot be opened.
            if (bytes.empty()) {
                file.error = errno;
                return file;
            }
            break;  // a read error ends the reading; what was read counts
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
        if (bytes.size() > max_bytes) {
            file.status = AssetFile::Status::kTooLarge;
            file.size = bytes.size();
            return file;
        }
    }
    file.status = AssetFile::Status::kRead;
    file.bytes = std::move(bytes);
    return file;
}

VocabData build_vocabulary(std::string text, const std::string& label, std::ostream* messages) {
    lower_ascii_in_place(text);

    // Views point into `text` and into the constant tables, both alive until
    // the record is built.
    std::vector<std::string_view> raw_words;
    std::unordered_set<std::string_view> seen;
    const size_t expected = max_entry_count(text);
    raw_words.reserve(expected);
    seen.reserve(expected);
    collect_entries(text, raw_words, seen);
    for (const auto* table : {&COMMON_AFFIXES, &COMMON_PHRASES}) {
        for (const std::string& entry : *table) {
            if (seen.insert(entry).second) raw_words.push_back(entry);
        }
    }

    const size_t total = raw_words.size();
    if (messages != nullptr) {
        *messages << "Loaded " << total << " unique tokens (including N-Grams).\n";
    }

    const size_t expert_size = (total + kExpertCount - 1) / kExpertCount;
    if (expert_size > static_cast<size_t>(kMaxExpertSize)) {
        throw std::invalid_argument(
            "Word list " + label + " has " + std::to_string(total) +
            " entries with the built-in phrases and affixes; at most " +
            std::to_string(kExpertCount * kMaxExpertSize) + " fit in " +
            std::to_string(kExpertCount) + " experts");
    }

    // The priority block: phrases and affixes are always present, common
    // words only when the list has them, so a word the list lacks takes no
    // index. `already` keeps the block free of repeats.
    std::vector<std::string_view> sorted_vocab;
    sorted_vocab.reserve(total);
    std::unordered_set<std::string_view> already;
    already.reserve(COMMON_PHRASES.size() + COMMON_WORDS.size() + COMMON_AFFIXES.size());
    auto add_priority = [&](std::string_view entry) {
        if (already.insert(entry).second) sorted_vocab.push_back(entry);
    };
    for (const std::string& phrase : COMMON_PHRASES) add_priority(phrase);
    for (const std::string& word : COMMON_WORDS) {
        if (seen.count(word) != 0) add_priority(word);
    }
    for (const std::string& affix : COMMON_AFFIXES) add_priority(affix);
    for (std::string_view entry : raw_words) {
        if (already.count(entry) == 0) sorted_vocab.push_back(entry);
    }

    if (messages != nullptr) {
        *messages << "Experts: " << kExpertCount << " | Capacity/Exp: " << expert_size << "\n";
    }

    const size_t padded_size = expert_size * kExpertCount;
    VocabData vd;
    vd.vocab.reserve(padded_size);
    for (std::string_view entry : sorted_vocab) vd.vocab.emplace_back(entry);
    for (size_t i = total; i < padded_size; ++i) {
        vd.vocab.push_back(kPaddingPrefix + std::to_string(i));
    }

    // Sized up front so filling never rehashes; a later equal entry wins,
    // which only happens for a list word spelled like a padding name.
    vd.vocab_to_idx.reserve(padded_size);
    for (size_t i = 0; i < padded_size; ++i) {
        vd.vocab_to_idx.insert_or_assign(vd.vocab[i], static_cast<int>(i));
    }
    vd.expert_count = kExpertCount;
    vd.expert_size = static_cast<int>(expert_size);
    return vd;
}

std::string builtin_wordlist_text() { return join_embedded_pieces(); }

std::shared_ptr<const VocabData> builtin_vocabulary() {
    // Built on first use; the record never changes, so every caller may share it.
    static std::once_flag once;
    static std::shared_ptr<const VocabData> shared;
    std::call_once(once, [] {
        shared = std::make_shared<const VocabData>(
            build_vocabulary(join_embedded_pieces(), "(built-in)", nullptr));
    });
    return shared;
}

VocabData load_and_partition_wordlist(const std::string& filepath) {
    return load_and_partition_wordlist(filepath, nullptr);
}

VocabData load_and_partition_wordlist(const std::string& filepath,
                                      std::optional<std::string>* file_bytes) {
    if (file_bytes != nullptr) file_bytes->reset();
    AssetFile file = read_asset_file(filepath, kMaxWordListBytes);
    if (file.status == AssetFile::Status::kTooLarge) {
        throw std::invalid_argument("Word list '" + filepath + "' holds " + std::to_string(file.size) +
                                    " bytes; lexpak reads word lists of at most " +
                                    std::to_string(kMaxWordListBytes) + " bytes");
    }
    if (file.status != AssetFile::Status::kRead) {
        std::cerr << "'" << filepath
                  << "' not found on disk. Loading embedded vocabulary chunks from binary...\n";
        return build_vocabulary(join_embedded_pieces(), "'" + filepath + "'", &std::cerr);
    }
    if (file_bytes != nullptr) *file_bytes = file.bytes;
    return build_vocabulary(std::move(file.bytes), "'" + filepath + "'", &std::cerr);
}

}  // namespace lexpak
