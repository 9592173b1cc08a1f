// Terminal query replies: the VT worker's scanner for the queries the Term
// leaves unanswered, the worker's answers and their ordering among the Term's
// replies, and the streaming filter that keeps raw-attach terminals from
// answering queries the session already answered.
#include "vorn/daemon/session/replies.hpp"

#include <cstdio>

#include "vorn/daemon/sys/version.hpp"

namespace vorn::daemon {
namespace {

// CAN and SUB cancel any sequence in progress; kSt is the ESC backslash string terminator that
// closes a DCS.
constexpr char kCan = 0x18;
constexpr char kSub = 0x1A;
constexpr char kEsc = 0x1B;
const std::string_view kSt = "\x1b\\";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The parameter range 0x20–0x3F also covers intermediate bytes, so a CSI's intermediates are
// collected along with its parameters.
bool is_param(char c) { return c >= 0x20 && c <= 0x3F; }
bool is_final(char c) { return c >= 0x40 && c <= 0x7E; }

// Past query_buf_max, bytes are dropped and overflow is set. The sequence is still scanned to its
// end but can never match as a query.
void collect(QueryScanner& s, char c) {
  if (s.buf.size() < query_buf_max)
    s.buf.push_back(c);
  else
    s.overflow = true;
}

void start(QueryScanner& s, QueryState state) {
  s.buf.clear();
  s.overflow = false;
  s.state = state;
}

// The byte after an ESC, also after an ESC inside a DCS that did not end it.
void after_escape(QueryScanner& s, char c) {
  // A second ESC starts a new escape. Any byte other than 'P' or '[' returns to ground, so only
  // DCS and CSI are tracked.
  if (c == kEsc)
    s.state = QueryState::Escape;
  else if (c == 'P')
    start(s, QueryState::Dcs);
  else if (c == '[')
    start(s, QueryState::Csi);
  else
    s.state = QueryState::Ground;
}

// Parameters must match exactly: "CSI > q" and "CSI > 0 q" are XTVERSION, "CSI ? 6 n" is DECXCPR,
// and "CSI = c" or "CSI = 0 c" is tertiary DA.
bool csi_query(const std::string& buf, char final, QueryKind& kind) {
  if (final == 'q' && (buf == ">" || buf == ">0")) {
    kind = QueryKind::XtVersion;
    return true;
  }
  if (final == 'n' && buf == "?6") {
    kind = QueryKind::Decxcpr;
    return true;
  }
  if (final == 'c' && (buf == "=" || buf == "=0")) {
    kind = QueryKind::TertiaryDa;
    return true;
  }
  return false;
}

}  // namespace

// Scanner state lives in s between calls, so a query split across two reads is still found. Each
// query's end is the index just past its last byte within this call's bytes.
std::vector<PendingQuery> replies_scan_queries(QueryScanner& s, std::string_view bytes) {
  std::vector<PendingQuery> found;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    switch (s.state) {
      case QueryState::Ground: {
        // Only an ESC can start a query; skip to the next one.
        const size_t esc = bytes.find(kEsc, i);
        if (esc == std::string_view::npos) return found;
        i = esc;
        s.state = QueryState::Escape;
        break;
      }
      case QueryState::Escape: after_escape(s, c); break;
      case QueryState::Csi:
        // Control bytes other than CAN, SUB and ESC, and bytes of 0x7F and above, match no branch
        // and are skipped without ending the CSI.
        if (c == kCan || c == kSub) {
          s.state = QueryState::Ground;
        } else if (c == kEsc) {
          s.state = QueryState::Escape;
        } else if (is_param(c)) {
          collect(s, c);
        } else if (is_final(c)) {
          s.state = QueryState::Ground;
          QueryKind kind;
          // For ESC [ ? 6 n at the start of a chunk, the final 'n' is at index 4, so end is 5.
          if (!s.overflow && csi_query(s.buf, c, kind)) found.push_back({i + 1, kind, {}});
        }
        break;
      case QueryState::Dcs:
        if (c == kCan || c == kSub)
          s.state = QueryState::Ground;
        else if (c == kEsc)
          s.state = QueryState::DcsEscape;
        else
          collect(s, c);
        break;
      case QueryState::DcsEscape:
        // Only ST ends a DCS as a query. A "$q" prefix marks DECRQSS, and the rest is the setting
        // asked for, such as " q" for cursor style.
        if (c == '\\') {
          s.state = QueryState::Ground;
          if (!s.overflow && s.buf.size() >= 2 && s.buf.compare(0, 2, "$q") == 0)
            found.push_back({i + 1, QueryKind::Decrqss, s.buf.substr(2)});
        } else {
          after_escape(s, c);
        }
        break;
    }
  }
  return found;
}

