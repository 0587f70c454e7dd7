// Vocabulary: the built-in priority tables and the builder that turns a word
// list into the partitioned record VocabData.
//
// Invariants of a built record: `vocab` holds exactly expert_count *
// expert_size entries (the tail padded with "padding<i>"), real entries are
// distinct, non-empty and free of ASCII capitals, and
// vocab[vocab_to_idx[k]] == k for every key k. Global index g lies in expert
// g / expert_size at local index g % expert_size.
//
// Both lists are flat: every entry's bytes live in one pool, and the index is
// an open-addressing table of 8-byte slots, so a record of a million entries
// costs a few tens of megabytes and builds in one pass.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lexpak {

// ---------------------------------------------------------------------------
// Hashing shared by the index, the tokenizer's probes and the codec's tables.
//
// Eight bytes are folded per step and the length only enters at the end, so
// the state after k whole words is common to every prefix holding k whole
// words: the tokenizer hashes all prefixes of a word in one pass. The lower
// variants hash the ASCII-lowercased bytes without making a copy.

inline constexpr size_t kHashWordBytes = 8;

// Eight bytes as a little-endian word, whatever the machine.
inline uint64_t load_word(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, kHashWordBytes);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

// The n <= 8 bytes at p, zero-extended, in the same byte order: two loads
// that may overlap, ORed (overlapping bytes are equal).
inline uint64_t load_tail(const char* p, size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
        if (n >= 4) {
            uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + n - 4, 4);
            return uint64_t{lo} | (uint64_t{hi} << (8 * (n - 4)));
        }
        if (n >= 2) {
            uint16_t lo, hi;
            std::memcpy(&lo, p, 2);
            std::memcpy(&hi, p + n - 2, 2);
            return uint64_t{lo} | (uint64_t{hi} << (8 * (n - 2)));
        }
        return n == 1 ? static_cast<unsigned char>(p[0]) : 0;
    }
    uint64_t w = 0;
    for (size_t i = n; i-- > 0;) w = (w << 8) | static_cast<unsigned char>(p[i]);
    return w;
}

// The high bit of each of the eight bytes that is an ASCII capital A-Z.
inline uint64_t capitals_in(uint64_t w) {
    constexpr uint64_t kLowSeven = 0x7F7F7F7F7F7F7F7FULL;
    constexpr uint64_t kHighBits = 0x8080808080808080ULL;
    constexpr uint64_t kFromA = 0x3F3F3F3F3F3F3F3FULL;      // 0x80 - 'A' per byte
    constexpr uint64_t kBeyondZ = 0x2525252525252525ULL;    // 0x80 - ('Z' + 1) per byte
    const uint64_t low = w & kLowSeven;
    return (low + kFromA) & ~(low + kBeyondZ) & ~w & kHighBits;
}

// A-Z become a-z in all eight bytes at once; bytes 0x80-0xFF never change.
inline uint64_t lower_word(uint64_t w) {
    return w | (capitals_in(w) >> 2);  // 0x80 >> 2 is the case bit 0x20
}

inline uint64_t hash_fold(uint64_t h, uint64_t word) {
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    h = (h ^ word) * kMultiplier;
    return h ^ (h >> 32);
}

inline uint64_t hash_finish(uint64_t h, uint64_t tail, size_t length) {
    constexpr uint64_t kLengthMul = 0xD6E8FEB86659FD93ULL;
    constexpr uint64_t kFinalMul1 = 0xFF51AFD7ED558CCDULL;
    constexpr uint64_t kFinalMul2 = 0xC4CEB9FE1A85EC53ULL;
    constexpr int kShift = 33;
    h ^= tail ^ (static_cast<uint64_t>(length) * kLengthMul);
    h = (h ^ (h >> kShift)) * kFinalMul1;
    h = (h ^ (h >> kShift)) * kFinalMul2;
    return h ^ (h >> kShift);
}

inline constexpr uint64_t kHashSeed = 0x243F6A8885A308D3ULL;

