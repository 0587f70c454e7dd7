// Packed stream writer and reader. The layout and token grammar are described
// in codec.h; both sides advance the same models and router copy in lockstep.
#include "codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "ans.h"
#include "tokenizer.h"

namespace lexpak {

// ---------------------------------------------------------------------------
// ByteBuffer

namespace {

// Below this a buffer lives on the heap; above it, in its own mapping.
constexpr size_t kMappedFrom = size_t{256} << 10;
constexpr size_t kPageBytes = 4096;

size_t round_to_pages(size_t n) { return (n + kPageBytes - 1) / kPageBytes * kPageBytes; }

}  // namespace

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
}

void ByteBuffer::release() {
    if (data_ != nullptr) {
#ifdef __linux__
        if (mapped_) {
            ::munmap(data_, capacity_);
        } else {
            std::free(data_);
        }
#else
        std::free(data_);
#endif
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
}

void ByteBuffer::grow(size_t at_least) {
    if (at_least > std::numeric_limits<size_t>::max() / 2) throw std::bad_alloc();
    const size_t wanted = std::max({at_least, capacity_ + capacity_ / 2, size_t{64}});
#ifdef __linux__
    if (wanted >= kMappedFrom) {
        const size_t bytes = round_to_pages(wanted);
        void* p = MAP_FAILED;
        if (mapped_) {
            p = ::mremap(data_, capacity_, bytes, MREMAP_MAYMOVE);
        } else {
            p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p != MAP_FAILED && size_ != 0) std::memcpy(p, data_, size_);
            if (p != MAP_FAILED) std::free(data_);
        }
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<unsigned char*>(p);
        capacity_ = bytes;
        mapped_ = true;
        return;
    }
#endif
    void* p = std::realloc(data_, wanted);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<unsigned char*>(p);
    capacity_ = wanted;
}

namespace {

enum Tag : int { kTagPredicted = 0, kTagExpert = 1, kTagLiteral = 2, kTagBackref = 3 };
enum SpacingTag : int { kSpacingOneSpace = 0, kSpacingEmpty = 1, kSpacingSpelled = 2 };

// Match finder parameters.
constexpr int kMaxWindow = 2000000;
constexpr int kMaxChain = 128;
constexpr int kGoodEnoughLen = 32;

constexpr uint64_t kMaxHeaderValue = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
constexpr size_t kVarintBytes = 5;  // of a header value

// A token that changes neither the coder state nor the read position codes
// (vocab[e * expert_size], " ") for a predicted expert e. There are at most
// 32 such tokens, and the match finder turns any repeat of one into a
// back-reference, so a writer never makes more than this many in a row.
constexpr int kMaxStateless = 32;
// Writers never make a back-reference of length zero; a stream may hold a few,
// but a run of them would spin the reader without producing output.
constexpr int kMaxEmptyBackrefs = 1 << 16;

// Working memory above this is given back after a call instead of being kept
// for the next call on the thread.
constexpr size_t kKeptScratchBytes = size_t{4} << 20;

// ---------------------------------------------------------------------------
// Models

// The nine adaptive models of one message. Every call copies a prepared
// template, so setting them up costs one copy and no allocation.
struct Models {
    PrefixModel<4> tag{{8, 1, 1, 1}};
    PrefixModel<4> casing{{8, 1, 1, 1}};
    PrefixModel<kExpertCount> expert;
    PrefixModel<3> spacing{{8, 2, 1}};
    ByteModel chars;
    PrefixModel<16> local_idx_bits{{1, 1, 2, 4, 8, 16, 32, 64, 128, 64, 32, 16, 8, 4, 2, 1}};
    PrefixModel<32> dist_bits;
    PrefixModel<32> len_bits;
    PrefixModel<16> char_len_bits{{1, 2, 4, 8, 16, 32, 64, 32, 16, 8, 4, 2, 1, 1, 1, 1}};
};

const Models kFreshModels{};

// The bit length of a number and the bits below its leading one.
struct NumberParts {
    int bits;
    int rem_bits;
    uint32_t rem;
};

NumberParts number_parts(uint32_t v) {
    const int bits = std::bit_width(v);
    const int rem_bits = bits == 0 ? 0 : bits - 1;
    return NumberParts{bits, rem_bits, rem_bits == 0 ? 0 : v & ((uint32_t{1} << rem_bits) - 1)};
}

// ---------------------------------------------------------------------------
// The writer.
//
// Symbols are coded only in finalize, last to first, so until then each is
// kept: while they fit kStoredActionBytes, as the statistics the coder needs
// (eight bytes each); after that, in a log of one or two bytes per symbol,
// whose statistics finalize rebuilds by taking the counts back from the
// models' final state, symbol by symbol, restoring a model from a saved copy
// where it had been rescaled. Each log record ends in a header byte (kind in
// the high three bits, symbol in the low five), so the log reads backwards:
//   kind 0-3   tag, casing, spacing tag, expert: the header alone
//   kind 4-6   local index, distance, length numbers: the bits below the
//              leading one in ceil((bits - 1) / 8) bytes, then the header
//              with the bit length
//   kind 7     a byte run (literal word or spelled spacing): the bytes, the
//              bits of its length below the leading one, then the header with
//              the length's bit length
// Texts of a few megabytes never reach the log; longer ones cost about one
// byte of log per symbol instead of eight.

constexpr size_t kStoredActionBytes = size_t{4} << 20;

enum LogKind : unsigned {
    kLogTag = 0,
    kLogCasing,
    kLogSpacing,
    kLogExpert,
    kLogLocalIndex,
    kLogDistance,
    kLogLength,
    kLogRun,
};
constexpr int kLogKindShift = 5;
constexpr unsigned kLogSymbolMask = (1u << kLogKindShift) - 1;

constexpr size_t rem_bytes(int rem_bits) { return static_cast<size_t>(rem_bits + 7) / 8; }

// Rescale points of one model: before its n-th update (0-based) it was saved.
struct RescalePoints {
    std::vector<uint64_t> update_index;
    std::vector<uint16_t> states;  // kStateWords per point, in order

    void clear() {
        update_index.clear();
        states.clear();
    }
};

class Writer {
public:
    enum ModelId { kTag, kCasing, kSpacing, kExpert, kChars, kLocalIndex, kDistance, kLength, kCharLength, kModelCount };

    Writer(GrowArray<uint64_t>& stored, GrowArray<unsigned char>& log, std::array<RescalePoints, kModelCount>& rescales)
        : stored_(stored), log_(log), rescales_(rescales), m_(kFreshModels) {
        stored_.clear();
        log_.clear();
        for (RescalePoints& r : rescales_) r.clear();
    }

    // Called between coding steps, where the log may take over.
    void end_step() {
        if (storing_ && stored_.size() * sizeof(uint64_t) >= kStoredActionBytes) storing_ = false;
    }

    void tag(int t) { symbol(m_.tag, kTag, kLogTag, t); }
    void casing(int c) { symbol(m_.casing, kCasing, kLogCasing, c); }
    void expert(int e) { symbol(m_.expert, kExpert, kLogExpert, e); }
    void spacing(std::string_view sp) {
        if (sp.size() == 1 && sp[0] == ' ') {
            symbol(m_.spacing, kSpacing, kLogSpacing, kSpacingOneSpace);
        } else if (sp.empty()) {
            symbol(m_.spacing, kSpacing, kLogSpacing, kSpacingEmpty);
        } else {
            symbol(m_.spacing, kSpacing, kLogSpacing, kSpacingSpelled);
            run(sp);
        }
    }
    void local_index(uint32_t v) { number(m_.local_idx_bits, kLocalIndex, kLogLocalIndex, v); }
    void distance(uint32_t v) { number(m_.dist_bits, kDistance, kLogDistance, v); }
    void length(uint32_t v) { number(m_.len_bits, kLength, kLogLength, v); }
    // A literal word or spelled spacing: its length, then its bytes.
    void run(std::string_view bytes) {
        const NumberParts p = number_parts(static_cast<uint32_t>(bytes.size()));
        if (storing_) {
            store(m_.char_len_bits, p.bits);
            if (p.rem_bits > 0) stored_.push_back(pack_uniform(p.rem, p.rem_bits));
            for (unsigned char c : bytes) store(m_.chars, c);
            return;
        }
        count(m_.char_len_bits, kCharLength, p.bits);
        for (unsigned char c : bytes) count(m_.chars, kChars, c);
        log_bytes(bytes.data(), bytes.size());
        log_rem(p);
        log_header(kLogRun, p.bits);
        logged_actions_ += 1 + (p.rem_bits > 0 ? 1 : 0) + bytes.size();
    }

