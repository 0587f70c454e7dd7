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
#include <functional>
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

// Builds the vocabulary from the word-list file at `filepath`, or from the
// built-in list when it cannot be opened (the empty path included). Writes its
// progress lines to std::cerr. Throws std::invalid_argument when the list is
// too large for the format (expert_size above kMaxExpertSize).
VocabData load_and_partition_wordlist(const std::string& filepath);

}  // namespace lexpak