inline uint64_t hash_bytes(std::string_view s) {
    uint64_t h = kHashSeed;
    size_t i = 0;
    for (; i + kHashWordBytes <= s.size(); i += kHashWordBytes) h = hash_fold(h, load_word(s.data() + i));
    return hash_finish(h, load_tail(s.data() + i, s.size() - i), s.size());
}

// hash_bytes of the lowercased bytes of s.
inline uint64_t hash_lower(std::string_view s) {
    uint64_t h = kHashSeed;
    size_t i = 0;
    for (; i + kHashWordBytes <= s.size(); i += kHashWordBytes) {
        h = hash_fold(h, lower_word(load_word(s.data() + i)));
    }
    return hash_finish(h, lower_word(load_tail(s.data() + i, s.size() - i)), s.size());
}

// Whether the n bytes at a and at b are equal; short ones in two loads each.
inline bool equal_bytes(const char* a, const char* b, size_t n) {
    if (n <= kHashWordBytes) return load_tail(a, n) == load_tail(b, n);
    if (n <= 2 * kHashWordBytes) {
        return load_word(a) == load_word(b) && load_word(a + n - kHashWordBytes) == load_word(b + n - kHashWordBytes);
    }
    return std::memcmp(a, b, n) == 0;
}

// Whether the lowercased n bytes at `text` equal the n bytes at `key`.
inline bool equals_lower(const char* text, const char* key, size_t n) {
    size_t i = 0;
    for (; i + kHashWordBytes <= n; i += kHashWordBytes) {
        if (lower_word(load_word(text + i)) != load_word(key + i)) return false;
    }
    return lower_word(load_tail(text + i, n - i)) == load_tail(key + i, n - i);
}

// ---------------------------------------------------------------------------
// The index: lowercase entry text -> global index.

class VocabIndex {
public:
    using value_type = std::pair<std::string_view, int>;

    class const_iterator {
    public:
        using value_type = VocabIndex::value_type;
        using difference_type = std::ptrdiff_t;
        struct Arrow {
            value_type pair;
            const value_type* operator->() const { return &pair; }
        };
        const_iterator() = default;
        const_iterator(const VocabIndex* index, uint32_t ordinal) : index_(index), ordinal_(ordinal) {}
        value_type operator*() const { return {index_->key(ordinal_), index_->values_[ordinal_]}; }
        Arrow operator->() const { return Arrow{**this}; }
        const_iterator& operator++() {
            ++ordinal_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++ordinal_;
            return old;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        const VocabIndex* index_ = nullptr;
        uint32_t ordinal_ = 0;
    };
    using iterator = const_iterator;

    static constexpr int kAbsent = -1;

    VocabIndex() = default;
    VocabIndex(std::initializer_list<std::pair<std::string_view, int>> entries);

    // Room for `keys` keys (and `pool_bytes` bytes of them) without growing.
    void reserve(size_t keys, size_t pool_bytes = 0);
    // Adds key -> value unless the key is present; true when added.
    std::pair<const_iterator, bool> emplace(std::string_view key, int value) {
        return emplace(key, hash_bytes(key), value);
    }
    std::pair<const_iterator, bool> emplace(std::string_view key, uint64_t hash, int value);
    // Adds key -> value, or gives a present key the new value; returns the
    // value it replaced, or kAbsent. `hash` must be hash_bytes(key).
    int insert_or_assign(std::string_view key, uint64_t hash, int value);
    int insert_or_assign(std::string_view key, int value) {
        return insert_or_assign(key, hash_bytes(key), value);
    }
    // Replaces the value of every key: the key added i-th gets values[i].
    void replace_values(std::vector<int32_t> values);

    // The value of `key`, or kAbsent. `hash` must be hash_bytes(key).
    int lookup(std::string_view key, uint64_t hash) const;
    int lookup(std::string_view key) const { return lookup(key, hash_bytes(key)); }
    // The value of the lowercased n bytes at `text`, or kAbsent; `hash` must be
    // hash_lower of them. No copy is made.
    int lookup_lower(const char* text, size_t n, uint64_t hash) const;

