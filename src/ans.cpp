/*
 * Implements range-style ANS coding over adaptive frequency models. ANSStream records each symbol
 * as an action: either an adaptive symbol with its cumulative start, width and total, or a block
 * of uniform bits. assemble_payload then lays out a coded pass as a header byte (state byte count
 * plus a flag bit), the final state big-endian, an optional list of read indices in gaps, and
 * 32-bit words last-first. ANSDecoder and SymbolReader parse that layout, refill words whenever
 * the state drops below L, and do no refill at the listed read indices. Reader and writer must
 * update the same AdaptiveModel in the same order of symbols, or every later slot differs. Numbers
 * are coded as a bit-length symbol plus the bits below the leading one, and lengths in headers as
 * 7-bit varints.
 */
#include "ans.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <limits>
#include <stdexcept>
#include <utility>

namespace lexpak {

namespace {

constexpr const char* kSlotOutOfBounds = "ANS find_symbol: slot out of bounds";

constexpr int kWordBits = 32;
constexpr int kWordBytes = kWordBits / 8;
// It is only read inside an assert, so builds without asserts would otherwise warn that it is
// unused.
[[maybe_unused]] constexpr int kMaxNumberSymbols = 32;  // bit lengths 0..31 cover every int
constexpr unsigned kFlaggedBit = 0x80;  // a plain first byte never exceeds 8
constexpr unsigned kByteMask = 0xFF;

constexpr unsigned kVarintGroupBits = 7;
constexpr unsigned kVarintGroupMask = 0x7F;
constexpr unsigned kVarintMoreBit = 0x80;
constexpr unsigned kMaxVarintBytes = 10;
constexpr uint64_t kLastVarintGroupMax = 1;  // the tenth group holds bit 63 only
constexpr uint64_t kPlainInitialState = 1;

// Bytes of the final state in the header: as few as hold it, at least one.
int byte_count(uint64_t v) {
    int n = 1;
    while (v >>= 8) ++n;
    return n;
}

}  // namespace

// Appends in place so headers build without temporaries.
void append_varint(std::vector<unsigned char>& out, uint64_t val) {
    while (val > kVarintGroupMask) {
        out.push_back(static_cast<unsigned char>((val & kVarintGroupMask) | kVarintMoreBit));
        val >>= kVarintGroupBits;
    }
    out.push_back(static_cast<unsigned char>(val));
}

namespace {

// Next payload byte, or 0 past the end without moving: the reader is lenient.
inline unsigned take_byte(const std::vector<unsigned char>& data, size_t& ptr) {
    return ptr < data.size() ? data[ptr++] : 0;
}

}  // namespace

// bound[d] is X_MAX / d. For d ≥ 2, magic[d] is the ceiling of 2^(63+l) / d and shift[d] is l - 1,
// where l = ceil(log2 d); for d = 3, l = 2, magic is the ceiling of 2^65/3 and shift is 1. Entries
// for d = 1 stay zero. The function-local static is built once even with several threads, and it
// is never freed.
const Reciprocals& reciprocals() {
    // Built on the heap once: the table is too big for a thread's stack.
    static const Reciprocals* const table = [] {
        auto* r = new Reciprocals{};
        for (uint32_t d = 1; d <= kMaxDivisor; ++d) r->bound[d] = X_MAX / d;
        for (uint32_t d = 2; d <= kMaxDivisor; ++d) {
            const int l = std::bit_width(d - 1);  // ceil(log2 d)
            const uint128_t numerator = static_cast<uint128_t>(1) << (63 + l);
            r->magic[d] = static_cast<uint64_t>((numerator + d - 1) / d);
            r->shift[d] = static_cast<uint8_t>(l - 1);
        }
        return r;
    }();
    return *table;
}

// ---------------------------------------------------------------------------
// AdaptiveModel

AdaptiveModel::AdaptiveModel(int size)
    : freqs(static_cast<size_t>(std::max(size, 0)), 1),
      cumul(freqs.size() + 1),
      total(static_cast<int32_t>(freqs.size())) {
    // A size below one leaves an empty model, because std::max clamps negative sizes to zero;
    // read_adaptive refuses such a model by its zero total.
    assert(size >= 1);
    for (size_t i = 0; i < cumul.size(); ++i) cumul[i] = static_cast<int32_t>(i);
}

// Frequencies are used as given, so zeros make zero-width symbols, which find_symbol passes over
// and write_adaptive asserts against.
AdaptiveModel::AdaptiveModel(std::vector<int> init_freqs)
    : freqs(std::move(init_freqs)), cumul(freqs.size() + 1) {
    int64_t running = 0;
    for (size_t i = 0; i < freqs.size(); ++i) {
        running += freqs[i];
        // The first update adds one before rescaling, so leave room for it.
        assert(running < std::numeric_limits<int32_t>::max());
        cumul[i + 1] = static_cast<int32_t>(running);
    }
    total = static_cast<int32_t>(running);
}

void AdaptiveModel::get_stats(int sym, int& out_cum, int& out_freq, int& out_total) const {
    assert(sym >= 0 && static_cast<size_t>(sym) < freqs.size());
    out_cum = cumul[static_cast<size_t>(sym)];
    out_freq = freqs[static_cast<size_t>(sym)];
    out_total = total;
}

// Each update costs time linear in the symbols after sym, because every cumulative entry past it
// shifts. At kRescaleLimit the (f >> 1) | 1 rule maps 7 to 3, 6 to 3, 1 to 1, and even 0 to 1, so
// a zero-width symbol gains a slot after rescaling.
void AdaptiveModel::update(int sym) {
    assert(sym >= 0 && static_cast<size_t>(sym) < freqs.size());
    ++freqs[static_cast<size_t>(sym)];
    ++total;
    for (size_t i = static_cast<size_t>(sym) + 1; i < cumul.size(); ++i) ++cumul[i];
    if (total < kRescaleLimit) return;
    // Halve to odd values so no symbol ever loses its last slot.
    int32_t running = 0;
    cumul[0] = 0;
    for (size_t i = 0; i < freqs.size(); ++i) {
        freqs[i] = (freqs[i] >> 1) | 1;
        running += freqs[i];
        cumul[i + 1] = running;
    }
    total = running;
}

// Example: freqs {2,0,3} give cumul {0,2,2,5}. For slot 2 the search moves lo past symbol 1, whose
// empty range [2,2) ends at the slot, and returns symbol 2.
int AdaptiveModel::find_symbol(int slot, int& out_cum, int& out_freq) const {
    if (freqs.empty()) throw std::runtime_error(kSlotOutOfBounds);
    // Lowest symbol whose range ends after slot; zero-width symbols are passed over.
    size_t lo = 0;
    size_t hi = freqs.size() - 1;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (cumul[mid + 1] <= slot)
            lo = mid + 1;
        else
            hi = mid;
    }
    // The search always stops at some index, so this check is what refuses a slot that is negative
    // or not below the total.
    if (cumul[lo] <= slot && slot < cumul[lo + 1]) {
        out_cum = cumul[lo];
        out_freq = freqs[lo];
        return static_cast<int>(lo);
    }
    throw std::runtime_error(kSlotOutOfBounds);
}

