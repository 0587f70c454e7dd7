// Packed streams built from the token grammar instead of raw bytes: the input
// is a program of tokens (vocabulary words with any tag, expert, local index
// and casing; literals; back-references with any distance and length;
// spacings of every kind, up to the longest a token carries), coded with the
// writer's own models through ANSStream, with a plain payload, a flagged one
// or one coded from another initial state, and a header that may lie. Such
// streams get past the first symbols and reach the reader's rules deep inside.
//
// The builder reads what it wrote the way the format says, so for a stream it
// knows to be sound the decoder must give exactly its text, for one that
// breaks a rule (an index outside the vocabulary, a back-reference before the
// first token, a token without bytes) it must refuse it, and past the output
// bound it must stop with OutputLimitExceeded. Streams whose header or payload
// were tampered with must end in text or the library's errors.
//
// Every decode is bounded by kMaxOutput bytes, so it must cost at most a
// bounded multiple of that: the run's -malloc_limit_mb and -rss_limit_mb
// (see the Makefile) make any stream that costs more a finding.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ans.h"
#include "codec.h"
#include "fuzz_engine.h"
#include "router.h"
#include "tokenizer.h"

namespace {

using namespace lexpak;
using Bytes = std::vector<unsigned char>;

constexpr size_t kMaxOutput = size_t{1} << 20;
// The most a decode may add to the peak resident size (sanitizers included),
// per byte of text it made, above a small text's worth and a fixed base. The
// base allows for the fuzzer's own tables: code reached for the first time
// touches pages of coverage counters, several MiB in all.
constexpr size_t kCostPerByte = 8;
constexpr size_t kSmallOutput = size_t{64} << 10;
constexpr size_t kCostBase = size_t{16} << 20;
// Decoded texts up to this size are compressed again and checked.
constexpr size_t kMaxRecheckBytes = 1 << 16;
constexpr int kMaxEmptyBackrefs = 1 << 16;
constexpr uint32_t kMaxNumber = (uint32_t{1} << 31) - 1;

// The writer's models at their starting frequencies.
struct Models {
    PrefixModel<4> tag{{8, 1, 1, 1}};
    PrefixModel<4> casing{{8, 1, 1, 1}};
    PrefixModel<kExpertCount> expert;
    PrefixModel<3> spacing{{8, 2, 1}};
    ByteModel chars;
    PrefixModel<16> local_idx{{1, 1, 2, 4, 8, 16, 32, 64, 128, 64, 32, 16, 8, 4, 2, 1}};
    PrefixModel<32> dist;
    PrefixModel<32> len;
    PrefixModel<16> char_len{{1, 2, 4, 8, 16, 32, 64, 32, 16, 8, 4, 2, 1, 1, 1, 1}};
};

// Records a model symbol as ANSStream's writes do, and counts it.
template <class M>
void put(ANSStream& s, M& model, int sym) {
    s.actions.push_back(ANSAction{ANSAction::ADAPTIVE, static_cast<int32_t>(model.cum(sym)),
                                  static_cast<int32_t>(model.freq(sym)), static_cast<int32_t>(model.total()), 0, 0});
    model.update(sym);
}

// A number: its bit length as a symbol, then the bits below the leading one.
template <class M>
void put_number(ANSStream& s, M& bits_model, uint32_t v) {
    const int bits = std::bit_width(v);
    put(s, bits_model, bits);
    if (bits > 1) s.write_uniform(static_cast<int>(v & ((uint32_t{1} << (bits - 1)) - 1)), bits - 1);
}

enum class Outcome { kText, kRefused, kTooLong, kBadHeader };

class Builder {
public:
    explicit Builder(FuzzedDataProvider& in)
        : in_(in), vd_(*fuzz::engine().vocab), router_(fuzz::engine().matrix) {}

    // Writes tokens until the program ends, a rule is broken or the text
    // passes the bound.
    void build() {
        lead_ = in_.ConsumeBool() ? std::string(in_.ConsumeIntegralInRange<size_t>(0, 4), ' ') : std::string();
        text_ = lead_;
        if (text_.size() > kMaxOutput) outcome_ = Outcome::kTooLong;
        while (outcome_ == Outcome::kText && in_.remaining_bytes() > 0) {
            switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
                case 0: case 1: case 2: case 3: word(); break;
                case 4: case 5: case 6: literal(); break;
                default: back_reference(); break;
            }
        }
    }

