// The output scanner: a byte-at-a-time state machine over PTY output that
// turns titles, working directories, prompt marks and bracketed-paste
// switches into events, and the two sinks that use them (pane and text).
#include "vorn/daemon/session/scan.hpp"

#include "vorn/base/utf8.hpp"

namespace vorn::daemon {
namespace {

// The C0 bytes the state machine acts on outside ground text: BEL ends an OSC string, CAN and SUB
// abort any sequence, and ESC starts one.
constexpr uint8_t kBel = 0x07;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1A;
constexpr uint8_t kEsc = 0x1B;

bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

// A ground byte that is reported as text as it is: printable ASCII and
// every byte 0x80 and above.
bool is_plain(uint8_t b) { return b >= 0x20 && b != 0x7F; }

void emit(ScanSink& sink, ScanEventKind kind) {
  ScanEvent e;
  e.kind = kind;
  sink.on_event(e);
}

void emit_paste(ScanSink& sink, bool on) {
  ScanEvent e;
  e.kind = ScanEventKind::BracketedPaste;
  e.on = on;
  sink.on_event(e);
}

// Each new escape, CSI or string starts from an empty buffer with overflow cleared, so leftovers
// from an aborted sequence never reach the next one.
void start_sequence(OutputScanner& s, ScanState state) {
  s.buffer.clear();
  s.overflow = false;
  s.state = state;
}

// Bytes past max are dropped rather than cut into a shorter parameter, and overflow then voids the
// whole sequence: a CSI is never classified and scan_osc_event drops the OSC.
void collect(OutputScanner& s, uint8_t b, size_t max) {
  if (s.buffer.size() >= max)
    s.overflow = true;
  else
    s.buffer.push_back(static_cast<char>(b));
}

// CSI n C: a count of digits only; empty, 0, 1 and values past 16 bits are 1.
void classify_forward(std::string_view params, ScanSink& sink) {
  // Digits stop adding up once n passes 0xFFFF, but every byte is still checked, so any non-digit
  // (the ';' in "2;3") drops the event. Example: "5" gives 5, "" and "0" give 1, and "70000" gives
  // 1.
  uint32_t n = 0;
  bool fits = true;
  for (char c : params) {
    if (!is_digit(static_cast<uint8_t>(c))) return;
    if (fits) {
      n = n * 10 + static_cast<uint32_t>(c - '0');
      if (n > 0xFFFF) fits = false;
    }
  }
  ScanEvent e;
  e.kind = ScanEventKind::CursorForward;
  e.count = (!fits || n < 1) ? 1 : static_cast<uint16_t>(n);
  sink.on_event(e);
}

// CSI ? ... 2004 h / l.
void classify_mode(std::string_view params, bool set, ScanSink& sink) {
  // Only the DEC private form counts: "?2004" or a list like "?1;2004" is split on ';', and an
  // exact "2004" item reports set for 'h' and reset for 'l'. "2004" without '?' and "?20045" do
  // nothing.
  if (params.size() < 2 || params[0] != '?') return;
  std::string_view rest = params.substr(1);
  while (true) {
    size_t semi = rest.find(';');
    if (rest.substr(0, semi) == "2004") {
      emit_paste(sink, set);
      return;
    }
    if (semi == std::string_view::npos) return;
    rest.remove_prefix(semi + 1);
  }
}

void classify_csi(std::string_view params, uint8_t final, ScanSink& sink) {
  switch (final) {
    // CUU, CUP, ED, VPA and HVP; TextSink clears the text it has gathered on the Reposition these
    // produce.
    case 'A':
    case 'H':
    case 'J':
    case 'd':
    case 'f':
      // Private forms (CSI ? ..., CSI > ...) are not cursor moves.
      if (params.empty() || is_digit(static_cast<uint8_t>(params[0])) || params[0] == ';')
        emit(sink, ScanEventKind::Reposition);
      return;
    case 'C': classify_forward(params, sink); return;
    case 'h':
    case 'l': classify_mode(params, final == 'h', sink); return;
    default: return;
  }
}

// The buffer is cleared here, so no OSC payload is left whatever state follows.
void dispatch_osc(OutputScanner& s, ScanSink& sink) {
  scan_osc_event(s.buffer, s.overflow, sink);
  s.buffer.clear();
  s.overflow = false;
}

// The byte after an ESC (or after the ESC that ended a string).
void escape_byte(OutputScanner& s, uint8_t b, ScanSink& sink) {
  // CSI and OSC collect parameters, while DCS, SOS, PM and APC ('P', 'X', '^', '_') are skipped up
  // to their terminator.
  switch (b) {
    case '[': start_sequence(s, ScanState::Csi); return;
    case ']': start_sequence(s, ScanState::OscString); return;
    case 'P':
    case 'X':
    case '^':
    case '_': start_sequence(s, ScanState::IgnoredString); return;
    case 'c':  // full reset
      // A full reset also turns bracketed paste off for the pane.
      emit_paste(sink, false);
      s.state = ScanState::Ground;
      return;
    // Bytes 0x20-0x2F are intermediates, as in ESC ( B, and wait for a final byte; any other byte
    // ends a two-byte escape with no event.
    default: s.state = (b >= 0x20 && b <= 0x2F) ? ScanState::EscapeIntermediate : ScanState::Ground; return;
  }
}

// LF, VT, FF and CR each become a LineBreak, so "a\r\nb" yields two line breaks, and a tab becomes
// one space. The bytes reported as Text here must match is_plain, which scan_feed uses for its
// fast path.
void ground_byte(uint8_t b, ScanSink& sink) {
  ScanEvent e;
  if (b >= 0x0A && b <= 0x0D) {
    e.kind = ScanEventKind::LineBreak;
  } else if (b == '\t') {
    e.kind = ScanEventKind::Text;
    e.byte = ' ';
  } else if ((b >= 0x20 && b <= 0x7E) || b >= 0x80) {
    e.kind = ScanEventKind::Text;
    e.byte = b;
  } else {
    return;  // other controls and DEL
  }
  sink.on_event(e);
}

void scan_byte(OutputScanner& s, uint8_t b, ScanSink& sink) {
  // CAN and SUB cancel the sequence in progress in every state, and a partly collected OSC is not
  // dispatched.
  if (b == kCan || b == kSub) {
    s.state = ScanState::Ground;
    return;
  }
  // Inside a string an ESC may begin ST (ESC \), so it only moves to the matching escape state; a
  // second ESC there ends the OSC and starts a fresh escape.
  if (b == kEsc) {
    switch (s.state) {
      case ScanState::OscString: s.state = ScanState::OscStringEscape; return;
      case ScanState::IgnoredString: s.state = ScanState::IgnoredStringEscape; return;
      case ScanState::OscStringEscape:
        dispatch_osc(s, sink);
        start_sequence(s, ScanState::Escape);
        return;
      default: start_sequence(s, ScanState::Escape); return;
    }
  }
  switch (s.state) {
    case ScanState::Ground: ground_byte(b, sink); return;
    case ScanState::Escape: escape_byte(s, b, sink); return;
    // Only a byte above 0x2F ends the sequence; intermediates and controls keep it waiting.
    case ScanState::EscapeIntermediate:
      if (b > 0x2F) s.state = ScanState::Ground;
      return;
    // Bytes 0x20-0x3F are collected and a final byte 0x40-0x7E ends the sequence; controls are
    // ignored without leaving Csi.
    case ScanState::Csi:
      if (b >= 0x20 && b <= 0x3F) {
        collect(s, b, scan_csi_max);
      } else if (b >= 0x40 && b <= 0x7E) {
        s.state = ScanState::Ground;
        if (!s.overflow) classify_csi(s.buffer, b, sink);
      }
      return;
    case ScanState::OscString:
      if (b == kBel) {
        s.state = ScanState::Ground;
        dispatch_osc(s, sink);
      } else {
        collect(s, b, scan_osc_max);
      }
      return;
    // The OSC ends either way: '\' completes ST, and any other byte is handled as the byte after a
    // new ESC.
    case ScanState::OscStringEscape:
      dispatch_osc(s, sink);
      s.state = ScanState::Ground;
      if (b != '\\') escape_byte(s, b, sink);
      return;
    case ScanState::IgnoredString: return;
    // Nothing is dispatched here; any byte but '\' is reprocessed as the byte after a new ESC.
    case ScanState::IgnoredStringEscape:
      s.state = ScanState::Ground;
      if (b != '\\') {
        start_sequence(s, ScanState::Escape);
        escape_byte(s, b, sink);
      }
      return;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two bytes read as a hexadecimal number, a leading '+' allowed ("+a" is 10).
std::optional<uint8_t> parse_hex_pair(char a, char b) {
  // With '+' only the second character is read, so the value is 0-15.
  if (a == '+') {
    int v = hex_value(b);
    if (v < 0) return std::nullopt;
    return static_cast<uint8_t>(v);
  }
  int hi = hex_value(a), lo = hex_value(b);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi * 16 + lo);
}

// The first `max` code points of a valid UTF-8 text.
std::string first_chars(std::string text, size_t max) {
  // Counts code points, not bytes: each decoded length advances pos, and the text is cut at the
  // byte offset reached after max of them.
  size_t pos = 0, count = 0;
  while (pos < text.size() && count < max) {
    pos += utf8_decode_one(std::string_view(text).substr(pos)).len;
    ++count;
  }
  text.resize(pos);
  return text;
}

}  // namespace

// Splits a plain run into one Text event per byte, so a sink that handles only on_event sees the
// same events ground_byte would give.
void ScanSink::on_text(std::string_view run) {
  ScanEvent e;
  e.kind = ScanEventKind::Text;
  for (char c : run) {
    e.byte = static_cast<uint8_t>(c);
    on_event(e);
  }
}

// Scanner state carries between calls, so a sequence split across two reads parses as if it had
// arrived whole.
void scan_feed(OutputScanner& scanner, std::string_view bytes, ScanSink& sink) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Most output is plain text or a skipped string: find the next byte
    // that matters and hand the plain run over in one call.
    if (scanner.state == ScanState::Ground && is_plain(p[i])) {
      size_t j = i + 1;
      while (j < n && is_plain(p[j])) ++j;
      sink.on_text(bytes.substr(i, j - i));
      i = j;
      continue;
    }
    // Everything up to the next ESC, CAN or SUB is passed over; if the input ends first, the loop
    // stops with the scanner still in IgnoredString.
    if (scanner.state == ScanState::IgnoredString) {
      while (i < n && p[i] != kEsc && p[i] != kCan && p[i] != kSub) ++i;
      if (i == n) break;
    }
    scan_byte(scanner, p[i++], sink);
  }
}