// A 32-bit FNV-1a hash over the host name's bytes and then the uid's four bytes, high byte first,
// so the same host and uid always give the same id.
uint32_t replies_unit_id(std::string_view host_name, uint32_t uid) {
  uint32_t h = 0x811C9DC5u;
  auto mix = [&h](uint8_t b) {
    h ^= b;
    h *= 0x01000193u;
  };
  for (char c : host_name) mix(static_cast<uint8_t>(c));
  for (int shift = 24; shift >= 0; shift -= 8) mix(static_cast<uint8_t>(uid >> shift));
  return h;
}

// Block is 2, underline 4 and bar 6, with blinking one less: a blinking bar gives 5. Any other
// shape counts as block.
int replies_decscusr_code(CursorShape shape, bool blinking) {
  int code = 2;
  if (shape == CursorShape::Underline) code = 4;
  if (shape == CursorShape::Bar) code = 6;
  return blinking ? code - 1 : code;
}

// DECRQSS is answered as valid (1$r) only for cursor style " q"; any other setting gets the
// invalid reply 0$r.
std::string replies_answer(const PendingQuery& query, const QueryFacts& facts) {
  switch (query.kind) {
    case QueryKind::XtVersion: return "\x1bP>|vorn(" + std::string(vornd_version) + ")" + std::string(kSt);
    case QueryKind::Decxcpr: return "\x1b[?" + std::to_string(facts.line) + ";" + std::to_string(facts.column) + "R";
    case QueryKind::TertiaryDa: {
      // Eight hex digits plus the terminator fill the nine bytes exactly for any 32-bit value.
      char id[9];
      std::snprintf(id, sizeof id, "%08X", facts.unit_id);
      return "\x1bP!|" + std::string(id) + std::string(kSt);
    }
    case QueryKind::Decrqss:
      if (query.setting == " q")
        return "\x1bP1$r" + std::to_string(replies_decscusr_code(facts.shape, facts.blinking)) + " q" +
               std::string(kSt);
      return "\x1bP0$r" + std::string(kSt);
  }
  return {};
}

// The Term is fed exactly up to each query's end before that query is answered. Replies the Term
// made for earlier bytes therefore come first, and facts such as cursor position reflect the
// output before the query.
std::string replies_answer_output(QueryScanner& scanner, std::string_view bytes, QueryTerm& term) {
  const std::vector<PendingQuery> queries = replies_scan_queries(scanner, bytes);
  std::string out;
  size_t fed = 0;
  for (const PendingQuery& q : queries) {
    term.feed(bytes.substr(fed, q.end - fed));
    fed = q.end;
    out += term.take_replies();
    out += replies_answer(q, term.facts());
  }
  term.feed(bytes.substr(fed));
  out += term.take_replies();
  return out;
}

// ---- Query filter -----------------------------------------------------------

namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// A complete CSI (ESC [ P final) that the session answers itself.
bool answered_csi(std::string_view held) {
  // held starts with ESC [ and ends with the final byte, so p holds just the parameters. For ESC [
  // ? 2 5 $ p, p is "?25$", the mode is "25", and the query is answered.
  const char final = held.back();
  const std::string_view p = held.substr(2, held.size() - 3);
  switch (final) {
    case 'c': return p.empty() || p == "0" || p == "=" || p == ">" || p == "=0" || p == ">0";
    case 'n': return p == "5" || p == "6" || p == "?6";
    case 'p': {
      // Requiring two characters keeps the mode non-empty before front() is read.
      if (p.size() < 2 || p.back() != '$') return false;
      std::string_view mode = p.substr(0, p.size() - 1);
      if (mode.front() == '?') mode.remove_prefix(1);
      return all_digits(mode);
    }
    case 'q': return p == ">" || p == ">0";
    default: return false;
  }
}

void release(QueryFilter& f, std::string& out) {
  out += f.held;
  f.held.clear();
}