    // The stream, and whether what it decodes to is known.
    Bytes stream(bool& exact) {
        exact = true;
        uint64_t count = token_count_;
        size_t lead_len = lead_.size();
        Bytes payload;
        switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                payload = s_.finalize();
                break;
            case 1:
            case 2: {
                // From another initial state: flagged with its faults listed,
                // or plain, which is sound only without faults.
                const bool flagged = in_.ConsumeBool();
                const uint64_t state = in_.ConsumeIntegralInRange<uint64_t>(2, L - 1);
                RecordedActions source(s_.actions);
                CodingPass pass;
                code_actions(source, state, SIZE_MAX, pass);
                if (!flagged && !pass.faults.empty()) exact = false;
                assemble_payload(pass, flagged, payload);
                break;
            }
            default:
                payload = s_.finalize();
                // A lying header: more or fewer tokens, or a leading length
                // that moves the payload.
                if (in_.ConsumeBool()) {
                    count = in_.ConsumeIntegralInRange<uint64_t>(0, uint64_t{1} << 32);
                } else {
                    lead_len = in_.ConsumeIntegralInRange<size_t>(0, lead_.size() + 8);
                }
                exact = count == token_count_ && lead_len == lead_.size();
                break;
        }
        Bytes out = encode_varint(count);
        const Bytes l = encode_varint(lead_len);
        out.insert(out.end(), l.begin(), l.end());
        out.insert(out.end(), lead_.begin(), lead_.end());
        out.insert(out.end(), payload.begin(), payload.end());
        // Now and then a byte of the payload changed as well.
        if (in_.remaining_bytes() > 0 && in_.ConsumeBool() && !payload.empty()) {
            const size_t at = out.size() - payload.size() + in_.ConsumeIntegralInRange<size_t>(0, payload.size() - 1);
            out[at] ^= static_cast<unsigned char>(in_.ConsumeIntegralInRange<int>(1, 255));
            exact = false;
        }
        return out;
    }

    // A back-reference may take the count past what a header can say.
    Outcome outcome() const {
        return token_count_ > static_cast<uint64_t>(INT32_MAX) ? Outcome::kBadHeader : outcome_;
    }
    const std::string& text() const { return text_; }