// ---------------------------------------------------------------------------
// ANSStream

void ANSStream::write_adaptive(AdaptiveModel& model, int sym) {
    ANSAction action;
    action.type = ANSAction::ADAPTIVE;
    model.get_stats(sym, action.cum_low, action.freq, action.total_val);
    assert(action.freq >= 1);  // a zero-width symbol has no slot to code
    actions.push_back(action);
    model.update(sym);
}

// Zero bits record nothing, just as read_uniform returns 0 without touching the state.
void ANSStream::write_uniform(int val, int bits) {
    if (bits <= 0) return;
    assert(bits <= kMaxUniformBits);
    assert(val >= 0 && static_cast<uint32_t>(val) < (uint32_t{1} << bits));
    ANSAction action;
    action.type = ANSAction::UNIFORM;
    action.val = val;
    action.bits = bits;
    actions.push_back(action);
}

std::vector<unsigned char> ANSStream::finalize() const {
    RecordedActions source(actions);
    std::vector<unsigned char> out;
    // Words come out at a few bits per action; a quarter word each is ample.
    finalize_actions(source, actions.size() / 4 + 1, out);
    return out;
}

// Words are written last to first, four bytes each, high byte first. Read indices are taken in
// reverse order and written as gaps from zero: a stored list {9, 4} becomes count 2, then gaps 4
// and 5.
void assemble_payload(const CodingPass& pass, bool flagged, std::vector<unsigned char>& out) {
    const int state_bytes = byte_count(pass.state);
    out.reserve(out.size() + 1 + static_cast<size_t>(state_bytes) + pass.words.size() * kWordBytes +
                (flagged ? kMaxVarintBytes * (pass.faults.size() + 1) : 0));
    // Example: a state of 0x10000 needs three bytes, so the first byte is 0x03, or 0x83 when
    // flagged.
    out.push_back(static_cast<unsigned char>(state_bytes | (flagged ? kFlaggedBit : 0)));
    for (int b = state_bytes - 1; b >= 0; --b)
        out.push_back(static_cast<unsigned char>((pass.state >> (8 * b)) & kByteMask));
    if (flagged) {
        append_varint(out, pass.faults.size());
        uint64_t previous = 0;
        for (auto it = pass.faults.rbegin(); it != pass.faults.rend(); ++it) {
            append_varint(out, *it - previous);
            previous = *it;
        }
    }
    const size_t words_at = out.size();
    out.resize(words_at + pass.words.size() * kWordBytes);
    unsigned char* p = out.data() + words_at;
    for (auto it = pass.words.rbegin(); it != pass.words.rend(); ++it) {
        const uint32_t w = *it;
        p[0] = static_cast<unsigned char>(w >> 24);
        p[1] = static_cast<unsigned char>(w >> 16);
        p[2] = static_cast<unsigned char>(w >> 8);
        p[3] = static_cast<unsigned char>(w);
        p += kWordBytes;
    }
}