    // Appends the payload of everything written to `out`.
    void finalize(std::vector<unsigned char>& out);
    // Likely payload bytes at most: symbols code to well under four bits each.
    size_t payload_hint() const { return (stored_.size() + logged_actions_) / 2 + 16; }

private:
    template <class M>
    void store(M& model, int sym) {
        stored_.push_back(pack_symbol(model.cum(sym), model.freq(sym), model.total()));
        model.update(sym);
    }
    template <class M>
    void count(M& model, ModelId id, int sym) {
        // A rescale loses the counts; the state before it is kept to go back to.
        if (model.total() + 1 >= kModelRescaleLimit) {
            RescalePoints& points = rescales_[id];
            points.update_index.push_back(updates_[id]);
            const size_t at = points.states.size();
            points.states.resize(at + M::kStateWords);
            model.save(points.states.data() + at);
        }
        ++updates_[id];
        model.update(sym);
    }
    template <class M>
    void symbol(M& model, ModelId id, LogKind kind, int sym) {
        if (storing_) {
            store(model, sym);
            return;
        }
        count(model, id, sym);
        log_header(kind, sym);
        ++logged_actions_;
    }
    template <class M>
    void number(M& model, ModelId id, LogKind kind, uint32_t v) {
        const NumberParts p = number_parts(v);
        if (storing_) {
            store(model, p.bits);
            if (p.rem_bits > 0) stored_.push_back(pack_uniform(p.rem, p.rem_bits));
            return;
        }
        count(model, id, p.bits);
        log_rem(p);
        log_header(kind, p.bits);
        logged_actions_ += 1 + (p.rem_bits > 0 ? 1 : 0);
    }
    void log_header(LogKind kind, int sym) {
        log_.push_back(static_cast<unsigned char>((kind << kLogKindShift) | static_cast<unsigned>(sym)));
    }
    void log_rem(const NumberParts& p) {
        for (size_t k = 0; k < rem_bytes(p.rem_bits); ++k) log_.push_back(static_cast<unsigned char>(p.rem >> (8 * k)));
    }
    void log_bytes(const char* p, size_t n) {
        const size_t at = log_.size();
        log_.resize_uninitialized(at + n);
        if (n != 0) std::memcpy(log_.data() + at, p, n);
    }

    friend class LogReplay;

    GrowArray<uint64_t>& stored_;
    GrowArray<unsigned char>& log_;
    std::array<RescalePoints, kModelCount>& rescales_;
    Models m_;
    bool storing_ = true;
    std::array<uint64_t, kModelCount> updates_{};  // counted while logging
    uint64_t logged_actions_ = 0;
};

// Every action written, last first, with each symbol's statistics as the
// model held them when it was written: the logged ones rebuilt backwards from
// the final models, then the stored ones.
class LogReplay {
public:
    // The models are copied, not built and then overwritten: a short
    // message would notice.
    explicit LogReplay(const Writer& w) : w_(w), m_(w.m_) {}

    uint64_t action_count() const { return w_.stored_.size() + w_.logged_actions_; }
    void restart() {
        m_ = w_.m_;
        updates_ = w_.updates_;
        for (size_t i = 0; i < next_rescale_.size(); ++i) next_rescale_[i] = w_.rescales_[i].update_index.size();
        at_ = w_.log_.size();
        pending_ = Pending::kNone;
    }

    bool previous(CodingAction& a) {
        if (pending_ == Pending::kNone && at_ == 0) return false;
        return previous_logged(a);
    }
    std::span<const uint64_t> packed() const { return {w_.stored_.data(), w_.stored_.size()}; }

private:
    enum class Pending { kNone, kChars, kRem, kBits };

    bool previous_logged(CodingAction& a) {
        const unsigned char* log = w_.log_.data();
        switch (pending_) {
            case Pending::kChars:
                if (chars_left_ > 0) {
                    --chars_left_;
                    symbol(m_.chars, Writer::kChars, log[--at_], a);
                    return true;
                }
                [[fallthrough]];
            case Pending::kRem:
                if (pending_rem_bits_ > 0) {
                    a = CodingAction::uniform(pending_rem_, pending_rem_bits_);
                    pending_rem_bits_ = 0;
                    pending_ = Pending::kBits;
                    return true;
                }
                [[fallthrough]];
            case Pending::kBits:
                pending_ = Pending::kNone;
                bits_symbol(a);
                return true;
            case Pending::kNone:
                break;
        }
        const unsigned header = log[--at_];
        const auto kind = static_cast<LogKind>(header >> kLogKindShift);
        const int sym = static_cast<int>(header & kLogSymbolMask);
        switch (kind) {
            case kLogTag: symbol(m_.tag, Writer::kTag, sym, a); return true;
            case kLogCasing: symbol(m_.casing, Writer::kCasing, sym, a); return true;
            case kLogSpacing: symbol(m_.spacing, Writer::kSpacing, sym, a); return true;
            case kLogExpert: symbol(m_.expert, Writer::kExpert, sym, a); return true;
            default: break;
        }
        // A number, possibly with a run of bytes before it.
        const NumberParts p = read_rem(sym);
        bits_kind_ = kind;
        bits_ = sym;
        pending_rem_bits_ = p.rem_bits;
        pending_rem_ = p.rem;
        if (kind == kLogRun) {
            chars_left_ = sym == 0 ? 0 : (uint32_t{1} << (sym - 1)) | p.rem;
            pending_ = Pending::kChars;
        } else {
            pending_ = Pending::kRem;
        }
        return previous_logged(a);
    }

    NumberParts read_rem(int bits) {
        const int rem_bits = bits == 0 ? 0 : bits - 1;
        const size_t n = rem_bytes(rem_bits);
        at_ -= n;
        uint32_t rem = 0;
        const unsigned char* p = w_.log_.data() + at_;
        for (size_t k = 0; k < n; ++k) rem |= uint32_t{p[k]} << (8 * k);
        return NumberParts{bits, rem_bits, rem};
    }

    template <class M>
    void symbol(M& model, Writer::ModelId id, int sym, CodingAction& a) {
        uint64_t& updates = updates_[id];
        size_t& next = next_rescale_[id];
        const RescalePoints& points = w_.rescales_[id];
        --updates;
        if (next > 0 && points.update_index[next - 1] == updates) {
            --next;
            model.restore(points.states.data() + next * M::kStateWords);
        } else {
            model.uncount(sym);
        }
        a = CodingAction{model.cum(sym), model.freq(sym), model.total()};
    }

    void bits_symbol(CodingAction& a) {
        switch (bits_kind_) {
            case kLogLocalIndex: symbol(m_.local_idx_bits, Writer::kLocalIndex, bits_, a); break;
            case kLogDistance: symbol(m_.dist_bits, Writer::kDistance, bits_, a); break;
            case kLogLength: symbol(m_.len_bits, Writer::kLength, bits_, a); break;
            default: symbol(m_.char_len_bits, Writer::kCharLength, bits_, a); break;
        }
    }

