// The snapshot of a session's screen: an escape-sequence stream that, written
// to an empty terminal, recreates the emulator's history and screen. Rendered
// on the VT worker's thread from its Term.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vorn/celerix_vt/term/term.hpp"

namespace vorn::daemon {

// History and the spilled part together stay within this many bytes.
inline constexpr size_t snapshot_history_budget = 6291456;
// The most the screen part reserves up front; a fuller screen grows past it.
inline constexpr size_t snapshot_reserve_max = 262144;
// The base64 form of a snapshot is handed out in pieces of about this many
// bytes of text (and at most twice that).
inline constexpr size_t snapshot_piece_size = 65536;
// The poll loop is told of new pieces once per this many bytes of text.
inline constexpr size_t snapshot_wake_step = 8 * snapshot_piece_size;

// Clears, positions and resets what a terminal may hold before the history.
inline constexpr std::string_view snapshot_history_prefix =
    "\x1b[?1049l\x1b[r\x1b[?7h\x1b[0m\x1b]8;;\x1b\\\x1b[H\x1b[2J";
inline constexpr std::string_view snapshot_screen_prefix = "\x1b[r\x1b[?7h\x1b[0m\x1b]8;;\x1b\\\x1b[2J\x1b[H";

// The screen part alone: modes, every screen line, cursor.
std::string snapshot_render_screen(const celerix_vt::Term& term);

// A snapshot measured before it is written, so that its size is known before
// its first byte: an attach sends the frame's head while the rows are still
// being rendered. Valid until the Term changes.
struct SnapshotLayout {
  std::vector<std::string> before;  // written first, as they are (the spilled part)
  uint64_t rows = 0;                // the newest history rows that fit the budget
  size_t row_bytes = 0;             // what they render to
  uint64_t lines = 0;               // the primary screen's lines
  std::string screen;               // the screen part, rendered
};

// Renders the screen part and measures the history rows that fit, newest first.
SnapshotLayout snapshot_layout(const celerix_vt::Term& term);
// The bytes the snapshot laid out comes to.
size_t snapshot_size(const SnapshotLayout& layout);

// The whole snapshot: what comes before, the newest history that fits the
// budget, then the screen.
std::string snapshot_render(const celerix_vt::Term& term, const SnapshotLayout& layout);
std::string snapshot_render(const celerix_vt::Term& term);

// The length of the base64 form of `size` bytes.
inline constexpr uint64_t snapshot_base64_size(uint64_t size) { return (size + 2) / 3 * 4; }
// The base64 form of the snapshot laid out, handed to `piece` in order,
// rendered a piece at a time into a small buffer. Stops, false, once
// `piece` refuses one.
bool snapshot_base64_pieces(const celerix_vt::Term& term, const SnapshotLayout& layout,
                            const std::function<bool(std::string)>& piece);

}  // namespace vorn::daemon