private:
    // A number the fuzzer mostly keeps small, and sometimes takes to an end
    // of the range the model can code (up to 2^31 - 1).
    uint32_t number(uint32_t usual_max, uint32_t largest) {
        switch (in_.ConsumeIntegralInRange<int>(0, 15)) {
            case 0: return largest;
            case 1: return in_.ConsumeIntegralInRange<uint32_t>(0, largest);
            default: return in_.ConsumeIntegralInRange<uint32_t>(0, std::min(usual_max, largest));
        }
    }

    // Bytes for a run of n: what the input offers, repeated to length.
    std::string run_bytes(size_t n) {
        std::string out = in_.ConsumeBytesAsString(std::min<size_t>(n, 64));
        if (out.empty()) out = "x";
        while (out.size() < n) out.append(out, 0, std::min(out.size(), n - out.size()));
        out.resize(n);
        return out;
    }

    void write_run(const std::string& bytes) {
        put_number(s_, m_.char_len, static_cast<uint32_t>(bytes.size()));
        for (const unsigned char c : bytes) put(s_, m_.chars, c);
    }

    // Returns the spacing written.
    std::string spacing() {
        switch (in_.ConsumeIntegralInRange<int>(0, 5)) {
            case 0: case 1: case 2:
                put(s_, m_.spacing, 0);
                return " ";
            case 3:
                put(s_, m_.spacing, 1);
                return "";
            default: {
                // Any bytes: the reader takes a spelled spacing as it comes.
                put(s_, m_.spacing, 2);
                const std::string sp = run_bytes(number(8, static_cast<uint32_t>(kMaxRunBytes)));
                write_run(sp);
                return sp;
            }
        }
    }

    void add_token(size_t begin, int expert) {
        starts_.push_back(begin);
        experts_.push_back(static_cast<uint8_t>(expert));
        ++token_count_;
        if (text_.size() > kMaxOutput) outcome_ = Outcome::kTooLong;
    }

    void advance(int expert) {
        update_transition_matrix(prev_, expert, router_);
        prev_ = expert;
    }

    void word() {
        const int predicted = predict_next_expert(prev_, router_);
        int expert = predicted;
        if (in_.ConsumeBool()) {
            put(s_, m_.tag, 0);
        } else {
            put(s_, m_.tag, 1);
            expert = in_.ConsumeIntegralInRange<int>(0, kExpertCount - 1);
            put(s_, m_.expert, expert);
        }
        // Local indices up to 2^15 - 1 can be coded; the expert holds fewer.
        const uint32_t local = number(static_cast<uint32_t>(vd_.expert_size), (1u << 15) - 1);
        put_number(s_, m_.local_idx, static_cast<uint32_t>(local));
        const uint64_t global = uint64_t{static_cast<uint32_t>(expert)} * static_cast<uint32_t>(vd_.expert_size) + local;
        if (local >= static_cast<uint32_t>(vd_.expert_size) || global >= vd_.vocab.size()) {
            outcome_ = Outcome::kRefused;
            ++token_count_;
            return;
        }
        const auto g = static_cast<size_t>(global);
        std::string w(vd_.vocab[g]);
        if (vd_.vocab.cased(g)) {
            const int casing = in_.ConsumeIntegralInRange<int>(0, 3);
            put(s_, m_.casing, casing);
            if (casing == kCasingCapitalized) w = capitalize(w);
            if (casing == kCasingUpper) w = to_upper(w);
            if (casing == kCasingTitle) w = to_title(w);
        }
        const size_t begin = text_.size();
        text_ += w;
        text_ += spacing();
        advance(expert);
        add_token(begin, vd_.index_of_entry(static_cast<int>(g)) / vd_.expert_size);
    }

    void literal() {
        put(s_, m_.tag, 2);
        const std::string w = run_bytes(number(12, static_cast<uint32_t>(kMaxRunBytes)));
        write_run(w);
        const std::string sp = spacing();
        if (w.empty() && sp.empty()) {
            outcome_ = Outcome::kRefused;
            ++token_count_;
            return;
        }
        const size_t begin = text_.size();
        text_ += w;
        text_ += sp;
        advance(kLiteralExpert);
        add_token(begin, get_actual_expert(w, vd_.vocab_to_idx, vd_.expert_size));
    }

    void back_reference() {
        put(s_, m_.tag, 3);
        const auto have = static_cast<uint32_t>(token_count_);
        const uint32_t dist = in_.ConsumeBool() ? in_.ConsumeIntegralInRange<uint32_t>(1, std::max(have, 1u))
                                                : number(have + 1, kMaxNumber);
        uint32_t length = number(40, kMaxNumber);
        if (length == 0 && empty_backrefs_ == kMaxEmptyBackrefs) length = 1;
        put_number(s_, m_.dist, static_cast<uint32_t>(dist));
        put_number(s_, m_.len, static_cast<uint32_t>(length));
        if (dist < 1 || dist > have) {
            // Announced, so that the reader comes to it.
            outcome_ = Outcome::kRefused;
            ++token_count_;
            return;
        }
        if (length == 0) ++empty_backrefs_;
        // The copy repeats the last dist tokens as often as it needs, then
        // part of them; the reader refuses the whole copy if that passes the
        // bound, before making any of it.
        const size_t first = token_count_ - dist;
        const uint64_t window = text_.size() - starts_[first];
        const uint64_t part_tokens = length % dist;
        const uint64_t part = part_tokens == 0 ? 0 : starts_[first + part_tokens] - starts_[first];
        if (text_.size() + (length / dist) * window + part > kMaxOutput) {
            token_count_ += length;
            outcome_ = Outcome::kTooLong;
            return;
        }
        // One at a time: a copy may run into itself.
        for (uint32_t k = 0; k < length; ++k) {
            const size_t from = token_count_ - dist;
            const size_t begin = text_.size();
            const size_t end = from + 1 < starts_.size() ? starts_[from + 1] : begin;
            text_.append(text_, starts_[from], end - starts_[from]);
            advance(experts_[from]);
            add_token(begin, experts_[from]);
        }
    }

    FuzzedDataProvider& in_;
    const VocabData& vd_;
    Models m_;
    ANSStream s_;
    TransitionMatrix router_;
    int prev_ = 0;
    std::string lead_;
    std::string text_;             // what the stream decodes to
    std::vector<size_t> starts_;   // of each token in text_
    std::vector<uint8_t> experts_;  // each token's own expert, as copies count it
    uint64_t token_count_ = 0;
    int empty_backrefs_ = 0;
    Outcome outcome_ = Outcome::kText;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Builder b(in);
    b.build();
    bool exact = true;
    const Bytes packed = b.stream(exact);

    std::string text;
    std::exception_ptr error;
    const auto decode = [&] {
        try {
            ByteBuffer out;
            decompress_into(packed, fuzz::engine(), kMaxOutput, out);
            text = std::string(out.view());
        } catch (...) {
            error = std::current_exception();
        }
    };
    const long rise_kib = fuzz::peak_rise_kib(decode);
    // What decoding may cost: a few times the text it made, or the bound
    // where it stopped there.
    const size_t made = error ? kMaxOutput : text.size();
    fuzz::check_cost(decode, rise_kib,
                     static_cast<long>((kCostPerByte * std::max(made, kSmallOutput) + kCostBase) >> 10),
                     "decoding cost more than a bounded multiple of its output");
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const OutputLimitExceeded&) {
            if (exact && b.outcome() != Outcome::kTooLong) fuzz::fail("a stream within the bound was stopped by it");
        } catch (const MalformedStream& e) {
            // Writers never make 33 tokens in a row that leave the coder as
            // it was; a builder may, at the very end of its payload.
            const bool runaway = std::string(e.what()).find("beyond the end of the payload") != std::string::npos;
            if (exact && b.outcome() != Outcome::kRefused && !runaway) fuzz::fail("a sound stream was refused");
        } catch (const std::invalid_argument&) {
            if (exact) fuzz::fail("a built stream was refused at its header");
        } catch (const std::length_error&) {
            if (exact && b.outcome() != Outcome::kBadHeader) fuzz::fail("a built stream was refused at its header");
        }
        return 0;
    }
    if (text.size() > kMaxOutput) fuzz::fail("decoded text passes the bound");
    if (exact) {
        if (b.outcome() != Outcome::kText) fuzz::fail("a stream that breaks a rule or the bound decoded");
        if (text != b.text()) fuzz::fail("decoded text differs from the built one");
    }
    if (text.size() <= kMaxRecheckBytes) {
        const Assets& e = fuzz::engine();
        if (decompress_adaptive_moe(compress_adaptive_moe(text, e), e) != text) {
            fuzz::fail("decoded text does not round-trip");
        }
    }
    return 0;
}
