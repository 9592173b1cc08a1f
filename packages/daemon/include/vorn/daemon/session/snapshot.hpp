// The snapshot of a session's screen: an escape-sequence stream that, written
// to an empty terminal, recreates the emulator's history and screen. Rendered
// on the VT worker's thread from its Term.
#pragma once

#include <cstddef>
#include <string>

#include "vorn/vt/term.hpp"

namespace vorn::daemon {

// History and the spilled part together stay within this many bytes.
inline constexpr size_t snapshot_history_budget = 6291456;
// A snapshot for a client comes as its base64 text behind this many bytes of
// room, in one buffer: the frame's head goes into the room and its tail after
// the text, so the frame is written once, by the worker, where it lies.
inline constexpr size_t snapshot_frame_room = 1024;
// The room a snapshot of `size` bytes needs for that: the frame's room and
// its base64 text.
inline constexpr size_t snapshot_base64_room(size_t size) { return snapshot_frame_room + size / 3 * 4 + 4; }
// The most the screen part reserves up front; a fuller screen grows past it.
inline constexpr size_t snapshot_reserve_max = 262144;

// Clears, positions and resets what a terminal may hold before the history.
inline constexpr std::string_view snapshot_history_prefix =
    "\x1b[?1049l\x1b[r\x1b[?7h\x1b[0m\x1b]8;;\x1b\\\x1b[H\x1b[2J";
inline constexpr std::string_view snapshot_screen_prefix = "\x1b[r\x1b[?7h\x1b[0m\x1b]8;;\x1b\\\x1b[2J\x1b[H";

// The screen part alone: modes, every screen line, cursor.
std::string snapshot_render_screen(const vt::Term& term);

// The whole snapshot: the newest history that fits the budget, then the screen.
std::string snapshot_render(const vt::Term& term);

}  // namespace vorn::daemon