// The code before the first ';' picks the event, and rest is everything after it, or empty when
// there is no ';'.
void scan_osc_event(std::string_view payload, bool overflow, ScanSink& sink) {
  if (overflow || payload.empty()) return;
  const size_t semi = payload.find(';');
  const std::string_view code = payload.substr(0, semi);
  const std::string_view rest = semi == std::string_view::npos ? std::string_view() : payload.substr(semi + 1);
  ScanEvent e;
  // OSC 0 and 2 set the title from rest through utf8_lossy; other codes such as 1 give no event.
  if (code == "0" || code == "2") {
    e.kind = ScanEventKind::Title;
    e.text = utf8_lossy(rest);
  } else if (code == "7") {
    auto path = scan_file_url(rest);
    if (!path) return;
    e.kind = ScanEventKind::WorkingDirectory;
    e.text = std::move(*path);
  } else if (code == "133" && (rest == "A" || rest.substr(0, 2) == "A;")) {
    e.kind = ScanEventKind::PromptStart;
  } else {
    return;
  }
  sink.on_event(e);
}

std::optional<std::string> scan_file_url(std::string_view payload) {
  constexpr std::string_view scheme = "file://";
  if (payload.size() <= 6 || payload.substr(0, scheme.size()) != scheme) return std::nullopt;
  const size_t slash = payload.find('/', scheme.size());
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view path = payload.substr(slash);
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // A '%' is decoded only when two characters follow it and they parse as a pair; otherwise it
    // is kept as it is.
    if (path[i] == '%' && i + 2 < path.size()) {
      if (auto v = parse_hex_pair(path[i + 1], path[i + 2])) {
        decoded.push_back(static_cast<char>(*v));
        i += 2;
        continue;
      }
    }
    decoded.push_back(path[i]);
  }
  return utf8_lossy(decoded);
}

