// The escape-sequence parser: bytes in, calls out (print text, execute a
// control, dispatch a complete CSI, ESC or OSC sequence). It knows nothing of
// screens; the layer above supplies a performer whose member functions are
// called directly (a template parameter, no virtual calls). DCS, SOS, PM and
// APC strings are consumed and dropped. State persists across calls, so a
// sequence may be split at any byte.
//
// The performer contract (a type P passed by reference; every call is inline):
//
//   void print_text(std::string_view text);
//       A run of ground text: valid UTF-8, never empty, holding no C0 control
//       and no C1 control (DEL 0x7F may occur). Prints like print() for each
//       character in turn. The parser records the run's last character in
//       DispatchContext::state.last_graphic_char itself afterwards.
//   void print_ascii(std::string_view text);     (optional)
//       A run of ground text that is printable ASCII only (0x20..0x7E).
//       Without this member such runs go to print_text.
//   void print(char32_t c);
//       One character: U+FFFD for invalid UTF-8, or a character completed
//       across two input chunks. last_graphic_char is set by the parser.
//   void execute(uint8_t code);
//       A C0 control (0x00..0x1F but ESC, including CAN and SUB), or a C1
//       control 0x80..0x9F found in text (raw byte or its two-byte encoding).
//   void esc_dispatch(const EscSequence& seq);
//   void csi_dispatch(const CsiSequence& seq, const DispatchContext& ctx);
//       Only sequences that did not overflow: the parameter list is already
//       finished (at least one group). ctx gives last_graphic_char (CSI b).
//       CSI ? ... 2026 ... h is passed on too, but the synchronized update
//       itself is begun by the parser right after this call: the performer
//       treats mode 2026 as "nothing" when setting modes.
//   void osc_dispatch(const OscSequence& seq);
//       A complete OSC string; the views are valid only during the call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorn/base/clock.hpp"
#include "vorn/quillon/params.hpp"

namespace vorn::quillon {

enum class ParserState : uint8_t {
  Ground,
  Escape,
  EscapeIntermediate,
  CsiEntry,
  CsiParam,
  CsiIntermediate,
  CsiIgnore,
  DcsEntry,
  DcsParam,
  DcsIntermediate,
  DcsPassthrough,
  DcsIgnore,
  OscString,
  SosPmApcString,
};

// The Processor's state that one advance call shares with the dispatch.
struct ProcessorState {
  // Present exactly while a synchronized update (mode 2026) is open.
  std::optional<MonotonicTime> sync_deadline;
  // The last character printed by any text path; never cleared.
  std::optional<char32_t> last_graphic_char;
};

// How long a synchronized update may hold output after its latest begin.
inline constexpr std::chrono::milliseconds kSyncUpdateTimeout{150};

// Built by the caller for one parser_advance call.
struct DispatchContext {
  ProcessorState& state;
  MonotonicTime now;
  bool stop_requested = false;
  // False while a held update is replayed: a begin sequence among the held
  // bytes must not interrupt the replay.
  bool honour_stop = true;

  const std::optional<char32_t>& last_graphic_char() const { return state.last_graphic_char; }
};

struct EscSequence {
  // The first 0..2 intermediate bytes (0x20..0x2F), in arrival order.
  std::string_view intermediates;
  uint8_t final_byte;
};

struct CsiSequence {
  const Params& params;
  // The collected intermediates and private markers (0x3C..0x3F), 0..2 bytes,
  // in arrival order: "?" for CSI ? ... h, "?$" for CSI ? Ps $ p.
  std::string_view intermediates;
  uint8_t final_byte;

  ParamsIter groups() const { return ParamsIter(params); }
};

struct OscRange {
  uint32_t start = 0;
  uint32_t end = 0;
};

struct OscSequence {
  static constexpr size_t kMaxArgs = 16;

  // The payload without its separating semicolons.
  std::string_view buffer;
  const OscRange* ranges;
  size_t range_count;  // 1..16
  // The byte that ended the string: BEL 0x07, CAN 0x18, SUB 0x1A or ESC 0x1B.
  uint8_t terminator;

  size_t arg_count() const { return range_count; }
  // Argument i as raw bytes (maybe not UTF-8); empty past the last one.
  std::string_view arg(size_t i) const {
    if (i >= range_count) return {};
    return buffer.substr(ranges[i].start, ranges[i].end - ranges[i].start);
  }
  // An answer to this string ends with BEL when it ended with BEL, else ESC \.
  bool bel_terminated() const { return terminator == 0x07; }
};

// The performer contract above, checked where the parser is instantiated.
template <class P>
concept Performer = requires(P& p, std::string_view text, char32_t c, uint8_t code, const EscSequence& esc,
                             const CsiSequence& csi, const DispatchContext& ctx, const OscSequence& osc) {
  p.print_text(text);
  p.print(c);
  p.execute(code);
  p.esc_dispatch(esc);
  p.csi_dispatch(csi, ctx);
  p.osc_dispatch(osc);
};

class Parser {
 public:
  // OSC strings longer than this are dropped whole (clipboard payloads of a
  // few MiB still fit).
  static constexpr size_t kOscMaxBytes = 8u << 20;
  // Capacity the OSC buffer keeps between strings; a larger one is released.
  static constexpr size_t kOscKeepCapacity = 64u << 10;

