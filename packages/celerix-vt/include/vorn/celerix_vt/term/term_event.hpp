// What a Term posts towards the shell: replies and notifications, the reply
// buffer that collects the replies, and the filter that decides which replies
// may reach the shell at all. The filter is the single gate between the
// emulator and the pseudo-terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace vorn::celerix_vt {

enum class TermEventKind : uint8_t {
  Reply,              // bytes for the shell
  Bell,
  Title,              // text: the new title
  TitleReset,
  MouseModeChange,
  CursorBlinkChange,
  ColorRequest,       // text: prefix; number: colour index; terminator
  ClipboardLoad,      // number: ClipboardChoice; terminator
  ClipboardStore,     // number: ClipboardChoice; text: the decoded text
  PointerShape,       // number: keyword number
  TextAreaSizeRequest,
};

// Which clipboards an OSC 52 request names (bit set).
enum ClipboardChoice : uint32_t { CLIPBOARD = 1, SELECTION = 2 };

struct TermEvent {
  TermEventKind kind = TermEventKind::Reply;
  std::string text;
  uint32_t number = 0;
  std::string terminator;  // BEL, or ESC \ for strings not ended by BEL

  static TermEvent reply(std::string bytes) {
    TermEvent e;
    e.text = std::move(bytes);
    return e;
  }
  static TermEvent of(TermEventKind k) {
    TermEvent e;
    e.kind = k;
    return e;
  }
};

// The reply bytes a Term produced, shared by the Term (which appends through
// the filter) and the VT worker (which takes them after each feed).
class ReplyBuffer {
 public:
  void append(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    bytes_.append(bytes);
  }
  // Everything collected so far; the buffer is left empty.
  std::string take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    out.swap(bytes_);
    return out;
  }
  bool empty() const {
    std::lock_guard<std::mutex> lock(mu_);
    return bytes_.empty();
  }

 private:
  mutable std::mutex mu_;
  std::string bytes_;
};

// True when a reply text has one of the forms allowed to reach the shell.
bool reply_allowed(std::string_view t);

// The event sink: discards every notification, lets through only the allowed
// reply forms (rewriting the primary device attributes) into the buffer.
void term_reply_filter(ReplyBuffer& sink, TermEvent event);

// The version number of the secondary device-attributes answer, computed from
// a "major.minor.patch[-suffix]" text (2600 for "0.26.0-pre").
uint32_t da_version_number(std::string_view version);

// The version text the secondary device-attributes answer is built from.
inline constexpr std::string_view DA_VERSION_TEXT = "0.26.0-pre";

}  // namespace vorn::celerix_vt