    const Writer& w_;
    Models m_;
    std::array<uint64_t, Writer::kModelCount> updates_{};
    std::array<size_t, Writer::kModelCount> next_rescale_{};
    size_t at_ = 0;
    Pending pending_ = Pending::kNone;
    uint32_t chars_left_ = 0;
    int pending_rem_bits_ = 0;
    uint32_t pending_rem_ = 0;
    LogKind bits_kind_ = kLogRun;
    int bits_ = 0;
};

void Writer::finalize(std::vector<unsigned char>& out) {
    LogReplay replay(*this);
    // Words come out at a few bits per action; a quarter word each is ample.
    const uint64_t actions = replay.action_count();
    finalize_actions(replay, static_cast<size_t>(actions / 4 + 1), out);
}

// ---------------------------------------------------------------------------
// The compressor's tokens.
//
// Each token is reduced to an id: equal tokens (word and spacing) share one,
// equal words share a word record. Comparing runs of tokens and finding a
// word's recorded positions then cost no string work.
//
// Tokens are interned a window ahead of the coding step, and ids live in a
// ring: a match reaches at most kMaxWindow tokens back, and so at most as far
// ahead. Tokens and words last seen before the window can never be matched
// again, so they are swept out now and then and their ids given to new ones:
// what the compressor holds per token is bounded by the window, not by the
// text.

constexpr uint32_t kNoToken = std::numeric_limits<uint32_t>::max();
constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Tokens are interned this far ahead of the coding step; a match that runs
// further interns more as it goes (a run is shorter than its distance, so
// never more than a window ahead). Random text thus holds the tokens of one
// window, not two.
constexpr size_t kLookahead = size_t{1} << 15;
// Token ids by position, modulo this: the window behind the coding step, a
// window ahead, the lookahead and a block of slack.
constexpr size_t kIdRing = size_t{1} << 22;
static_assert(kIdRing >= 2 * static_cast<size_t>(kMaxWindow) + kLookahead + (size_t{1} << 17));

// What the compressor keeps per distinct word (the tokenizer's word ids);
// all zero until the word is met in a token, and again once it is forgotten.
struct WordRecord {
    uint32_t length;
    int32_t global;   // vocabulary index of a vocabulary word, else -1
    int8_t casing;
    bool cased;
    bool ready;
    uint32_t recorded;  // positions of the word the match finder has recorded
    // The word's tokens with the two common spacings, + 1 (0: none yet).
    uint32_t with_space;
    uint32_t with_nothing;
};

// A distinct token, with what coding it needs, so the main loop reads one
// record per token.
struct TokenRecord {
    uint32_t word;     // kNone once the token is forgotten
    uint32_t spacing;  // kSpaceId, kEmptyId, or a spelled spacing's id
    uint32_t newest;   // newest recorded position holding the token, or kNone
    uint32_t last;     // latest position holding it
    // The first pair this token starts, (token, pair_next), keeps its newest
    // position here rather than in the pair table: most tokens of a text
    // that repeats little never start a second.
    uint32_t pair_next;
    uint32_t pair_newest;  // + 1 (0: none)
    uint32_t bytes;    // word and spacing
    uint32_t word_length;
    int32_t global;    // the word's vocabulary index, or -1 for a literal
    int8_t casing;
    bool cased;
    uint8_t expert;    // what get_actual_expert gives for the word
};

constexpr uint32_t kSpaceId = 0;
constexpr uint32_t kEmptyId = 1;

// Open addressing over 32-bit ids, at most half full; a slot holds the high
// half of the key's hash beside id + 1 (0: free), so most mismatches are
// told apart without reading the key, and slots are placed by that half.
class TaggedSlots {
public:
    void reset(size_t expected) {
        const size_t wanted = std::bit_ceil(std::max<size_t>(16, expected * 2));
        if (slots_.size() != wanted) {
            slots_.assign(wanted, 0);
        } else {
            std::fill(slots_.begin(), slots_.end(), 0);
        }
        count_ = 0;
    }
    // The id whose key matches, or kNoToken with `slot` where it would go;
    // `same(id)` compares keys.
    template <class Same>
    uint32_t find(uint64_t hash, Same same, size_t& slot) const {
        const size_t mask = slots_.size() - 1;
        const uint64_t tag = hash >> 32;
        for (size_t i = tag & mask;; i = (i + 1) & mask) {
            const uint64_t v = slots_[i];
            if (v == 0) {
                slot = i;
                return kNoToken;
            }
            if ((v >> 32) == tag) {
                const auto id = static_cast<uint32_t>(v) - 1;
                if (same(id)) return id;
            }
        }
    }
    // Adds id at `slot`; grows when half full.
    void add(uint32_t id, uint64_t hash, size_t slot) {
        slots_[slot] = ((hash >> 32) << 32) | (uint64_t{id} + 1);
        if (++count_ * 2 > slots_.size()) rebuild(slots_.size() * 2, [](uint32_t) { return true; });
    }
    // Keeps only the ids `keep` accepts.
    template <class Keep>
    void rebuild(size_t size, Keep keep) {
        std::vector<uint64_t> old(size, 0);
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        count_ = 0;
        for (uint64_t v : old) {
            if (v == 0 || !keep(static_cast<uint32_t>(v) - 1)) continue;
            size_t i = (v >> 32) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = v;
            ++count_;
        }
    }
    size_t size() const { return slots_.size(); }
    size_t memory() const { return slots_.capacity() * sizeof(uint64_t); }
    void release() { std::vector<uint64_t>().swap(slots_); }

private:
    std::vector<uint64_t> slots_;
    size_t count_ = 0;
};

struct SpacingRecord {
    uint64_t offset;
    uint32_t length;
};

// Everything the compressor keeps of a text's tokens.
struct TokenTables {
    GrowArray<uint32_t> ids;  // token id by position modulo kIdRing
    GrowArray<WordRecord> words;
    GrowArray<TokenRecord> tokens;
    std::vector<uint32_t> free_tokens;
    std::vector<SpacingRecord> spacings;
    TaggedSlots token_slots;  // tokens with a spelled spacing
    TaggedSlots spacing_slots;
    // The match finder's: by recorded position (modulo a window of at least
    // kMaxWindow positions), the word's record count there and the previous
    // recorded position of the same token pair; by pair, its newest position.
    struct Recorded {
        uint32_t rank;
        uint32_t previous_pair;
    };
    GrowArray<Recorded> recorded;
    std::vector<uint64_t> pair_slots;  // hash high half, newest position + 1; 0 free
    size_t pair_count = 0;

    uint32_t id_at(size_t pos) const { return ids[pos & (kIdRing - 1)]; }

    void reset() {
        ids.clear();
        words.clear();
        tokens.clear();
        free_tokens.clear();
        spacings.clear();
        recorded.clear();
        pair_count = 0;
        token_slots.reset(16);
        spacing_slots.reset(16);
        spacings.push_back(SpacingRecord{0, 1});  // kSpaceId, never looked up
        spacings.push_back(SpacingRecord{0, 0});  // kEmptyId
    }
    size_t memory() const {
        return ids.capacity_bytes() + words.capacity_bytes() + tokens.capacity_bytes() + recorded.capacity_bytes() +
               pair_slots.capacity() * sizeof(uint64_t) + token_slots.memory();
    }
    void release() {
        ids.release();
        recorded.release();
        std::vector<uint64_t>().swap(pair_slots);
        words.release();
        tokens.release();
        std::vector<uint32_t>().swap(free_tokens);
        token_slots.release();
    }
};

// Assigns ids to the tokens of one text as the tokenizer hands them over.
class Interner {
public:
    Interner(std::string_view text, TokenStream& stream, TokenTables& t, int expert_size)
        : text_(text), stream_(stream), t_(t), expert_size_(expert_size) {}

    // The id of the token at position `pos`: text[word_begin, word_end) +
    // text[word_end, spacing_end), its word having the stream's id `word`.
    uint32_t token_id(uint32_t word, size_t word_end, size_t spacing_end, uint32_t pos) {
        WordRecord& w = record(word);
        const size_t spacing_length = spacing_end - word_end;
        uint32_t id;
        if (spacing_length == 0) {
            id = direct_token(word, kEmptyId, w.with_nothing);
        } else if (spacing_length == 1 && text_[word_end] == ' ') {
            id = direct_token(word, kSpaceId, w.with_space);
        } else {
            id = spelled_token(word, spacing_id(word_end, spacing_end), spacing_length);
        }
        t_.tokens[id].last = pos;
        return id;
    }

    // Whether the word would be coded as a literal (checked for the few words
    // too long for one literal token, which are then cut).
    bool is_literal(uint32_t word) { return record(word).global < 0; }

    TokenStream& stream() { return stream_; }

