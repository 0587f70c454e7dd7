// Codec: the packed stream, its match finder, compressor and decompressor.
//
// Packed stream (empty for the empty text, otherwise):
//   varint N           number of tokens
//   varint L           byte length of the leading whitespace
//   L bytes            the leading whitespace, verbatim
//   rANS payload       every remaining byte (see ans.h)
// No magic, version or checksum: a stream decodes only with the vocabulary and
// starting matrix it was written with.
//
// Every token opens with a tag of tag_model, followed by:
//   0 predicted word   local index (number, local_idx_bits); casing if cased;
//                      spacing code
//   1 expert word      expert (expert_model); local index; casing if cased;
//                      spacing code
//   2 literal          byte length (number, char_len_bits); the bytes
//                      (char_model); spacing code
//   3 back-reference   distance (number, dist_bits); length (number, len_bits)
// Spacing code: sp_tag 0 = one space, 1 = empty, 2 = length + bytes.
// A word is "cased" when its upper- and lowercase forms differ. After every
// token the router copy counts the transition to its expert (31 for literals;
// copied tokens by their own expert).
//
// Every token a writer makes carries at least one byte, so a reader refuses a
// literal whose word and spacing are both empty: nothing else bounds how many
// tokens a few bytes of stream may ask for.
//
// Memory. The reader holds the text and, per token, one byte (its expert) and
// one bit per byte of text (where tokens start), so a stream costs at most
// about 2.3 times its text whatever it asks for. The writer keeps its symbols
// in one or two bytes each (their model statistics are rebuilt backwards at
// the end) and, for the tokens of the match window only (two million behind
// the coding step, a few thousand ahead), their ids, records and the pairs
// the match finder may return to: about 2.5 bytes per byte of text beyond a
// window's worth, which is largest for text whose tokens are all distinct
// (a few hundred MiB for random bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "router.h"
#include "tokenizer.h"
#include "vocab.h"

namespace lexpak {

// Longest literal word or spelled-out spacing one token can carry.
inline constexpr size_t kMaxRunBytes = 32767;

// One set of assets, everything both sides of the codec need: the
// vocabulary (word list, index, expert count and size), its sketch and the
// starting router matrix, also prepared as a table for per-message copies.
// Built once and never changed, so any number of calls and threads may share
// it; codecs that differ only in their router share the vocabulary.
struct Assets {
    std::shared_ptr<const VocabData> vocab;
    std::shared_ptr<const VocabSketch> sketch;
    TransitionMatrix matrix;
    RouterTable router;  // prepare_router(matrix); left empty, each call prepares its own
};

// Checks that `matrix` fits the vocabulary (expert_count x expert_count) and
// sketches the vocabulary unless a sketch of it is given.
Assets make_assets(std::shared_ptr<const VocabData> vocab, TransitionMatrix matrix,
                   std::shared_ptr<const VocabSketch> sketch = nullptr);
// The built-in word list and router state.
const Assets& builtin_assets();

// A packed stream that breaks the format's bounds, or one that would make
// the reader run away; the message says what and where.
class MalformedStream : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};
// A packed stream whose header cannot be read (a length error, as the
// format's reader reports it).
class MalformedHeader : public std::length_error {
public:
    using std::length_error::length_error;
};
// Decoding stopped because the text would pass the caller's bound.
class OutputLimitExceeded : public std::length_error {
public:
    using std::length_error::length_error;
};
// A text the format cannot carry in one stream (more than 2^31 - 1 tokens or
// bytes of leading whitespace).
class TextTooLarge : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

inline constexpr size_t kUnlimitedOutput = std::numeric_limits<size_t>::max();

// Bytes that grow without being copied: past a few hundred kilobytes the
// buffer is a private mapping that mremap extends (moving page tables, not
// bytes), so reaching n bytes never holds much more than n bytes at once, and
// capacity not yet written costs no memory. Move-only.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer() { release(); }
    ByteBuffer(ByteBuffer&& other) noexcept { *this = std::move(other); }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }

    // Grows the capacity to at least n; throws std::bad_alloc.
    void reserve(size_t n) {
        if (n > capacity_) grow(n);
    }
    // Sets the size, leaving any new bytes unwritten.
    void resize_uninitialized(size_t n) {
        reserve(n);
        size_ = n;
    }
    void clear() { size_ = 0; }
    // Gives the memory back.
    void release();
    void append(const void* bytes, size_t n) {
        reserve(size_ + n);
        if (n != 0) std::memcpy(data_ + size_, bytes, n);
        size_ += n;
    }
    void push_back(unsigned char b) {
        if (size_ == capacity_) grow(size_ + 1);
        data_[size_++] = b;
    }
    std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

private:
    void grow(size_t at_least);

    unsigned char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool mapped_ = false;
};

// An array of plain values on a ByteBuffer: grows like it, never copies.
template <typename T>
class GrowArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }
    T& back() { return data_[size_ - 1]; }
    [[gnu::always_inline]] void push_back(const T& v) {
        if (size_ == capacity_) grow(size_ + 1);
        data_[size_++] = v;
    }
    void resize_uninitialized(size_t n) {
        if (n > capacity_) grow(n);
        size_ = n;
    }
    // Grows to n elements, the new ones zero.
    void resize_zeroed(size_t n) {
        const size_t old = size_;
        resize_uninitialized(n);
        if (n > old) std::memset(data_ + old, 0, (n - old) * sizeof(T));
    }
    void reserve(size_t n) {
        if (n > capacity_) grow(n);
    }
    void clear() { size_ = 0; }
    void release() {
        bytes_.release();
        data_ = nullptr;
        size_ = capacity_ = 0;
    }
    size_t capacity_bytes() const { return bytes_.capacity(); }

private:
    [[gnu::noinline]] void grow(size_t at_least) {
        bytes_.resize_uninitialized(size_ * sizeof(T));
        bytes_.reserve(std::max(at_least, capacity_ + capacity_ / 2) * sizeof(T));
        data_ = reinterpret_cast<T*>(bytes_.data());
        capacity_ = bytes_.capacity() / sizeof(T);
    }

    ByteBuffer bytes_;
    T* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

std::vector<unsigned char> compress_adaptive_moe(std::string_view text, const Assets& assets);

// Throws MalformedHeader or MalformedStream for a stream that is malformed in
// a way that would make it read outside its data or run away, and
// OutputLimitExceeded as soon as the text would grow past `max_output` bytes
// (in time and memory proportional to that bound, not to what the stream
// asks for).
std::string decompress_adaptive_moe(std::span<const unsigned char> packed_bytes,
                                    const Assets& assets, size_t max_output = kUnlimitedOutput);
// The same into `text` (emptied first), so a caller can hand the text on
// without a copy; the reader's own working memory is gone when it returns.
void decompress_into(std::span<const unsigned char> packed_bytes, const Assets& assets,
                     size_t max_output, ByteBuffer& text);

}  // namespace lexpak
