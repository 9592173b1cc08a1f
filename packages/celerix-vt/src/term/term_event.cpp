// The reply filter: the only path from the emulator back to the shell. Only
// cursor reports, device attributes, the status report and mode reports get
// through; colour, clipboard, title and size answers never do.
#include <vorn/celerix_vt/term/term_event.hpp>

namespace vorn::celerix_vt {
namespace {

bool digits_semis(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || c == ';')) return false;
  return true;
}

constexpr std::string_view DA1_RAW = "\x1b[?6c";
constexpr std::string_view DA1_ANSWER = "\x1b[?62;4;22c";

}  // namespace

bool reply_allowed(std::string_view t) {
  if (t.size() < 3 || t[0] != '\x1b' || t[1] != '[') return false;
  char last = t.back();
  std::string_view body = t.substr(2, t.size() - 3);
  switch (last) {
    case 'R': return !body.empty() && digits_semis(body) && body.find(';') != std::string_view::npos;
    case 'c': return body.size() >= 2 && (body[0] == '>' || body[0] == '?') && digits_semis(body.substr(1));
    case 'n': return t == "\x1b[0n";
    case 'y': {
      if (body.empty() || body.back() != '$') return false;
      std::string_view inner = body.substr(0, body.size() - 1);
      if (!inner.empty() && inner[0] == '?') inner.remove_prefix(1);
      return !inner.empty() && digits_semis(inner);
    }
    default: return false;
  }
}

void term_reply_filter(ReplyBuffer& sink, TermEvent event) {
  if (event.kind != TermEventKind::Reply) return;
  if (!reply_allowed(event.text)) return;
  if (event.text == DA1_RAW) {
    sink.append(DA1_ANSWER);
    return;
  }
  sink.append(event.text);
}

uint32_t da_version_number(std::string_view version) {
  size_t dash = version.rfind('-');
  if (dash != std::string_view::npos) version = version.substr(0, dash);
  // Parts from the last one backwards: part x 100^i.
  uint64_t total = 0, scale = 1;
  while (true) {
    size_t dot = version.rfind('.');
    std::string_view part = dot == std::string_view::npos ? version : version.substr(dot + 1);
    if (!part.empty() && part[0] == '+') part.remove_prefix(1);
    uint64_t v = 0;
    bool ok = !part.empty();
    for (char c : part) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > 0xFFFFFFFFu) v = 0xFFFFFFFFu;
    }
    if (ok) total += v * scale;
    if (total > 0xFFFFFFFFu) total = 0xFFFFFFFFu;
    if (dot == std::string_view::npos) break;
    version = version.substr(0, dot);
    if (scale < 0x100000000ull) scale *= 100;
  }
  return static_cast<uint32_t>(total);
}

}  // namespace vorn::celerix_vt