// A DCS byte that is held: past the limit the DCS is let through as it comes.
void hold_dcs(QueryFilter& f, std::string& out, char c) {
  f.held.push_back(c);
  if (c == kEsc) {
    // One ESC past a full DCS may still be its terminator; a run of them is not.
    f.state = FilterState::DcsEscape;
    // With held_max 4, a fifth held byte that is ESC may still begin ST; a sixth byte passes
    // everything held.
    if (f.held.size() > filter_held_max + 1) {
      release(f, out);
      f.state = FilterState::DcsPassEscape;
    }
    return;
  }
  f.state = FilterState::Dcs;
  if (f.held.size() > filter_held_max) {
    release(f, out);
    f.state = FilterState::DcsPass;
  }
}

}  // namespace

// Bytes that may begin a query are held in f.held across calls. A query the session answers is
// dropped whole, and anything else is released in its original order, so the output is the input
// minus the answered queries.
std::string replies_filter_queries(QueryFilter& f, std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    const char c = input[i];
    switch (f.state) {
      case FilterState::Ground:
        if (c == kEsc) {
          f.held.push_back(c);
          f.state = FilterState::Escape;
        } else {
          // Everything up to the next ESC passes as one run.
          const size_t esc = input.find(kEsc, i);
          const size_t end = esc == std::string_view::npos ? input.size() : esc;
          out.append(input.substr(i, end - i));
          // Setting i to end minus one makes the loop's increment land on the ESC, or on the
          // input's end.
          i = end - 1;
        }
        break;
      case FilterState::Escape:
        if (c == kEsc) {
          // Of two ESCs in a row, the older is passed on and the newer one stays held as a
          // possible start.
          out.push_back(kEsc);  // the newer ESC stays held
        } else if (c == 'P') {
          f.held.push_back(c);
          f.state = FilterState::Dcs;
        } else if (c == '[') {
          f.held.push_back(c);
          f.state = FilterState::Csi;
        } else {
          f.held.push_back(c);
          release(f, out);
          f.state = FilterState::Ground;
        }
        break;
      case FilterState::Csi:
        if (is_final(c)) {
          f.held.push_back(c);
          if (answered_csi(f.held))
            f.held.clear();
          else
            release(f, out);
          f.state = FilterState::Ground;
        } else if (is_param(c)) {
          f.held.push_back(c);
          // An over-long CSI is released, and its remaining bytes then pass in ground state as
          // plain text.
          if (f.held.size() > filter_held_max) {
            release(f, out);
            f.state = FilterState::Ground;
          }
        } else if (c == kEsc) {
          // An ESC abandons the CSI and may start a query of its own.
          release(f, out);
          f.held.push_back(c);
          f.state = FilterState::Escape;
        } else {
          f.held.push_back(c);
          release(f, out);
          f.state = FilterState::Ground;
        }
        break;
      case FilterState::Dcs:
        if (c == kCan || c == kSub) {
          f.held.push_back(c);
          release(f, out);
          f.state = FilterState::Ground;
        } else {
          hold_dcs(f, out, c);
        }
        break;
      case FilterState::DcsEscape:
        if (c == '\\') {
          f.held.push_back(c);
          // Bytes 2 and 3 follow ESC P, so "$q" there marks a DECRQSS, which the session answers
          // itself.
          if (f.held.size() >= 4 && f.held.compare(2, 2, "$q") == 0)
            f.held.clear();  // DECRQSS
          else
            release(f, out);
          f.state = FilterState::Ground;
        } else if (c == kCan || c == kSub) {
          f.held.push_back(c);
          release(f, out);
          f.state = FilterState::Ground;
        } else {
          hold_dcs(f, out, c);
        }
        break;
      // Once past the limit, a DCS streams straight through until CAN, SUB or ESC backslash ends
      // it.
      case FilterState::DcsPass:
        out.push_back(c);
        if (c == kCan || c == kSub)
          f.state = FilterState::Ground;
        else if (c == kEsc)
          f.state = FilterState::DcsPassEscape;
        break;
      case FilterState::DcsPassEscape:
        out.push_back(c);
        // A further ESC keeps the state, because the next byte may still be the backslash.
        if (c == '\\' || c == kCan || c == kSub)
          f.state = FilterState::Ground;
        else if (c != kEsc)
          f.state = FilterState::DcsPass;
        break;
    }
  }
  return out;
}

}  // namespace vorn::daemon