    const_iterator find(std::string_view key) const;
    int at(std::string_view key) const;  // throws std::out_of_range when absent
    size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
    bool contains(std::string_view key) const { return find(key) != end(); }

    size_t size() const { return values_.size(); }
    bool empty() const { return values_.empty(); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, static_cast<uint32_t>(values_.size())}; }

    // The key added i-th, and the bytes of all keys.
    std::string_view key_at(size_t ordinal) const { return key(static_cast<uint32_t>(ordinal)); }
    size_t pool_bytes() const { return pool_.size(); }

    size_t max_key_len() const { return max_key_len_; }
    // Every key length that occurs, longest first.
    const std::vector<uint32_t>& key_lengths() const { return key_lengths_; }

    // The same keys with the same values, in any order.
    bool operator==(const VocabIndex& other) const;

private:
    static constexpr uint64_t kEmpty = 0;

    std::string_view key(uint32_t ordinal) const {
        return std::string_view(pool_).substr(offsets_[ordinal], offsets_[ordinal + 1] - offsets_[ordinal]);
    }
    // The slot holding `key`, or the free slot where it would go.
    size_t probe(std::string_view key, uint64_t hash) const;
    void add(std::string_view key, uint64_t hash, int value, size_t slot);
    void grow();
    void note_length(size_t length);

    std::string pool_;                 // keys back to back, in insertion order
    std::vector<uint32_t> offsets_{0};  // key i is pool_[offsets_[i], offsets_[i + 1])
    std::vector<int32_t> values_;
    // (hash >> 32) << 32 | (ordinal + 1); 0 marks a free slot.
    std::vector<uint64_t> slots_;
    size_t max_key_len_ = 0;
    std::vector<uint32_t> key_lengths_;
};

// The entries of a vocabulary by global index, one pool for all their bytes.
class EntryList {
public:
    class const_iterator {
    public:
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        const_iterator(const EntryList* list, size_t i) : list_(list), i_(i) {}
        std::string_view operator*() const { return (*list_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++i_;
            return old;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        const EntryList* list_ = nullptr;
        size_t i_ = 0;
    };
    using iterator = const_iterator;
    using value_type = std::string_view;

    void reserve(size_t entries, size_t pool_bytes);
    void push_back(std::string_view entry);

    std::string_view operator[](size_t i) const {
        return std::string_view(pool_).substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
    }
    // The bytes of entry i, followed by at least kReadSlack readable bytes.
    const char* data(size_t i) const { return pool_.data() + offsets_[i]; }
    size_t length(size_t i) const { return offsets_[i + 1] - offsets_[i]; }
    // Whether entry i holds an ASCII letter (a casing code travels with it).
    bool cased(size_t i) const { return (cased_[i / 64] >> (i % 64)) & 1; }

    static constexpr size_t kReadSlack = 16;
    size_t size() const { return offsets_.size() - 1; }
    bool empty() const { return size() == 0; }
    std::string_view back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    bool operator==(const EntryList& other) const {
        return pool_ == other.pool_ && offsets_ == other.offsets_;
    }
    friend bool operator==(const EntryList& list, const std::vector<std::string>& strings);

private:
    std::string pool_;  // the entries back to back, then kReadSlack zero bytes
    std::vector<uint32_t> offsets_{0};
    std::vector<uint64_t> cased_;  // bit i: entry i holds a letter
};

inline constexpr int kExpertCount = 32;
// Local indices travel as numbers of at most 15 bits.
inline constexpr int kMaxExpertSize = 32768;

struct VocabData {
    EntryList vocab;
    VocabIndex vocab_to_idx;
    int expert_count = 0;
    int expert_size = 0;
    // The few entries whose text a later padding slot took over in the index
    // (a list word spelled like a padding name): (global index, index its
    // text maps to), ascending. Every other entry maps to its own index.
    std::vector<std::pair<int, int>> aliases;

    // vocab_to_idx of vocab[g], without a lookup.
    int index_of_entry(int g) const {
        for (const auto& [entry, target] : aliases) {
            if (entry == g) return target;
        }
        return g;
    }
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
