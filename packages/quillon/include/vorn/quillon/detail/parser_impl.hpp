// The parser's state table and text paths. Included by parser.hpp only: the
// performer calls must inline, so the whole machine is a template.
#pragma once

#include <algorithm>

#include "vorn/quillon/detail/ground_text.hpp"

namespace vorn::quillon {

namespace detail {
inline constexpr uint8_t kCan = 0x18;
inline constexpr uint8_t kSub = 0x1A;
inline constexpr uint8_t kEsc = 0x1B;
inline constexpr uint8_t kBel = 0x07;
inline constexpr uint8_t kSt8 = 0x9C;

// C0 of the state table: every C0 control except CAN, SUB and ESC.
inline bool is_c0(uint8_t b) { return b < 0x20 && b != kCan && b != kSub && b != kEsc; }

// The character of p[0, 3) when it is valid three-byte UTF-8 and p[3] (n > 3)
// is a C0 control or ESC, so that scan_ground would find it a text run of its
// own (an image's half block between two SGRs); else 0.
inline char32_t lone_char3(const uint8_t* p, size_t n) {
  if (n < 4 || (p[0] & 0xF0) != 0xE0 || p[3] >= 0x20 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
  const char32_t c = char32_t(p[0] & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
  // Overlong forms and surrogates are not characters.
  return c < 0x800 || (c >= 0xD800 && c <= 0xDFFF) ? 0 : c;
}
}  // namespace detail

template <class P>
size_t Parser::advance(P& performer, DispatchContext& ctx, const uint8_t* data, size_t len) {
  static_assert(Performer<P>, "the performer lacks a member of the contract in parser.hpp");
  size_t i = 0;
  if (utf8_carry_len_ != 0 && len != 0) i += print_partial(performer, ctx, data, len);
  while (i < len && !(ctx.honour_stop && ctx.stop_requested)) {
    if (state_ == ParserState::Ground) {
      i += print_ground(performer, ctx, data + i, len - i);
    } else {
      i += step(performer, ctx, data + i, len - i);
    }
  }
  return i;
}

template <class P>
size_t Parser::print_ground(P& performer, DispatchContext& ctx, const uint8_t* p, size_t n) {
  using detail::PieceKind;
  size_t i = 0;
  while (i < n) {
    // C0 controls between runs (CR and LF above all) skip the scan.
    if (p[i] < 0x20 && p[i] != detail::kEsc) {
      performer.execute(p[i++]);
      continue;
    }
    // ESC, before every sequence, needs no scan. A sequence read whole
    // never asks to stop: only a private mode does, through the table.
    if (p[i] == detail::kEsc) {
      if (const size_t k = csi_whole(performer, ctx, p + i + 1, n - i - 1)) {
        i += 1 + k;
        continue;
      }
      clear();
      state_ = ParserState::Escape;
      return i + 1;
    }
    // Neither does one character between two sequences.
    if (const char32_t c = detail::lone_char3(p + i, n - i)) {
      performer.print_text(std::string_view(reinterpret_cast<const char*>(p + i), 3));
      ctx.state.last_graphic_char = c;
      i += 3;
      continue;
    }
    const detail::GroundPiece piece = detail::scan_ground(p + i, n - i);
    switch (piece.kind) {
      case PieceKind::Text: {
        const std::string_view text(reinterpret_cast<const char*>(p + i), piece.len);
        if constexpr (requires { performer.print_ascii(text); }) {
          if (piece.ascii) {
            performer.print_ascii(text);
            ctx.state.last_graphic_char = p[i + piece.len - 1];
            break;
          }
        }
        performer.print_text(text);
        ctx.state.last_graphic_char = detail::utf8_last_char(p + i, piece.len);
        break;
      }
      case PieceKind::Control: performer.execute(static_cast<uint8_t>(piece.value)); break;
      case PieceKind::Escape:  // taken above
        clear();
        state_ = ParserState::Escape;
        return i + 1;
      case PieceKind::Invalid:
        if (piece.value != 0xFFFD) {
          performer.execute(static_cast<uint8_t>(piece.value));
        } else {
          performer.print(U'\uFFFD');
          ctx.state.last_graphic_char = U'\uFFFD';
        }
        break;
      case PieceKind::Incomplete:
        // Only reported at the very end of the input: carry it to the next chunk.
        std::memcpy(utf8_carry_, p + i, piece.len);
        utf8_carry_len_ = static_cast<uint8_t>(piece.len);
        return n;
    }
    i += piece.len;
  }
  return i;
}

// A CSI without private marker or intermediates whose parameters and final
// byte all lie in p[0, n) (p[0] is the '['), as most are: the same actions as
// the state table's, in one pass and without a transition per byte. 0 when
// it is not such a sequence, or would fill every parameter slot (the table
// then decides); then nothing was consumed, and the caller clears what was
// gathered. The parser is in ground state meanwhile. Inline in the ground
// loop, its one caller: a call would cost as much as a short sequence.
template <class P>
[[gnu::always_inline]] inline size_t Parser::csi_whole(P& performer, DispatchContext& ctx, const uint8_t* p, size_t n) {
  if (n < 2 || p[0] != '[') return 0;
  // The parameter, the slots used and the open group's first slot grow in
  // locals: kept in the members, each would be stored and loaded back (the
  // bytes read may alias them).
  size_t len = 0, group = 0;
  size_t j = 1;
  uint32_t param;
  uint8_t c;
  for (;;) {
    // A parameter's digits. Up to three, as many as a colour's have, are
    // read without a loop, and with four bytes left without a bound check;
    // past them the loop saturates at 65535 as with_digit does. (Four at
    // once without a branch on their count, in a word, took longer.)
    param = 0;
    bool more = true;
    if (n - j >= 4) {
      const unsigned d0 = unsigned(p[j]) - '0', d1 = unsigned(p[j + 1]) - '0', d2 = unsigned(p[j + 2]) - '0';
      if (d0 > 9) {
        more = false;
      } else if (d1 > 9) {
        param = d0;
        j += 1;
        more = false;
      } else if (d2 > 9) {
        param = d0 * 10 + d1;
        j += 2;
        more = false;
      } else {
        param = d0 * 100 + d1 * 10 + d2;
        j += 3;
      }
    }
    if (more) {
      for (unsigned d; j < n && (d = unsigned(p[j]) - '0') <= 9; ++j) param = std::min(param * 10 + d, 65535u);
      if (j == n) return 0;
    }
    c = p[j];
    if (c != ';' && c != ':') break;
    if (len + 1 >= Params::kMaxSlots) return 0;
    params_.values[len++] = uint16_t(param);
    if (c == ';') {
      params_.group_sizes[group] = uint8_t(len - group);
      group = len;
    }
    ++j;
  }
  if (c < 0x40 || c > 0x7E) return 0;
  // What finish_params leaves: the last group closed. No intermediates, so
  // never the synchronized-update begin csi_dispatch looks for.
  params_.values[len] = uint16_t(param);
  params_.group_sizes[group] = uint8_t(len + 1 - group);
  params_.len = uint8_t(len + 1);
  params_.subparam_count = 0;
  param_ = 0;
  state_ = ParserState::Ground;
  performer.csi_dispatch(CsiSequence{params_, std::string_view(), c}, static_cast<const DispatchContext&>(ctx));
  return j + 1;
}

template <class P>
size_t Parser::print_partial(P& performer, DispatchContext& ctx, const uint8_t* p, size_t n) {
  const size_t carried = utf8_carry_len_;
  size_t copied = 4 - carried < n ? 4 - carried : n;
  uint8_t buf[4];
  std::memcpy(buf, utf8_carry_, carried);
  std::memcpy(buf + carried, p, copied);
  detail::Utf8Step s = detail::utf8_step(buf, carried + copied);
  switch (s.status) {
    case detail::Utf8Step::Ok:
      utf8_carry_len_ = 0;
      // A C1 control split across chunks acts as it does unsplit: executed,
      // not printed, and not remembered for CSI b.
      if (s.cp >= 0x80 && s.cp <= 0x9F) {
        performer.execute(static_cast<uint8_t>(s.cp));
      } else {
        performer.print(s.cp);
        ctx.state.last_graphic_char = s.cp;
      }
      return s.len - carried;
    case detail::Utf8Step::Incomplete:
      std::memcpy(utf8_carry_ + carried, p, copied);
      utf8_carry_len_ = static_cast<uint8_t>(carried + copied);
      return copied;
    case detail::Utf8Step::Invalid:
    default:
      utf8_carry_len_ = 0;
      performer.print(U'\uFFFD');
      ctx.state.last_graphic_char = U'\uFFFD';
      return s.len > carried ? s.len - carried : 0;
  }
}

template <class P>
void Parser::esc_dispatch(P& performer, uint8_t final_byte) {
  performer.esc_dispatch(EscSequence{std::string_view(intermediates_, intermediate_count_), final_byte});
  state_ = ParserState::Ground;
}

template <class P>
void Parser::csi_dispatch(P& performer, DispatchContext& ctx, uint8_t final_byte) {
  finish_params();
  state_ = ParserState::Ground;
  if (ignoring_) return;
  std::string_view inter(intermediates_, intermediate_count_);
  performer.csi_dispatch(CsiSequence{params_, inter, final_byte}, static_cast<const DispatchContext&>(ctx));
  // CSI ? ... 2026 ... h opens a synchronized update; the rest of the chunk
  // goes to the Processor's holding path.
  if (final_byte == 'h' && inter == "?") {
    ParamsIter it(params_);
    while (auto group = it.next()) {
      if (!group->empty() && (*group)[0] == 2026) {
        ctx.state.sync_deadline = ctx.now + kSyncUpdateTimeout;
        ctx.stop_requested = true;
      }
    }
  }
}

template <class P>
void Parser::osc_end(P& performer, uint8_t terminator) {
  if (!osc_overflow_) {
    osc_separator();
    performer.osc_dispatch(OscSequence{osc_buffer_, osc_ranges_, osc_range_count_, terminator});
  }
  osc_overflow_ = false;
  osc_reset_buffer();
}

// One transition of the table; string states consume a whole run of bytes
// that share one action.
template <class P>
size_t Parser::step(P& performer, DispatchContext& ctx, const uint8_t* p, size_t n) {
  using detail::is_c0;
  using S = ParserState;
  const uint8_t b = p[0];

  if (state_ == S::OscString) {
    if (b == detail::kBel) {
      osc_end(performer, b);
      state_ = S::Ground;
    } else if (b == detail::kCan || b == detail::kSub) {
      osc_end(performer, b);
      performer.execute(b);
      state_ = S::Ground;
    } else if (b == detail::kEsc) {
      osc_end(performer, b);
      clear();
      state_ = S::Escape;
    } else if (b == ';') {
      osc_separator();
    } else if (b < 0x20) {
      // other C0 controls are ignored inside an OSC string
    } else {
      size_t run = 1;
      while (run < n && p[run] >= 0x20 && p[run] != ';') ++run;
      osc_put(p, run);
      return run;
    }
    return 1;
  }

  // Rows shared by every other state.
  if (b == detail::kCan || b == detail::kSub) {
    performer.execute(b);
    state_ = S::Ground;
    return 1;
  }
  if (b == detail::kEsc) {
    if (state_ != S::Escape) {
      clear();
      state_ = S::Escape;
    }
    return 1;
  }

  switch (state_) {
    case S::Escape:
      if (is_c0(b)) {
        performer.execute(b);
      } else if (b >= 0x20 && b <= 0x2F) {
        collect(b);
        state_ = S::EscapeIntermediate;
      } else if (b == 'P') {
        clear();
        state_ = S::DcsEntry;
      } else if (b == 'X' || b == '^' || b == '_') {
        state_ = S::SosPmApcString;
      } else if (b == '[') {
        clear();
        state_ = S::CsiEntry;
      } else if (b == '\\') {
        state_ = S::Ground;
      } else if (b == ']') {
        osc_start();
        state_ = S::OscString;
      } else if (b >= 0x30 && b <= 0x7E) {
        esc_dispatch(performer, b);
      }
      break;

    case S::EscapeIntermediate:
      if (is_c0(b)) {
        performer.execute(b);
      } else if (b >= 0x20 && b <= 0x2F) {
        collect(b);
      } else if (b >= 0x30 && b <= 0x7E) {
        esc_dispatch(performer, b);
      }
      break;

    case S::CsiEntry:
    case S::CsiParam:
      if ((b >= '0' && b <= '9') || b == ';' || b == ':') {
        // The parameter bytes of a sequence, taken as one run.
        size_t run = 0;
        for (; run < n; ++run) {
          const uint8_t c = p[run];
          if (c >= '0' && c <= '9') {
            digit(c);
          } else if (c == ';') {
            separator();
          } else if (c == ':') {
            sub_separator();
          } else {
            break;
          }
        }
        state_ = S::CsiParam;
        return run;
      }
      if (is_c0(b)) {
        performer.execute(b);
      } else if (b >= 0x20 && b <= 0x2F) {
        collect(b);
        state_ = S::CsiIntermediate;
      } else if (b >= '0' && b <= '9') {
        digit(b);
        state_ = S::CsiParam;
      } else if (b == ':') {
        sub_separator();
        state_ = S::CsiParam;
      } else if (b == ';') {
        separator();
        state_ = S::CsiParam;
      } else if (b >= 0x3C && b <= 0x3F) {
        if (state_ == S::CsiEntry) {
          collect(b);
          state_ = S::CsiParam;
        } else {
          state_ = S::CsiIgnore;
        }
      } else if (b >= 0x40 && b <= 0x7E) {
        csi_dispatch(performer, ctx, b);
      }
      break;

    case S::CsiIntermediate:
      if (is_c0(b)) {
        performer.execute(b);
      } else if (b >= 0x20 && b <= 0x2F) {
        collect(b);
      } else if (b >= 0x30 && b <= 0x3F) {
        state_ = S::CsiIgnore;
      } else if (b >= 0x40 && b <= 0x7E) {
        csi_dispatch(performer, ctx, b);
      }
      break;

    case S::CsiIgnore:
      if (is_c0(b)) {
        performer.execute(b);
      } else if (b >= 0x40 && b <= 0x7E) {
        state_ = S::Ground;
      }
      break;

    case S::DcsEntry:
    case S::DcsParam:
      if (b >= 0x20 && b <= 0x2F) {
        collect(b);
        state_ = S::DcsIntermediate;
      } else if (b >= '0' && b <= '9') {
        digit(b);
        state_ = S::DcsParam;
      } else if (b == ':') {
        sub_separator();
        state_ = S::DcsParam;
      } else if (b == ';') {
        separator();
        state_ = S::DcsParam;
      } else if (b >= 0x3C && b <= 0x3F) {
        if (state_ == S::DcsEntry) {
          collect(b);
          state_ = S::DcsParam;
        } else {
          state_ = S::DcsIgnore;
        }
      } else if (b >= 0x40 && b <= 0x7E) {
        // DCS hook: nothing is handed on, neither header nor data.
        finish_params();
        state_ = S::DcsPassthrough;
      }
      break;

    case S::DcsIntermediate:
      if (b >= 0x20 && b <= 0x2F) {
        collect(b);
      } else if (b >= 0x30 && b <= 0x3F) {
        state_ = S::DcsIgnore;
      } else if (b >= 0x40 && b <= 0x7E) {
        finish_params();
        state_ = S::DcsPassthrough;
      }
      break;

    case S::DcsPassthrough:
    case S::DcsIgnore:
    case S::SosPmApcString: {
      // Drop the run up to the next byte that can end the string.
      const bool st_ends = state_ == S::DcsPassthrough;
      size_t run = 0;
      while (run < n) {
        uint8_t c = p[run];
        if (c == detail::kCan || c == detail::kSub || c == detail::kEsc) break;
        if (st_ends && c == detail::kSt8) {
          state_ = S::Ground;
          return run + 1;
        }
        ++run;
      }
      return run;
    }

    case S::Ground:
    case S::OscString: break;
  }
  return 1;
}

}  // namespace vorn::quillon