  ParserState state() const { return state_; }
  bool utf8_carry_pending() const { return utf8_carry_len_ != 0; }

  // Consumes bytes from the start of `bytes`; returns how many. Returns early
  // only when ctx.stop_requested became true (and ctx.honour_stop is set).
  template <class P>
  size_t advance(P& performer, DispatchContext& ctx, const uint8_t* data, size_t len);

 private:
  // Parser actions (named as in the state table).
  void clear() {
    intermediate_count_ = 0;
    param_ = 0;
    ignoring_ = false;
    params_.clear();
  }
  void collect(uint8_t b) {
    if (intermediate_count_ == 2) {
      ignoring_ = true;
      return;
    }
    intermediates_[intermediate_count_++] = static_cast<char>(b);
  }
  void digit(uint8_t b) {
    if (params_.full()) {
      ignoring_ = true;
      return;
    }
    param_ = with_digit(param_, b);
  }
  // A parameter with one more decimal digit, saturating at 65535.
  static uint16_t with_digit(uint16_t param, uint8_t b) {
    uint32_t v = param >= 6554 ? 65535u : param * 10u;
    v += b - '0';
    return static_cast<uint16_t>(v > 65535u ? 65535u : v);
  }
  void separator() {
    if (params_.full()) {
      ignoring_ = true;
      return;
    }
    params_.push(param_);
    param_ = 0;
  }
  void sub_separator() {
    if (params_.full()) {
      ignoring_ = true;
      return;
    }
    params_.extend(param_);
    param_ = 0;
  }
  void finish_params() { separator(); }
  void osc_start() {
    osc_buffer_.clear();
    osc_range_count_ = 0;
    osc_overflow_ = false;
  }
  void osc_put(const uint8_t* p, size_t n) {
    if (osc_overflow_) return;
    if (osc_buffer_.size() + n > kOscMaxBytes) {
      osc_overflow_ = true;
      osc_reset_buffer();
      return;
    }
    osc_buffer_.append(reinterpret_cast<const char*>(p), n);
  }
  void osc_separator() {
    if (osc_overflow_ || osc_range_count_ == OscSequence::kMaxArgs) return;
    uint32_t start = osc_range_count_ == 0 ? 0 : osc_ranges_[osc_range_count_ - 1].end;
    osc_ranges_[osc_range_count_++] = OscRange{start, static_cast<uint32_t>(osc_buffer_.size())};
  }
  void osc_reset_buffer() {
    osc_buffer_.clear();
    if (osc_buffer_.capacity() > kOscKeepCapacity) std::string().swap(osc_buffer_);
    osc_range_count_ = 0;
  }

  template <class P>
  void osc_end(P& performer, uint8_t terminator);
  template <class P>
  void esc_dispatch(P& performer, uint8_t final_byte);
  template <class P>
  void csi_dispatch(P& performer, DispatchContext& ctx, uint8_t final_byte);
  template <class P>
  size_t step(P& performer, DispatchContext& ctx, const uint8_t* p, size_t n);
  template <class P>
  size_t print_ground(P& performer, DispatchContext& ctx, const uint8_t* p, size_t n);
  template <class P>
  size_t print_partial(P& performer, DispatchContext& ctx, const uint8_t* p, size_t n);
  template <class P>
  size_t csi_whole(P& performer, DispatchContext& ctx, const uint8_t* p, size_t n);

  ParserState state_ = ParserState::Ground;
  Params params_;
  uint16_t param_ = 0;
  char intermediates_[2] = {};
  uint8_t intermediate_count_ = 0;
  bool ignoring_ = false;
  bool osc_overflow_ = false;
  std::string osc_buffer_;
  OscRange osc_ranges_[OscSequence::kMaxArgs];
  uint8_t osc_range_count_ = 0;
  uint8_t utf8_carry_[4] = {};
  uint8_t utf8_carry_len_ = 0;
};

template <class P>
size_t parser_advance(Parser& parser, P& performer, DispatchContext& ctx, std::span<const uint8_t> bytes) {
  return parser.advance(performer, ctx, bytes.data(), bytes.size());
}

}  // namespace vorn::quillon

#include "vorn/quillon/detail/parser_impl.hpp"