// Puts the pane at a fresh prompt with no typing or agent hint carried over, and re-arms pending
// delivery.
void scan_reset_prompt(PromptState& prompt) {
  prompt.at_prompt = true;
  prompt.typed_since_prompt = false;
  prompt.agent_hinted = false;
  prompt.agent_state = AgentHintState::None;
  prompt.pending = PendingDelivery::Armed;
}

// pane_changed is raised only when a stored value changes, so a repeated title or directory leaves
// it untouched; a PromptStart also drops any attached agent.
void scan_apply_event(PaneState& pane, const ScanEvent& event) {
  switch (event.kind) {
    case ScanEventKind::Text:
    case ScanEventKind::LineBreak:
    case ScanEventKind::CursorForward:
    case ScanEventKind::Reposition: return;
    case ScanEventKind::PromptStart:
      scan_reset_prompt(pane.prompt);
      if (pane.agent) {
        pane.agent.reset();
        pane.pane_changed = true;
      }
      return;
    case ScanEventKind::BracketedPaste: pane.bracketed_paste = event.on; return;
    case ScanEventKind::Title: {
      // The title is cut to scan_title_max_chars code points before the comparison, so a long
      // title resent unchanged compares equal.
      std::string title = first_chars(event.text, scan_title_max_chars);
      if (title != pane.title) {
        pane.title = std::move(title);
        pane.pane_changed = true;
      }
      return;
    }
    case ScanEventKind::WorkingDirectory:
      if (event.text != pane.cwd) {
        pane.cwd = event.text;
        pane.pane_changed = true;
      }
      return;
  }
}

void scan_osc_event(std::string_view payload, bool overflow, PaneState& pane) {
  PaneSink sink(pane);
  scan_osc_event(payload, overflow, sink);
}

// Text bytes are appended as they are, a LineBreak adds '\n', a forward move adds spaces capped at
// scan_text_forward_max, and a Reposition discards everything gathered so far.
void TextSink::on_event(const ScanEvent& event) {
  switch (event.kind) {
    case ScanEventKind::Text: text_.push_back(static_cast<char>(event.byte)); return;
    case ScanEventKind::LineBreak: text_.push_back('\n'); return;
    case ScanEventKind::CursorForward: text_.append(std::min(event.count, scan_text_forward_max), ' '); return;
    case ScanEventKind::Reposition: text_.clear(); return;
    default: return;
  }
}

// A fresh scanner is used, so no state from a session's live scanner affects the result.
std::string scan_render_text(std::string_view bytes) {
  OutputScanner scanner;
  TextSink sink;
  scan_feed(scanner, bytes, sink);
  return sink.text();
}

}  // namespace vorn::daemon
