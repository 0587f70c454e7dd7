// Vocabulary: the built-in priority tables and the builder that turns a word
// list into the partitioned record VocabData.
//
// Invariants of a built record: `vocab` holds exactly expert_count *
// expert_size entries (the tail padded with "padding<i>"), real entries are
// distinct, non-empty and free of ASCII capitals, and
// vocab[vocab_to_idx[k]] == k for every key k. Global index g lies in expert
// g / expert_size at local index g % expert_size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lexpak {

// Lets the index be probed with string views, so lookups never allocate.
struct StringHash {
    using is_transparent = void;
    // Not noexcept: that lets the map cache hash codes, so probes skip rehashing.
    size_t operator()(std::string_view s) const {
        return std::hash<std::string_view>{}(s);
    }
};

using VocabIndex = std::unordered_map<std::string, int, StringHash, std::equal_to<>>;

inline constexpr int kExpertCount = 32;
// Local indices travel as numbers of at most 15 bits.
inline constexpr int kMaxExpertSize = 32768;

struct VocabData {
    std::vector<std::string> vocab;
    VocabIndex vocab_to_idx;
    int expert_count = 0;
    int expert_size = 0;
};

extern const std::vector<std::string> COMMON_AFFIXES;
extern const std::vector<std::string> COMMON_PHRASES;
extern const std::vector<std::string> COMMON_WORDS;

// Largest asset files read: far above any real word list (the format's
// largest holds 1,048,576 entries) or router state, far below what would
// exhaust memory.
inline constexpr uint64_t kMaxWordListBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxRouterStateBytes = uint64_t{1} << 20;

// An asset file read whole, or why it was not. Only regular files are read:
// a directory, FIFO or device is never opened for reading, so nothing can
// hang or grow without end.
struct AssetFile {
    enum class Status { kRead, kCannotOpen, kNotRegular, kTooLarge };
    Status status = Status::kCannotOpen;
    int error = 0;       // errno when kCannotOpen (or a read error)
    bool directory = false;  // kNotRegular: the path is a directory
    uint64_t size = 0;   // kTooLarge: the file's size
    std::string bytes;   // kRead: the whole content
};
AssetFile read_asset_file(const std::string& path, uint64_t max_bytes);

// Builds the vocabulary from the text of a word list, writing the two
// progress lines to `messages` unless it is null. `label` names the list in
// errors. Throws std::invalid_argument when the list is too large for the
// format (expert_size above kMaxExpertSize).
VocabData build_vocabulary(std::string text, const std::string& label, std::ostream* messages);

// The vocabulary of the built-in word list, built once per process and shared.
std::shared_ptr<const VocabData> builtin_vocabulary();
// The built-in word list's text.
std::string builtin_wordlist_text();

// Builds the vocabulary from the word-list file at `filepath`, or from the
// built-in list when it cannot be opened for whatever reason (missing,
// unreadable, a directory or other non-regular file, the empty path). Writes
// its progress lines to std::cerr. Throws std::invalid_argument when the list
// is too large for the format, or the file larger than kMaxWordListBytes.
VocabData load_and_partition_wordlist(const std::string& filepath);
// The same; *file_bytes receives the bytes of the file when it was read, and
// nothing when the built-in list took its place, so a caller can identify
// the source.
VocabData load_and_partition_wordlist(const std::string& filepath,
                                      std::optional<std::string>* file_bytes);

}  // namespace lexpak