    // Forgets tokens last seen before position `live_from` and words last
    // seen before text offset `live_offset` (no later than that position).
    void sweep(uint32_t live_from, size_t live_offset) {
        forgotten_.clear();
        stream_.forget_words_before(live_offset, forgotten_);
        for (uint32_t word : forgotten_) t_.words[word] = WordRecord{};
        for (uint32_t id = 0; id < t_.tokens.size(); ++id) {
            TokenRecord& r = t_.tokens[id];
            if (r.word == kNone || r.last >= live_from) continue;
            WordRecord& w = t_.words[r.word];
            if (w.with_space == id + 1) w.with_space = 0;
            if (w.with_nothing == id + 1) w.with_nothing = 0;
            r.word = kNone;
            t_.free_tokens.push_back(id);
        }
        t_.token_slots.rebuild(t_.token_slots.size(), [&](uint32_t id) { return t_.tokens[id].word != kNone; });
    }

private:
    static uint64_t mix(uint64_t v) {
        v ^= v >> 33;
        v *= 0xFF51AFD7ED558CCDULL;
        return v ^ (v >> 33);
    }

    WordRecord& record(uint32_t word) {
        GrowArray<WordRecord>& words = t_.words;
        if (word >= words.size()) words.resize_zeroed(word + 1);
        WordRecord& r = words[word];
        if (!r.ready) {
            const WordEntry& e = stream_.words()[word];
            const std::string_view w = text_.substr(e.offset, e.length);
            r.length = e.length;
            // Casing matters only to a word coded by its entry.
            r.global = -1;
            if (e.key_index >= 0) {
                r.casing = static_cast<int8_t>(get_casing(w));
                r.cased = has_letter(w);
                r.global = r.casing == kCasingMixed ? -1 : e.key_index;
            }
            r.ready = true;
        }
        return r;
    }

    uint32_t new_token(uint32_t word, uint32_t spacing, size_t spacing_length) {
        const WordRecord& w = t_.words[word];
        TokenRecord r{};
        r.word = word;
        r.spacing = spacing;
        r.newest = kNone;
        r.pair_next = kNone;
        r.bytes = static_cast<uint32_t>(w.length + spacing_length);
        r.word_length = w.length;
        r.global = w.global;
        r.casing = w.casing;
        r.cased = w.cased;
        r.expert = static_cast<uint8_t>(w.global >= 0 ? w.global / expert_size_ : kLiteralExpert);
        if (!t_.free_tokens.empty()) {
            const uint32_t id = t_.free_tokens.back();
            t_.free_tokens.pop_back();
            t_.tokens[id] = r;
            return id;
        }
        t_.tokens.push_back(r);
        return static_cast<uint32_t>(t_.tokens.size() - 1);
    }

    uint32_t direct_token(uint32_t word, uint32_t spacing, uint32_t& held) {
        if (held == 0) held = new_token(word, spacing, spacing == kSpaceId ? 1 : 0) + 1;
        return held - 1;
    }

    uint32_t spelled_token(uint32_t word, uint32_t spacing, size_t spacing_length) {
        const uint64_t hash = mix((uint64_t{word} << 32) | spacing);
        size_t slot = 0;
        const uint32_t found = t_.token_slots.find(
            hash,
            [&](uint32_t id) {
                const TokenRecord& r = t_.tokens[id];
                return r.word == word && r.spacing == spacing;
            },
            slot);
        if (found != kNoToken) return found;
        const uint32_t id = new_token(word, spacing, spacing_length);
        t_.token_slots.add(id, hash, slot);
        return id;
    }

    uint32_t spacing_id(size_t begin, size_t end) {
        const std::string_view sp = text_.substr(begin, end - begin);
        const uint64_t hash = hash_bytes(sp);
        size_t slot = 0;
        const uint32_t found = t_.spacing_slots.find(
            hash,
            [&](uint32_t id) {
                const SpacingRecord& r = t_.spacings[id];
                return r.length == sp.size() && equal_bytes(text_.data() + r.offset, sp.data(), sp.size());
            },
            slot);
        if (found != kNoToken) return found;
        const auto id = static_cast<uint32_t>(t_.spacings.size());
        t_.spacings.push_back(SpacingRecord{begin, static_cast<uint32_t>(sp.size())});
        t_.spacing_slots.add(id, hash, slot);
        return id;
    }

    std::string_view text_;
    TokenStream& stream_;
    TokenTables& t_;
    int expert_size_;
    std::vector<uint32_t> forgotten_;
};

// ---------------------------------------------------------------------------
// The match finder.
//
// The search it answers: among the newest kMaxChain recorded positions of the
// current word that lie inside the window, find the run that repeats the most
// tokens from the current position; among equally long runs the newest wins,
// and the first run (newest first) reaching kGoodEnoughLen ends the search.
// A run of two or more tokens must start with the current position's pair of
// tokens, so those candidates are chained by that pair; a run of one token is
// best taken from the newest position holding the same token. A position's
// rank among its word's records tells whether it is still among the newest.

struct MatchResult {
    int dist = 0;
    int length = 0;
};

class MatchFinder {
public:
    explicit MatchFinder(TokenTables& t) : t_(t) {
        t.recorded.clear();
        t.pair_slots.assign(size_t{1} << 10, 0);
        t.pair_count = 0;
    }

    // The token at `current` is interned; `feed` interns further ones
    // (fill, count, done) when a run reaches them.
    template <class Feed>
    std::optional<MatchResult> find(int current, Feed& feed) {
        const auto c = static_cast<size_t>(current);
        const uint32_t token = t_.id_at(c);
        // Interning ahead may move the records: they are looked up afresh
        // after it, never held across it.
        const uint32_t word_id = t_.tokens[token].word;
        const uint32_t recorded = t_.words[word_id].recorded;
        const int start_search = std::max(0, current - kMaxWindow);
        size_t count = feed.count();
        // The id at pos >= c, interning up to it; kNone past the text's end.
        auto ahead = [&](size_t pos) {
            if (pos >= count) {
                feed.fill(pos + kLookahead);
                count = feed.count();
                if (pos >= count) return kNone;
            }
            return t_.id_at(pos);
        };
        // No run from c is longer than the tokens left (known once the text
        // is all interned).
        auto at_most_left = [&](int length) { return feed.done() && static_cast<size_t>(length) >= count - c; };
        grow_recorded(c);
        const TokenTables::Recorded* positions = t_.recorded.data();
        const size_t mask = window_mask_;
        auto eligible = [&](uint32_t j) {
            return static_cast<int>(j) >= start_search && recorded - positions[j & mask].rank <= kMaxChain;
        };
        auto id = [&](size_t pos) { return t_.id_at(pos); };

        int best_len = 0;
        int best_dist = 0;
        uint64_t* pair_slot = nullptr;  // the pair's head in the table, unless
        bool inline_pair = false;       // it is in the token's record
        uint32_t newest_pair = kNone;
        uint64_t pair_tag = 0;
        if (const uint32_t next = ahead(c + 1); next != kNone) {
            TokenRecord& r = t_.tokens[token];
            if (r.pair_next == kNone) r.pair_next = next;
            if (r.pair_next == next) {
                inline_pair = true;
                newest_pair = r.pair_newest == 0 ? kNone : r.pair_newest - 1;
            } else {
                pair_tag = pair_hash(token, next) >> 32;
                pair_slot = &find_pair(token, next, pair_tag);
                newest_pair = *pair_slot == 0 ? kNone : static_cast<uint32_t>(*pair_slot) - 1;
            }
            // Positions are chained newest first and ranks fall along the chain,
            // so the first ineligible one ends it.
            for (uint32_t j = newest_pair; j != kNone && eligible(j); j = positions[j & mask].previous_pair) {
                if (at_most_left(best_len)) break;
                const auto jj = static_cast<int>(j);
                // Only a strictly longer run replaces the best, and such a run must
                // match at offset best_len too: test that token first. A run
                // ends before c, so jj + best_len < current holds here.
                if (current - jj <= best_len ||
                    id(static_cast<size_t>(jj + best_len)) != ahead(c + static_cast<size_t>(best_len))) {
                    continue;
                }
                int length = 2;  // the chain holds only positions of this pair
                while (jj + length < current &&
                       id(static_cast<size_t>(jj + length)) == ahead(c + static_cast<size_t>(length))) {
                    ++length;
                }
                if (jj + 1 >= current) length = 1;  // the run must end before c
                if (length > best_len) {
                    best_len = length;
                    best_dist = current - jj;
                    if (best_len >= kGoodEnoughLen) break;
                }
            }
        }
        TokenRecord& token_record = t_.tokens[token];
        if (best_len < 2) {
            // No run of two: the newest position holding the same token, if any.
            const uint32_t j = token_record.newest;
            best_len = 0;
            if (j != kNone && eligible(j)) {
                best_len = 1;
                best_dist = current - static_cast<int>(j);
            }
        }

        TokenTables::Recorded& here = t_.recorded[c & mask];
        here.rank = recorded;
        t_.words[word_id].recorded = recorded + 1;
        token_record.newest = static_cast<uint32_t>(current);
        if (inline_pair) {
            here.previous_pair = newest_pair;
            token_record.pair_newest = static_cast<uint32_t>(current) + 1;
        } else if (pair_slot != nullptr) {
            here.previous_pair = newest_pair;
            const bool is_new = *pair_slot == 0;
            *pair_slot = (pair_tag << 32) | (uint64_t{static_cast<uint32_t>(current)} + 1);
            if (is_new && ++t_.pair_count * 2 > t_.pair_slots.size()) grow_pairs(current - kMaxWindow);
        }
        if (best_len > 0) return MatchResult{best_dist, best_len};
        return std::nullopt;
    }

private:
    static constexpr size_t kRecordedRing = size_t{1} << 21;
    static_assert(kRecordedRing >= kMaxWindow);