// ---------------------------------------------------------------------------
// ANSDecoder

ANSDecoder::ANSDecoder(const std::vector<unsigned char>& payload) : payload_data(payload) {
    if (payload_data.empty()) {
        x = kPlainInitialState;
        return;
    }
    const unsigned first = payload_data[0];
    ptr = 1;
    const bool flagged = (first & kFlaggedBit) != 0;
    const unsigned state_bytes = flagged ? first & ~kFlaggedBit : first;
    x = 0;
    for (unsigned i = 0; i < state_bytes; ++i) x = (x << 8) | take_byte(payload_data, ptr);
    if (!flagged) return;

    const uint64_t count = decode_varint(payload_data, ptr);
    // Every entry takes at least one byte, so damaged counts cannot balloon memory.
    skip_reads_.reserve(static_cast<size_t>(std::min<uint64_t>(count, payload_data.size() - ptr)));
    uint64_t index = 0;
    // The loop stops at the end of the payload, so a count larger than the entries present yields
    // only those entries.
    for (uint64_t k = 0; k < count && ptr < payload_data.size(); ++k) {
        index += decode_varint(payload_data, ptr);
        skip_reads_.push_back(index);
    }
    if (!skip_reads_.empty()) next_skip_read_ = skip_reads_[0];
}

// A short tail is padded with zeros below the bytes that remain: the two bytes AB CD become
// 0xABCD0000.
uint32_t ANSDecoder::read_word() {
    if (ptr < payload_data.size() && payload_data.size() - ptr >= kWordBytes) {
        const unsigned char* p = payload_data.data() + ptr;
        ptr += kWordBytes;
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
               uint32_t{p[3]};
    }
    uint32_t w = 0;
    for (int i = 0; i < kWordBytes; ++i) w = (w << 8) | take_byte(payload_data, ptr);
    return w;
}

