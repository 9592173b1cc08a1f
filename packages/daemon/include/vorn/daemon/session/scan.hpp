// The poll loop's small escape-sequence scanner. It runs over every chunk of
// PTY output and reports the few facts the loop needs at once (title, working
// directory, prompt starts, bracketed paste); everything else passes through
// unexamined. The same scanner renders recent output as text for the input
// queue's busy check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/session_proto/words.hpp"

namespace vorn::daemon {

// Scan states; the numbers are part of the session record's description.
enum class ScanState : uint8_t {
  Ground = 0,
  Escape = 1,
  EscapeIntermediate = 2,
  Csi = 3,
  OscString = 4,
  OscStringEscape = 5,
  IgnoredString = 6,  // DCS, SOS, PM, APC
  IgnoredStringEscape = 7,
};

inline constexpr size_t scan_csi_max = 64;
inline constexpr size_t scan_osc_max = 4096;

// Kept in the session record across reads, so a sequence split between two
// reads is still recognised.
struct OutputScanner {
  ScanState state = ScanState::Ground;
  // CSI parameter and intermediate bytes, or the OSC payload being collected.
  std::string buffer;
  // A byte was dropped because the buffer was full: no event for this sequence.
  bool overflow = false;
};

enum class ScanEventKind : uint8_t {
  Text = 0,              // `byte`: a printable byte (TAB arrives as a space)
  LineBreak = 1,         // LF, VT, FF or CR
  CursorForward = 2,     // `count` >= 1
  Reposition = 3,        // CSI A, H, J, d or f
  PromptStart = 4,       // OSC 133;A
  BracketedPaste = 5,    // `on`
  Title = 6,             // `text`, UTF-8
  WorkingDirectory = 7,  // `text`, UTF-8 path
};

struct ScanEvent {
  ScanEventKind kind = ScanEventKind::Text;
  uint8_t byte = 0;
  uint16_t count = 0;
  bool on = false;
  std::string text;
};

// Receives the scanner's events in byte order.
class ScanSink {
 public:
  virtual ~ScanSink() = default;
  virtual void on_event(const ScanEvent& event) = 0;
  // A run of printable ground bytes (no TAB), as one call; by default one
  // Text event per byte.
  virtual void on_text(std::string_view run);
};

// Advances the scanner over `bytes`, handing each event to `sink`.
void scan_feed(OutputScanner& scanner, std::string_view bytes, ScanSink& sink);

// Interprets a finished OSC payload; at most one event. A payload collected
// with overflow set gives none.
void scan_osc_event(std::string_view payload, bool overflow, ScanSink& sink);

// The path of an OSC 7 "file://host/path" payload, percent escapes decoded
// and invalid UTF-8 replaced; nothing when it is not such a URL.
std::optional<std::string> scan_file_url(std::string_view payload);

// ---- The pane sink ----------------------------------------------------------

inline constexpr size_t scan_title_max_chars = 256;

// The last AGENT_HINT state as the input queue keeps it.
enum class AgentHintState : uint8_t { Idle = 0, Busy = 1, Awaiting = 2, None = 3 };
// The agent path's delivery readiness (see the input queue).
enum class PendingDelivery : uint8_t { None = 0, Busy = 1, Awaiting = 2, Armed = 3 };

// Input-queue facing state that a prompt start resets. Deliberately minimal:
// the input queue owns the rest of its state and embeds or mirrors these.
struct PromptState {
  bool at_prompt = false;
  bool typed_since_prompt = false;
  bool agent_hinted = false;
  AgentHintState agent_state = AgentHintState::None;
  PendingDelivery pending = PendingDelivery::Armed;
};

// The pane's agent information as AGENT_HINT stores it.
struct PaneAgent {
  std::string name;
  session_proto::AgentState state = session_proto::AgentState::Idle;
  std::optional<std::string> session_id;
  bool operator==(const PaneAgent&) const = default;
};

// The pane state the scanner's events write, owned by the poll loop.
struct PaneState {
  std::string title;
  std::string cwd;
  bool bracketed_paste = false;
  // The pane must be published again.
  bool pane_changed = false;
  std::optional<PaneAgent> agent;
  PromptState prompt;
};

// What a prompt start does to the input queue's prompt fields.
void scan_reset_prompt(PromptState& prompt);

// Applies one event to the pane state.
void scan_apply_event(PaneState& pane, const ScanEvent& event);

// A finished OSC payload applied straight to the pane state.
void scan_osc_event(std::string_view payload, bool overflow, PaneState& pane);

// The pane sink for scan_feed.
class PaneSink final : public ScanSink {
 public:
  explicit PaneSink(PaneState& pane) : pane_(pane) {}
  void on_event(const ScanEvent& event) override { scan_apply_event(pane_, event); }
  void on_text(std::string_view) override {}  // text changes nothing of the pane

 private:
  PaneState& pane_;
};

// ---- The text sink for the input queue's busy check -------------------------

inline constexpr uint16_t scan_text_forward_max = 256;

// Builds the text drawn since the last cursor jump or display erase.
class TextSink final : public ScanSink {
 public:
  void on_event(const ScanEvent& event) override;
  void on_text(std::string_view run) override { text_.append(run); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Runs a fresh scanner with a TextSink over `bytes`.
std::string scan_render_text(std::string_view bytes);

}  // namespace vorn::daemon