    // Positions a window apart share a slot: older ones are never read. The
    // ring grows with the text until it first wraps.
    void grow_recorded(size_t c) {
        if (c < t_.recorded.size()) return;
        const size_t size = std::min(kRecordedRing, std::bit_ceil(c + 1));
        if (size > t_.recorded.size()) t_.recorded.resize_uninitialized(size);
        window_mask_ = t_.recorded.size() - 1;
    }

    static uint64_t pair_hash(uint32_t a, uint32_t b) {
        uint64_t v = (uint64_t{a} << 32) | b;
        v ^= v >> 33;
        v *= 0xFF51AFD7ED558CCDULL;
        return v ^ (v >> 33);
    }

    // The slot of the pair (a, b): its tag beside its newest position + 1,
    // or a free slot. A stored position p holds the pair (ids[p], ids[p + 1])
    // while it lies in the window; an older one may read other ids, but its
    // chain is never walked, so a false hit only gives its slot away.
    uint64_t& find_pair(uint32_t a, uint32_t b, uint64_t tag) {
        std::vector<uint64_t>& slots = t_.pair_slots;
        const size_t mask = slots.size() - 1;
        for (size_t i = tag & mask;; i = (i + 1) & mask) {
            const uint64_t v = slots[i];
            if (v == 0) return slots[i];
            if ((v >> 32) == tag) {
                const auto p = static_cast<uint32_t>(v) - 1;
                if (t_.id_at(p) == a && t_.id_at(size_t{p} + 1) == b) return slots[i];
            }
        }
    }

    // Makes room: pairs last seen before `live_from` can no longer start a
    // match (their chains lie wholly outside the window), so they are
    // dropped; the table doubles only when the live ones fill a quarter of
    // it. The table thus holds at most a few times the window's pairs.
    void grow_pairs(int live_from) {
        const size_t size = t_.pair_slots.size();
        size_t live = 0;
        for (uint64_t v : t_.pair_slots) {
            // Counted without a branch: live and dead slots mix at random.
            live += static_cast<size_t>((v != 0) & (static_cast<int>(static_cast<uint32_t>(v) - 1) >= live_from));
        }
        std::vector<uint64_t> old(live * 4 > size ? size * 2 : size, 0);
        old.swap(t_.pair_slots);
        const size_t mask = t_.pair_slots.size() - 1;
        for (uint64_t v : old) {
            if (v == 0 || static_cast<int>(static_cast<uint32_t>(v) - 1) < live_from) continue;
            size_t i = (v >> 32) & mask;
            while (t_.pair_slots[i] != 0) i = (i + 1) & mask;
            t_.pair_slots[i] = v;
        }
        t_.pair_count = live;
    }

    TokenTables& t_;
    size_t window_mask_ = 0;
};

// ---------------------------------------------------------------------------
// The compressor

// Working memory of the compressor, kept per thread between calls.
struct CompressScratch {
    TokenizerScratch tokenizer;
    std::vector<TokenSpan> block;
    TokenTables tables;
    GrowArray<uint64_t> stored;
    GrowArray<unsigned char> log;
    std::array<RescalePoints, Writer::kModelCount> rescales;

    void trim() {
        if (tokenizer.memory() > kKeptScratchBytes) tokenizer.release();
        if (tables.memory() > kKeptScratchBytes) tables.release();
        if (stored.capacity_bytes() > kKeptScratchBytes) stored.release();
        if (log.capacity_bytes() > kKeptScratchBytes) log.release();
        if (block.capacity() > kKeptScratchBytes / sizeof(TokenSpan)) std::vector<TokenSpan>().swap(block);
    }
};

// Out of line: the compiler would otherwise look the thread's copy up again
// (a library call in a shared object) wherever the reference is used.
[[gnu::noinline]] CompressScratch& compress_scratch() {
    thread_local CompressScratch scratch;
    return scratch;
}

// Gives the scratch back to the thread, trimmed, however the call ends.
struct ScratchTrim {
    CompressScratch& s;
    ~ScratchTrim() { s.trim(); }
};

const RouterTable& router_of(const Assets& assets, std::optional<RouterTable>& own) {
    if (!assets.router.counts.empty()) return assets.router;
    own = prepare_router(assets.matrix);
    return *own;
}

[[noreturn]] void too_many_tokens() {
    throw TextTooLarge("text too large for one lexpak stream: more than 2147483647 tokens");
}

// The text's tokens as ids, interned as the coding steps need them.
class TokenFeed {
public:
    TokenFeed(std::string_view text, const VocabData& vd, const VocabSketch* sketch, CompressScratch& scratch)
        : stream_(text, vd.vocab_to_idx, sketch, scratch.tokenizer),
          interner_(text, stream_, scratch.tables, vd.expert_size),
          t_(scratch.tables),
          block_(scratch.block) {
        block_.clear();
    }

    size_t leading() const { return stream_.leading_len(); }
    bool done() const { return done_; }
    size_t count() const { return count_; }

    // Interns until position `upto` is interned or the text ends.
    void fill(size_t upto) {
        while (!done_ && count_ < upto) {
            block_.clear();
            if (!stream_.next(block_)) {
                done_ = true;
                break;
            }
            for (const TokenSpan& span : block_) add(span);
        }
    }

    void sweep(uint32_t live_from, size_t live_offset) { interner_.sweep(live_from, live_offset); }
    size_t live_words() const { return stream_.live_words(); }

private:
    void push(uint32_t word, size_t word_end, size_t spacing_end) {
        if (count_ >= kMaxHeaderValue) too_many_tokens();
        const uint32_t id = interner_.token_id(word, word_end, spacing_end, static_cast<uint32_t>(count_));
        const size_t slot = count_ & (kIdRing - 1);
        if (slot >= t_.ids.size()) t_.ids.resize_uninitialized(slot + 1);
        t_.ids[slot] = id;
        ++count_;
    }

    // Cuts the tokens of one span that one token cannot carry (a literal word
    // or a spacing over kMaxRunBytes) into several that decode to the same
    // bytes.
    void add(const TokenSpan& t) {
        const bool long_spacing = t.spacing_end - t.word_end > kMaxRunBytes;
        const bool long_literal = t.word_end - t.word_begin > kMaxRunBytes && interner_.is_literal(t.word);
        if (!long_spacing && !long_literal) {
            push(t.word, t.word_end, t.spacing_end);
            return;
        }
        size_t word_begin = t.word_begin;
        uint32_t word = t.word;
        if (long_literal) {
            for (; t.word_end - word_begin > kMaxRunBytes; word_begin += kMaxRunBytes) {
                const size_t piece_end = word_begin + kMaxRunBytes;
                push(stream_.intern(word_begin, piece_end), piece_end, piece_end);
            }
            word = stream_.intern(word_begin, t.word_end);
        }
        size_t piece_end = std::min(t.spacing_end, t.word_end + kMaxRunBytes);
        push(word, t.word_end, piece_end);
        // The rest of the spacing rides on empty literal words.
        for (size_t spacing_begin = piece_end; spacing_begin < t.spacing_end; spacing_begin = piece_end) {
            piece_end = std::min(t.spacing_end, spacing_begin + kMaxRunBytes);
            push(stream_.intern(spacing_begin, spacing_begin), spacing_begin, piece_end);
        }
    }