void ANSDecoder::renormalize() {
    // Every call counts as one read, including calls at a listed index. With the list {4, 9}, the
    // fifth and tenth calls refill nothing; past the end of the payload, no call refills either.
    if (reads_++ == next_skip_read_) {
        // The writer emitted nothing here although the state is below L.
        ++next_skip_;
        next_skip_read_ = next_skip_ < skip_reads_.size() ? skip_reads_[next_skip_]
                                                          : std::numeric_limits<uint64_t>::max();
        return;
    }
    while (x < L && ptr < payload_data.size()) x = (x << kWordBits) | read_word();
}

// Example: with a total of 10 and x = 37, q is 3 and the slot is 7; if the symbol covers [5,8),
// its width is 3 and x becomes 3 × 3 + 2 = 11. The model is then updated and the state refilled,
// in the same order as the writer.
int ANSDecoder::read_adaptive(AdaptiveModel& model) {
    // An empty model has no slot at all; refuse before dividing by its total.
    if (model.total <= 0) throw std::runtime_error(kSlotOutOfBounds);
    const uint64_t total = static_cast<uint32_t>(model.total);
    const uint64_t q = x / total;
    const int slot = static_cast<int>(x % total);
    int cum = 0;
    int freq = 0;
    const int sym = model.find_symbol(slot, cum, freq);
    x = q * static_cast<uint32_t>(freq) + static_cast<uint32_t>(slot - cum);
    model.update(sym);
    renormalize();
    return sym;
}

// Example: with 3 bits and x = 0b101101, the value is 5 and x becomes 0b101.
int ANSDecoder::read_uniform(int bits) {
    if (bits <= 0) return 0;
    assert(bits <= kMaxUniformBits);
    const uint64_t val = x & ((uint64_t{1} << bits) - 1);
    x >>= bits;
    renormalize();
    return static_cast<int>(val);
}

// ---------------------------------------------------------------------------
// SymbolReader

namespace {

// decode_varint over a span, with its leniency.
uint64_t lenient_varint(std::span<const unsigned char> data, size_t& ptr) {
    uint64_t result = 0;
    unsigned shift = 0;
    while (ptr < data.size()) {
        const unsigned b = data[ptr++];
        if (shift < 64) result |= static_cast<uint64_t>(b & kVarintGroupMask) << shift;
        if (b < kVarintMoreBit) break;
        if (shift < 64) shift += kVarintGroupBits;
    }
    return result;
}

}  // namespace

// The header is the same one ANSDecoder reads, but the gap list is not stored: skip_at_ marks
// where it starts and skips_left_ counts the entries actually present. On return, ptr sits on the
// first word.
SymbolReader::SymbolReader(std::span<const unsigned char> payload) : data_(payload) {
    if (data_.empty()) {
        x = kPlainInitialState;
        return;
    }
    const unsigned first = data_[0];
    ptr = 1;
    const bool flagged = (first & kFlaggedBit) != 0;
    const unsigned state_bytes = flagged ? first & ~kFlaggedBit : first;
    x = 0;
    for (unsigned i = 0; i < state_bytes; ++i) x = (x << 8) | (ptr < data_.size() ? data_[ptr++] : 0);
    if (!flagged) return;

    // The list is walked once here to find where the words begin, and read
    // again, gap by gap, as the reads reach it.
    const uint64_t count = lenient_varint(data_, ptr);
    skip_at_ = ptr;
    for (uint64_t k = 0; k < count && ptr < data_.size(); ++k) {
        lenient_varint(data_, ptr);
        ++skips_left_;
    }
    if (skips_left_ != 0) {
        next_skip_read_ = 0;
        next_skip();
    }
}

// When no entries are left, UINT64_MAX is set so that the read counter does not meet it in
// practice.
void SymbolReader::next_skip() {
    if (skips_left_ == 0) {
        next_skip_read_ = UINT64_MAX;
        return;
    }
    --skips_left_;
    // Gaps add up from zero, wrapping like the list ANSDecoder keeps.
    next_skip_read_ = (next_skip_read_ == UINT64_MAX ? 0 : next_skip_read_) + lenient_varint(data_, skip_at_);
}

