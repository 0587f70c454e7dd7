#include "vocab.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <functional>
#include <limits>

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
constexpr unsigned char kCaseBit = 'a' - 'A';
// Offsets into a pool are 32-bit: far more than a word list of the largest
// size read (kMaxWordListBytes) ever needs.
constexpr size_t kMaxPoolBytes = UINT32_MAX;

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
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | kCaseBit);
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

// No more entries than lines, plus the tables that may be appended; sizing
// the index once keeps it from growing while reading.
size_t max_entry_count(const std::string& text) {
    const auto line_feeds = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    return line_feeds + 1 + COMMON_AFFIXES.size() + COMMON_PHRASES.size();
}

void check_pool(size_t bytes) {
    if (bytes > kMaxPoolBytes) throw std::length_error("vocabulary text over 4 GiB");
}

}  // namespace

// ---------------------------------------------------------------------------
// VocabIndex

VocabIndex::VocabIndex(std::initializer_list<std::pair<std::string_view, int>> entries) {
    reserve(entries.size());
    for (const auto& [key, value] : entries) emplace(key, value);
}

void VocabIndex::reserve(size_t keys, size_t pool_bytes) {
    offsets_.reserve(keys + 1);
    values_.reserve(keys);
    if (pool_bytes != 0) pool_.reserve(pool_bytes);
    // At most half full, so probes stay short.
    const size_t wanted = std::bit_ceil(std::max<size_t>(16, keys * 2));
    if (wanted > slots_.size()) {
        slots_.assign(wanted, kEmpty);
        for (uint32_t ord = 0; ord < values_.size(); ++ord) {
            const uint64_t hash = hash_bytes(key(ord));
            size_t i = hash & (slots_.size() - 1);
            while (slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
            slots_[i] = (hash & ~uint64_t{UINT32_MAX}) | (ord + 1);
        }
    }
}

void VocabIndex::grow() { reserve(std::max<size_t>(16, values_.size() * 2)); }

size_t VocabIndex::probe(std::string_view k, uint64_t hash) const {
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = hash & ~uint64_t{UINT32_MAX};
    size_t i = hash & mask;
    while (slots_[i] != kEmpty) {
        const uint64_t slot = slots_[i];
        if ((slot & ~uint64_t{UINT32_MAX}) == tag && key(static_cast<uint32_t>(slot) - 1) == k) break;
        i = (i + 1) & mask;
    }
    return i;
}

void VocabIndex::note_length(size_t length) {
    max_key_len_ = std::max(max_key_len_, length);
    const auto len = static_cast<uint32_t>(length);
    auto at = std::lower_bound(key_lengths_.begin(), key_lengths_.end(), len, std::greater<>());
    if (at == key_lengths_.end() || *at != len) key_lengths_.insert(at, len);
}

void VocabIndex::add(std::string_view k, uint64_t hash, int value, size_t slot) {
    check_pool(pool_.size() + k.size());
    const auto ordinal = static_cast<uint32_t>(values_.size());
    pool_.append(k);
    offsets_.push_back(static_cast<uint32_t>(pool_.size()));
    values_.push_back(value);
    slots_[slot] = (hash & ~uint64_t{UINT32_MAX}) | (ordinal + 1);
    note_length(k.size());
}

std::pair<VocabIndex::const_iterator, bool> VocabIndex::emplace(std::string_view k, uint64_t hash,
                                                                int value) {
    if ((values_.size() + 1) * 2 > slots_.size()) grow();
    const size_t slot = probe(k, hash);
    if (slots_[slot] != kEmpty) return {const_iterator(this, static_cast<uint32_t>(slots_[slot]) - 1), false};
    add(k, hash, value, slot);
    return {const_iterator(this, static_cast<uint32_t>(values_.size() - 1)), true};
}

int VocabIndex::insert_or_assign(std::string_view k, uint64_t hash, int value) {
    if ((values_.size() + 1) * 2 > slots_.size()) grow();
    const size_t slot = probe(k, hash);
    if (slots_[slot] != kEmpty) {
        int32_t& held = values_[static_cast<uint32_t>(slots_[slot]) - 1];
        const int replaced = held;
        held = value;
        return replaced;
    }
    add(k, hash, value, slot);
    return kAbsent;
}

void VocabIndex::replace_values(std::vector<int32_t> values) {
    if (values.size() != values_.size()) throw std::invalid_argument("VocabIndex: value count differs");
    values_ = std::move(values);
}

int VocabIndex::lookup(std::string_view k, uint64_t hash) const {
    if (slots_.empty()) return kAbsent;
    const uint64_t slot = slots_[probe(k, hash)];
    return slot == kEmpty ? kAbsent : values_[static_cast<uint32_t>(slot) - 1];
}

int VocabIndex::lookup_lower(const char* text, size_t n, uint64_t hash) const {
    if (slots_.empty()) return kAbsent;
    const size_t mask = slots_.size() - 1;
    const uint64_t tag = hash & ~uint64_t{UINT32_MAX};
    for (size_t i = hash & mask; slots_[i] != kEmpty; i = (i + 1) & mask) {
        const uint64_t slot = slots_[i];
        if ((slot & ~uint64_t{UINT32_MAX}) != tag) continue;
        const uint32_t ord = static_cast<uint32_t>(slot) - 1;
        if (offsets_[ord + 1] - offsets_[ord] == n && equals_lower(text, pool_.data() + offsets_[ord], n)) {
            return values_[ord];
        }
    }
    return kAbsent;
}

VocabIndex::const_iterator VocabIndex::find(std::string_view k) const {
    if (slots_.empty()) return end();
    const uint64_t slot = slots_[probe(k, hash_bytes(k))];
    return slot == kEmpty ? end() : const_iterator(this, static_cast<uint32_t>(slot) - 1);
}

int VocabIndex::at(std::string_view k) const {
    const const_iterator it = find(k);
    if (it == end()) throw std::out_of_range("VocabIndex::at: no such key");
    return (*it).second;
}

bool VocabIndex::operator==(const VocabIndex& other) const {
    if (size() != other.size()) return false;
    for (uint32_t ord = 0; ord < values_.size(); ++ord) {
        const auto it = other.find(key(ord));
        if (it == other.end() || (*it).second != values_[ord]) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// EntryList

void EntryList::reserve(size_t entries, size_t pool_bytes) {
    offsets_.reserve(entries + 1);
    pool_.reserve(pool_bytes + kReadSlack);
    cased_.reserve(entries / 64 + 1);
}

void EntryList::push_back(std::string_view entry) {
    const size_t at = offsets_.back();
    check_pool(at + entry.size() + kReadSlack);
    pool_.resize(at);
    pool_.append(entry);
    pool_.append(kReadSlack, '\0');
    offsets_.push_back(static_cast<uint32_t>(at + entry.size()));
    const size_t i = offsets_.size() - 2;
    if (i % 64 == 0) cased_.push_back(0);
    const bool letter = std::any_of(entry.begin(), entry.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    if (letter) cased_.back() |= uint64_t{1} << (i % 64);
}

bool operator==(const EntryList& list, const std::vector<std::string>& strings) {
    if (list.size() != strings.size()) return false;
    for (size_t i = 0; i < strings.size(); ++i) {
        if (list[i] != strings[i]) return false;
    }
    return true;
}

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

    // Distinct entries in first-seen order; the value is that order.
    VocabIndex seen;
    seen.reserve(max_entry_count(text), text.size());
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view entry = clean_line(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!entry.empty()) seen.emplace(entry, static_cast<int>(seen.size()));
    }
    for (const auto* table : {&COMMON_AFFIXES, &COMMON_PHRASES}) {
        for (const std::string& entry : *table) seen.emplace(entry, static_cast<int>(seen.size()));
    }
    std::string().swap(text);  // the index holds its own copy of every entry

    const size_t total = seen.size();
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
    // index. The tables hold no entry twice, but a repeat would keep its
    // first place.
    std::vector<int32_t> global_of(total, -1);  // by first-seen order
    std::vector<uint32_t> order;                // first-seen order by global index
    order.reserve(total);
    auto place = [&](std::string_view entry) {
        const int seen_at = seen.lookup(entry);
        if (seen_at == VocabIndex::kAbsent || global_of[static_cast<size_t>(seen_at)] >= 0) return;
        global_of[static_cast<size_t>(seen_at)] = static_cast<int32_t>(order.size());
        order.push_back(static_cast<uint32_t>(seen_at));
    };
    for (const std::string& phrase : COMMON_PHRASES) place(phrase);
    for (const std::string& word : COMMON_WORDS) place(word);
    for (const std::string& affix : COMMON_AFFIXES) place(affix);
    for (size_t i = 0; i < total; ++i) {
        if (global_of[i] < 0) {
            global_of[i] = static_cast<int32_t>(order.size());
            order.push_back(static_cast<uint32_t>(i));
        }
    }

    if (messages != nullptr) {
        *messages << "Experts: " << kExpertCount << " | Capacity/Exp: " << expert_size << "\n";
    }

    const size_t padded_size = expert_size * kExpertCount;
    VocabData vd;
    vd.vocab.reserve(padded_size, seen.pool_bytes() + (padded_size - total) * (sizeof kPaddingPrefix + 8));
    for (uint32_t seen_at : order) vd.vocab.push_back(seen.key_at(seen_at));
    std::vector<uint32_t>().swap(order);

    // The index keeps its keys; only their values become global indices.
    seen.replace_values(std::move(global_of));
    vd.vocab_to_idx = std::move(seen);
    // A later equal entry wins, which only happens for a list word spelled
    // like a padding name.
    for (size_t i = total; i < padded_size; ++i) {
        const std::string name = kPaddingPrefix + std::to_string(i);
        vd.vocab.push_back(name);
        const int replaced = vd.vocab_to_idx.insert_or_assign(name, static_cast<int>(i));
        if (replaced != VocabIndex::kAbsent) vd.aliases.emplace_back(replaced, static_cast<int>(i));
    }
    std::sort(vd.aliases.begin(), vd.aliases.end());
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