    TokenStream stream_;
    Interner interner_;
    TokenTables& t_;
    std::vector<TokenSpan>& block_;
    size_t count_ = 0;
    bool done_ = false;
};

// Offsets of coding positions now and then, to tell which words a position
// far back makes old.
class OffsetMarks {
public:
    void note(size_t pos, size_t offset) {
        if (pos % kEvery == 0) marks_.push_back({pos, offset});
    }
    // An offset no later than that of position `pos` (>= 0).
    size_t at_or_before(size_t pos) const {
        size_t offset = 0;
        for (const auto& [p, o] : marks_) {
            if (p > pos) break;
            offset = o;
        }
        return offset;
    }

private:
    static constexpr size_t kEvery = size_t{1} << 16;
    std::vector<std::pair<size_t, size_t>> marks_;
};

std::vector<unsigned char> compress_text(std::string_view text, const Assets& assets) {
    const VocabData& vd = *assets.vocab;
    CompressScratch& scratch = compress_scratch();
    const ScratchTrim trim{scratch};
    TokenTables& t = scratch.tables;
    t.reset();

    TokenFeed feed(text, vd, assets.sketch.get(), scratch);
    const size_t leading = feed.leading();
    if (leading > kMaxHeaderValue) {
        throw TextTooLarge("text too large for one lexpak stream: leading whitespace over 2147483647 bytes");
    }
    feed.fill(kLookahead);
    if (feed.count() == 0 && leading == 0) return {};

    const int expert_size = vd.expert_size;
    std::optional<RouterTable> own_router;
    RouterCopy router(router_of(assets, own_router));
    Writer w(scratch.stored, scratch.log, scratch.rescales);
    MatchFinder finder(t);
    OffsetMarks marks;
    // Tokens and words are swept once positions have left the window and
    // the tokenizer holds this many words, then a quarter more than survived
    // (each sweep costs a pass over the tables, paid for by the words added
    // since the last).
    constexpr size_t kFirstSweep = size_t{1} << 18;
    size_t sweep_at = kFirstSweep;
    int prev_expert = 0;
    size_t offset = leading;  // of the next token's word

    int i = 0;
    while (true) {
        feed.fill(static_cast<size_t>(i) + kLookahead);
        const size_t count = feed.count();
        if (static_cast<size_t>(i) >= count) break;
        marks.note(static_cast<size_t>(i), offset);
        if (i > kMaxWindow && feed.live_words() > sweep_at) {
            const size_t live_from = static_cast<size_t>(i - kMaxWindow);
            feed.sweep(static_cast<uint32_t>(live_from), marks.at_or_before(live_from));
            sweep_at = std::max(kFirstSweep, feed.live_words() + feed.live_words() / 4);
        }

        if (const std::optional<MatchResult> match = finder.find(i, feed)) {
            w.tag(kTagBackref);
            w.distance(static_cast<uint32_t>(match->dist));
            w.length(static_cast<uint32_t>(match->length));
            for (int k = 0; k < match->length; ++k) {
                const TokenRecord& copied = t.tokens[t.id_at(static_cast<size_t>(i + k))];
                router.update(prev_expert, copied.expert);
                prev_expert = copied.expert;
                offset += copied.bytes;
                if (k + 1 < match->length) marks.note(static_cast<size_t>(i + k + 1), offset);
            }
            i += match->length;
            w.end_step();
            continue;
        }

        const TokenRecord& token = t.tokens[t.id_at(static_cast<size_t>(i))];
        const int predicted_expert = router.predict(prev_expert);
        if (token.global >= 0) {
            const int actual_expert = token.expert;
            if (actual_expert == predicted_expert) {
                w.tag(kTagPredicted);
            } else {
                w.tag(kTagExpert);
                w.expert(actual_expert);
            }
            w.local_index(static_cast<uint32_t>(token.global % expert_size));
            if (token.cased) w.casing(token.casing);
        } else {
            w.tag(kTagLiteral);
            w.run(text.substr(offset, token.word_length));
        }
        router.update(prev_expert, token.expert);
        prev_expert = token.expert;
        const size_t spacing_at = offset + token.word_length;
        w.spacing(text.substr(spacing_at, token.bytes - token.word_length));
        offset += token.bytes;
        ++i;
        w.end_step();
    }
    const size_t token_count = feed.count();

    // The tokens are done with: a long text's tables go before the coding
    // pass needs its own memory.
    if (t.memory() > kKeptScratchBytes) t.release();
    if (scratch.tokenizer.memory() > kKeptScratchBytes) scratch.tokenizer.release();

    // Header, leading whitespace, then the payload appended in place.
    std::vector<unsigned char> out;
    out.reserve(2 * kVarintBytes + leading + w.payload_hint());
    append_varint(out, token_count);
    append_varint(out, leading);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<ptrdiff_t>(leading));
    w.finalize(out);
    return out;
}

// ---------------------------------------------------------------------------
// The decompressor's record of the tokens decoded so far.
//
// A back-reference copies tokens by their number, so the reader must find
// where token k starts. Per token it keeps only its expert (one byte, for the
// router when it is copied); where tokens start is a bit per byte of text.
// Every 64 tokens make a block whose first offset is kept; a token inside a
// block is found by counting bits from there, except in blocks spread over
// more than kDenseSpan bytes, whose offsets are kept outright, and the
// newest block, whose offsets are kept while it fills. Every token holds at
// least one byte, so this is at most about 1.3 bytes per byte of text.

constexpr size_t kBlockTokens = 64;
constexpr size_t kDenseSpan = 64 * kBlockTokens;
constexpr uint32_t kDenseBlock = std::numeric_limits<uint32_t>::max();