// Bytes past the end read as zero, so a short tail is padded below the bytes that remain.
uint32_t SymbolReader::read_word() {
    if (data_.size() - ptr >= kWordBytes) {
        const unsigned char* p = data_.data() + ptr;
        ptr += kWordBytes;
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    }
    uint32_t w = 0;
    for (int i = 0; i < kWordBytes; ++i) w = (w << 8) | (ptr < data_.size() ? data_[ptr++] : 0);
    return w;
}

// ---------------------------------------------------------------------------
// Number and varint codes

void get_number_parts(int val, int& out_bits, int& out_rem_bits, int& out_rem_val) {
    assert(val >= 0);
    const auto v = static_cast<uint32_t>(val);
    out_bits = std::bit_width(v);
    if (out_bits == 0) {
        out_rem_bits = 0;
        out_rem_val = 0;
        return;
    }
    out_rem_bits = out_bits - 1;
    out_rem_val = static_cast<int>(v & ((uint32_t{1} << out_rem_bits) - 1));
}

// Zero writes only the length symbol. Coding val needs a model with more than bit_width(val)
// symbols, so every non-negative int needs 32.
void write_number(ANSStream& stream, int val, AdaptiveModel& bits_model) {
    assert(val >= 0);
    int bits = 0;
    int rem_bits = 0;
    int rem_val = 0;
    get_number_parts(val, bits, rem_bits, rem_val);
    stream.write_adaptive(bits_model, bits);
    stream.write_uniform(rem_val, rem_bits);
}

// Reversal of write_number: reading symbol 4 and then the uniform value 5 gives 8 | 5 = 13.
int read_number(ANSDecoder& stream, AdaptiveModel& bits_model) {
    assert(bits_model.freqs.size() <= static_cast<size_t>(kMaxNumberSymbols));
    const int bits = stream.read_adaptive(bits_model);
    if (bits == 0) return 0;
    const int rem_bits = bits - 1;
    const uint32_t high = uint32_t{1} << rem_bits;
    return static_cast<int>(high | static_cast<uint32_t>(stream.read_uniform(rem_bits)));
}

std::vector<unsigned char> encode_varint(uint64_t val) {
    std::vector<unsigned char> out;
    out.reserve(kMaxVarintBytes);
    append_varint(out, val);
    return out;
}

// Same rules as lenient_varint: it ends at a byte below 0x80 or at the end of data, and drops
// groups past 64 bits.
uint64_t decode_varint(const std::vector<unsigned char>& data, size_t& ptr) {
    uint64_t result = 0;
    unsigned shift = 0;
    while (ptr < data.size()) {
        const unsigned b = data[ptr++];
        if (shift < 64) result |= static_cast<uint64_t>(b & kVarintGroupMask) << shift;
        if (b < kVarintMoreBit) break;
        if (shift < 64) shift += kVarintGroupBits;
    }
    return result;
}

// It fails when the data runs out, when a tenth group holds more than bit 63, or when an eleventh
// byte would be needed; for example, nine 0x80 bytes followed by 0x02 fail. ptr has still advanced
// over the bytes read when it returns nullopt.
std::optional<uint64_t> decode_varint_strict(std::span<const unsigned char> data, size_t& ptr) {
    uint64_t result = 0;
    for (unsigned i = 0; i < kMaxVarintBytes; ++i) {
        if (ptr >= data.size()) return std::nullopt;
        const unsigned b = data[ptr++];
        const uint64_t group = b & kVarintGroupMask;
        if (i == kMaxVarintBytes - 1 && group > kLastVarintGroupMax) return std::nullopt;
        result |= group << (kVarintGroupBits * i);
        if (b < kVarintMoreBit) return result;
    }
    return std::nullopt;
}

}  // namespace lexpak