// Bits set in each byte of x, in that byte.
inline uint64_t byte_counts(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    return (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
}
inline int bit_count(uint64_t x) { return static_cast<int>((byte_counts(x) * 0x0101010101010101ULL) >> 56); }

// Position of the r-th (0-based) set bit of x, which holds more than r.
inline int select_bit(uint64_t x, int r) {
    const uint64_t prefix = byte_counts(x) * 0x0101010101010101ULL;  // byte i: bits in bytes 0..i
    int byte = 0;
    while (static_cast<int>((prefix >> (8 * byte)) & 0xFF) <= r) ++byte;
    if (byte > 0) r -= static_cast<int>((prefix >> (8 * (byte - 1))) & 0xFF);
    uint32_t v = static_cast<uint32_t>(x >> (8 * byte)) & 0xFF;
    while (r-- > 0) v &= v - 1;
    return 8 * byte + std::countr_zero(v);
}

struct DecodedTokens {
    // The offsets of the newest tokens are kept outright, most back-references
    // reaching no further.
    static constexpr size_t kRecentTokens = size_t{1} << 17;

    GrowArray<uint64_t> starts;     // bit p: a token starts at text byte p
    GrowArray<uint8_t> experts;     // by token
    GrowArray<uint64_t> block_first;   // offset of each block's first token
    GrowArray<uint32_t> block_sparse;  // kDenseBlock, or where its offsets are
    GrowArray<uint64_t> sparse_offsets;  // kBlockTokens per sparse block, from its first
    GrowArray<uint64_t> recent;          // offset of token k at k % its size

    size_t count = 0;

    void reset() {
        starts.clear();
        experts.clear();
        block_first.clear();
        block_sparse.clear();
        sparse_offsets.clear();
        recent.clear();
        count = 0;
    }
    size_t memory() const {
        return starts.capacity_bytes() + experts.capacity_bytes() + block_first.capacity_bytes() +
               block_sparse.capacity_bytes() + sparse_offsets.capacity_bytes() + recent.capacity_bytes();
    }
    void release() {
        starts.release();
        experts.release();
        block_first.release();
        block_sparse.release();
        sparse_offsets.release();
        recent.release();
    }

    // Records a token starting at text offset `at`; the bit array must cover it.
    void add(uint64_t at, uint8_t expert) {
        starts[at / 64] |= uint64_t{1} << (at % 64);
        experts.push_back(expert);
        add_block_entry(at);
    }
    // Records a copied token whose start bit and expert are already in place.
    void add_block_entry(uint64_t at) {
        if (count % kBlockTokens == 0) {
            if (count != 0) close_block();
            block_first.push_back(at);
        }
        if (count < kRecentTokens) {
            recent.push_back(at);
        } else {
            recent[count % kRecentTokens] = at;
        }
        ++count;
    }

    // Grows the bit array to cover `text_bytes` bytes.
    void cover(size_t text_bytes) {
        const size_t words = text_bytes / 64 + 1;
        if (words > starts.size()) starts.resize_zeroed(std::max(words, starts.size() + starts.size() / 2));
    }

    uint64_t start_of(size_t k) const {
        if (count - k <= kRecentTokens) return recent[k % kRecentTokens];
        const size_t b = k / kBlockTokens;
        const size_t r = k % kBlockTokens;
        const uint64_t first = block_first[b];
        if (r == 0) return first;
        if (block_sparse[b] != kDenseBlock) return first + sparse_offsets[block_sparse[b] + r];
        // Bits after the block's first token, r of them to pass; shifting 2
        // by 63 leaves none.
        size_t word = first / 64;
        uint64_t bits = starts[word] & ~((uint64_t{2} << (first % 64)) - 1);
        int left = static_cast<int>(r) - 1;
        while (true) {
            const int n = bit_count(bits);
            if (left < n) return word * 64 + static_cast<uint64_t>(select_bit(bits, left));
            left -= n;
            bits = starts[++word];
        }
    }

private:
    // The newest block is complete (its tokens are all recent): keep its
    // offsets if it spreads far.
    void close_block() {
        const size_t first_token = count - kBlockTokens;
        const uint64_t first = recent[first_token % kRecentTokens];
        if (recent[(count - 1) % kRecentTokens] - first < kDenseSpan) {
            block_sparse.push_back(kDenseBlock);
            return;
        }
        block_sparse.push_back(static_cast<uint32_t>(sparse_offsets.size()));
        for (size_t k = first_token; k < count; ++k) sparse_offsets.push_back(recent[k % kRecentTokens] - first);
    }
};

struct DecompressScratch {
    DecodedTokens tokens;
    void trim() {
        if (tokens.memory() > kKeptScratchBytes) tokens.release();
    }
};

[[gnu::noinline]] DecompressScratch& decompress_scratch() {  // as compress_scratch
    thread_local DecompressScratch scratch;
    return scratch;
}

struct DecodeScratchTrim {
    DecompressScratch& s;
    ~DecodeScratchTrim() { s.trim(); }
};

// `token` is the number of tokens decoded so far, `byte` the read position
// in the packed stream.
[[noreturn]] void malformed(const std::string& what, int64_t token, size_t byte) {
    throw MalformedStream("malformed lexpak stream: " + what + " (token " + std::to_string(token) +
                          ", near byte " + std::to_string(byte) + ")");
}

[[noreturn]] void output_limit(size_t max_output, size_t needed, int64_t token) {
    throw OutputLimitExceeded("decompressed text would exceed max_output_size (" + std::to_string(max_output) +
                              " bytes) at token " + std::to_string(token) + ", needing " +
                              std::to_string(needed) + " bytes");
}

// Copies `n` bytes from `from` to `to` (> from), where the source may run
// into the bytes being written (then they repeat): each round copies what is
// already there, doubling. The buffer must hold kCopySlack bytes past to + n
// and past from + n: a short copy moves that many at once.
constexpr size_t kCopySlack = 32;
inline void copy_forward(unsigned char* data, size_t from, size_t to, size_t n) {
    if (n <= kCopySlack && to - from >= n) {
        unsigned char block[kCopySlack];
        std::memcpy(block, data + from, kCopySlack);
        std::memcpy(data + to, block, kCopySlack);
        return;
    }
    while (n > 0) {
        const size_t chunk = std::min(n, to - from);
        std::memcpy(data + to, data + from, chunk);
        to += chunk;
        n -= chunk;
    }
}

// ORs the `n` bits at bit position `from` of `bits` into bit position `to`
// (> from, bits there zero), where the source may run into the destination.
void copy_bits_forward(uint64_t* bits, uint64_t from, uint64_t to, uint64_t n) {
    auto get = [&](uint64_t at, int count) {  // count <= 64 bits at `at`
        const uint64_t word = at / 64;
        const unsigned shift = at % 64;
        uint64_t v = bits[word] >> shift;
        if (shift != 0 && shift + static_cast<unsigned>(count) > 64) v |= bits[word + 1] << (64 - shift);
        return count == 64 ? v : v & ((uint64_t{1} << count) - 1);
    };
    auto put = [&](uint64_t at, uint64_t v, int count) {
        const uint64_t word = at / 64;
        const unsigned shift = at % 64;
        bits[word] |= v << shift;
        if (shift != 0 && shift + static_cast<unsigned>(count) > 64) bits[word + 1] |= v >> (64 - shift);
    };
    while (n > 0) {
        const uint64_t round = std::min(n, to - from);
        for (uint64_t done = 0; done < round;) {
            const int count = static_cast<int>(std::min<uint64_t>(64, round - done));
            put(to + done, get(from + done, count), count);
            done += static_cast<uint64_t>(count);
        }
        to += round;
        n -= round;
    }
}

// Re-casing of a stored (lowercase) entry straight into the text. Entries
// are followed by readable slack, so a short one is copied in one 16-byte
// move.
inline void append_recased(ByteBuffer& text, const EntryList& vocab, size_t g, int casing) {
    static_assert(EntryList::kReadSlack >= 16);
    const size_t at = text.size();
    const size_t n = vocab.length(g);
    text.reserve(at + n + 16);
    unsigned char* w = text.data() + at;
    if (n <= 16) {
        std::memcpy(w, vocab.data(g), 16);
    } else {
        std::memcpy(w, vocab.data(g), n);
    }
    text.resize_uninitialized(at + n);
    constexpr unsigned char kCaseBit = 'a' - 'A';
    auto upper = [&](size_t i) {
        if (w[i] >= 'a' && w[i] <= 'z') w[i] = static_cast<unsigned char>(w[i] & ~kCaseBit);
    };
    switch (casing) {
        case kCasingCapitalized:
            if (n != 0) upper(0);
            break;
        case kCasingUpper:
            for (size_t i = 0; i < n; ++i) upper(i);
            break;
        case kCasingTitle: {
            bool cap_next = true;
            for (size_t i = 0; i < n; ++i) {
                if (is_space_byte(w[i])) {
                    cap_next = true;
                } else {
                    if (cap_next) upper(i);
                    cap_next = false;
                }
            }
            break;
        }
        default:
            break;
    }
}

// A spacing as decoded: one space, nothing, or bytes appended to the text.
inline void read_spacing(SymbolReader& in, Models& m, ByteBuffer& text) {
    switch (in.read(m.spacing)) {
        case kSpacingOneSpace:
            text.push_back(' ');
            return;
        case kSpacingEmpty:
            return;
        default: {
            const uint32_t n = in.read_number(m.char_len_bits);
            text.reserve(text.size() + n);
            for (uint32_t k = 0; k < n; ++k) text.push_back(static_cast<unsigned char>(in.read(m.chars)));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------

Assets make_assets(std::shared_ptr<const VocabData> vocab, TransitionMatrix matrix,
                   std::shared_ptr<const VocabSketch> sketch) {
    const auto side = static_cast<size_t>(vocab->expert_count);
    const bool square = matrix.size() == side &&
                        std::all_of(matrix.begin(), matrix.end(),
                                    [&](const auto& row) { return row.size() == side; });
    if (!square || side != static_cast<size_t>(kExpertCount)) {
        throw std::invalid_argument("the router matrix must be " + std::to_string(side) + " x " +
                                    std::to_string(side) + " for this vocabulary");
    }
    if (sketch == nullptr) {
        sketch = std::make_shared<const VocabSketch>(sketch_vocab(vocab->vocab_to_idx));
    }
    RouterTable router = prepare_router(matrix);
    return Assets{std::move(vocab), std::move(sketch), std::move(matrix), std::move(router)};
}

const Assets& builtin_assets() {
    static const Assets assets = make_assets(builtin_vocabulary(), builtin_matrix());
    return assets;
}

std::vector<unsigned char> compress_adaptive_moe(std::string_view text, const Assets& assets) {
    return compress_text(text, assets);
}

void decompress_into(std::span<const unsigned char> packed_bytes, const Assets& assets,
                     size_t max_output, ByteBuffer& text) {
    text.clear();
    const VocabData& vd = *assets.vocab;
    const EntryList& vocab = vd.vocab;
    const VocabIndex& vocab_to_idx = vd.vocab_to_idx;
    const int expert_size = vd.expert_size;
    if (packed_bytes.empty()) return;

    size_t ptr = 0;
    const std::optional<uint64_t> n = decode_varint_strict(packed_bytes, ptr);
    if (!n || *n > kMaxHeaderValue) {
        throw MalformedHeader("malformed lexpak stream: bad token count at byte 0");
    }
    const size_t l_at = ptr;
    const std::optional<uint64_t> l = decode_varint_strict(packed_bytes, ptr);
    if (!l || *l > kMaxHeaderValue) {
        throw MalformedHeader("malformed lexpak stream: bad leading whitespace length at byte " +
                              std::to_string(l_at));
    }
    if (*l > packed_bytes.size() - ptr) {
        throw MalformedHeader("malformed lexpak stream: leading whitespace of " + std::to_string(*l) +
                              " bytes runs past the end at byte " + std::to_string(packed_bytes.size()));
    }
    const auto word_count = static_cast<int64_t>(*n);
    const auto lead_len = static_cast<size_t>(*l);
    const size_t payload_at = ptr + lead_len;
    if (lead_len > max_output) output_limit(max_output, lead_len, 0);
    // English packs to about a third: room for that up front saves a short
    // message its reallocations. Longer texts grow as they go, never mapping
    // memory on a guess.
    text.reserve(std::min({packed_bytes.size() * 4 + 64, max_output, kMappedFrom - 1}));
    text.append(packed_bytes.data() + ptr, lead_len);
    SymbolReader in(packed_bytes.subspan(payload_at));

    DecompressScratch& scratch = decompress_scratch();
    const DecodeScratchTrim trim{scratch};
    DecodedTokens& tokens = scratch.tokens;
    tokens.reset();

    Models m = kFreshModels;
    std::optional<RouterTable> own_router;
    RouterCopy router(router_of(assets, own_router));
    int prev_expert = 0;
    auto token_number = [&] { return static_cast<int64_t>(tokens.count); };
    auto byte_number = [&] { return payload_at + in.ptr; };
    // Every token must fit the caller's bound before it is recorded; one
    // token (a literal and a spacing of at most kMaxRunBytes each) may pass it
    // before the check.
    auto check_limit = [&] {
        if (text.size() > max_output) output_limit(max_output, text.size(), token_number());
        tokens.cover(text.size());
    };
    const auto vocab_size = static_cast<int64_t>(vocab.size());
    int stateless_run = 0;
    int empty_backrefs = 0;
    while (token_number() < word_count) {
        if (in.x == 0) malformed("coder state exhausted", token_number(), byte_number());
        const uint64_t x_before = in.x;
        const size_t ptr_before = in.ptr;
        const size_t token_begin = text.size();

        const int predicted_expert = router.predict(prev_expert);
        const int tag = in.read(m.tag);
        if (tag == kTagPredicted || tag == kTagExpert) {
            const int expert = tag == kTagPredicted ? predicted_expert : in.read(m.expert);
            const auto local_idx = static_cast<int64_t>(in.read_number(m.local_idx_bits));
            const int64_t global_idx = int64_t{expert} * expert_size + local_idx;
            if (local_idx >= expert_size || global_idx >= vocab_size) {
                malformed("word index " + std::to_string(global_idx) + " outside the vocabulary",
                          token_number(), byte_number());
            }
            const auto g = static_cast<size_t>(global_idx);
            const int casing = vocab.cased(g) ? in.read(m.casing) : kCasingLower;
            // An entry of a custom list may be long: checked before it is copied.
            const size_t stored_length = vocab.length(g);
            if (stored_length > max_output - text.size()) {
                output_limit(max_output, text.size() + stored_length, token_number());
            }
            append_recased(text, vocab, g, casing);
            read_spacing(in, m, text);
            router.update(prev_expert, expert);
            prev_expert = expert;
            check_limit();
            // An entry that is its own index lies in the expert it was read
            // from; only an alias needs the division.
            const int index = vd.index_of_entry(static_cast<int>(g));
            tokens.add(token_begin, static_cast<uint8_t>(index == static_cast<int>(g) ? expert : index / expert_size));
        } else if (tag == kTagLiteral) {
            const uint32_t length = in.read_number(m.char_len_bits);
            text.reserve(text.size() + length);
            for (uint32_t k = 0; k < length; ++k) text.push_back(static_cast<unsigned char>(in.read(m.chars)));
            const size_t word_end = text.size();
            read_spacing(in, m, text);
            if (text.size() == token_begin) {
                malformed("token with neither a word nor a spacing", token_number(), byte_number());
            }
            router.update(prev_expert, kLiteralExpert);
            prev_expert = kLiteralExpert;
            check_limit();
            const std::string_view word = text.view().substr(token_begin, word_end - token_begin);
            tokens.add(token_begin, static_cast<uint8_t>(get_actual_expert(word, vocab_to_idx, expert_size)));
        } else {
            const uint32_t dist = in.read_number(m.dist_bits);
            const uint32_t length = in.read_number(m.len_bits);
            const auto have = static_cast<int64_t>(tokens.count);
            if (dist < 1 || dist > have) {
                malformed("back-reference distance " + std::to_string(dist) + " reaches before the first token",
                          have, byte_number());
            }
            if (length > word_count - have) {
                malformed("back-reference of " + std::to_string(length) +
                              " tokens runs past the announced token count",
                          have, byte_number());
            }
            if (length == 0 && ++empty_backrefs > kMaxEmptyBackrefs) {
                malformed("too many empty back-references", have, byte_number());
            }
            if (length > 0) {
                const size_t first = static_cast<size_t>(have - dist);
                const uint64_t source = tokens.start_of(first);
                const uint64_t window = text.size() - source;  // bytes of the last dist tokens
                // Bytes to copy: whole repeats of the window, then part of it.
                const uint64_t repeats = length / dist;
                const uint64_t part_tokens = length % dist;
                const uint64_t part = part_tokens == 0 ? 0 : tokens.start_of(first + part_tokens) - source;
                const uint64_t room = max_output - text.size();
                if (repeats > 0 && window > room / repeats) {
                    output_limit(max_output, kUnlimitedOutput, have);
                }
                if (part > room - repeats * window) output_limit(max_output, kUnlimitedOutput, have);
                const uint64_t bytes = repeats * window + part;

                const size_t to = text.size();
                text.reserve(to + bytes + kCopySlack);
                text.resize_uninitialized(to + bytes);
                copy_forward(text.data(), source, to, bytes);
                tokens.cover(text.size());
                copy_bits_forward(tokens.starts.data(), source, to, bytes);
                // Experts of the copies, then each copy counted in order.
                const size_t expert_at = tokens.experts.size();
                tokens.experts.reserve(expert_at + length + kCopySlack);
                tokens.experts.resize_uninitialized(expert_at + length);
                copy_forward(tokens.experts.data(), first, expert_at, length);
                const uint8_t* copied_experts = tokens.experts.data() + expert_at;
                // Walk the copied start bits to record each token.
                uint64_t word_index = to / 64;
                uint64_t bits = tokens.starts[word_index] & (~uint64_t{0} << (to % 64));
                for (uint32_t k = 0; k < length; ++k) {
                    while (bits == 0) bits = tokens.starts[++word_index];
                    const uint64_t at = word_index * 64 + static_cast<uint64_t>(std::countr_zero(bits));
                    bits &= bits - 1;
                    const uint8_t ae = copied_experts[k];
                    router.update(prev_expert, ae);
                    prev_expert = ae;
                    tokens.add_block_entry(at);
                }
            }
        }

        if (in.x == x_before && in.ptr == ptr_before) {
            if (++stateless_run > kMaxStateless) {
                malformed("tokens beyond the end of the payload", token_number(), byte_number());
            }
        } else {
            stateless_run = 0;
        }
    }
}

std::string decompress_adaptive_moe(std::span<const unsigned char> packed_bytes, const Assets& assets,
                                    size_t max_output) {
    ByteBuffer text;
    decompress_into(packed_bytes, assets, max_output, text);
    return std::string(text.view());
}

}  // namespace lexpak
