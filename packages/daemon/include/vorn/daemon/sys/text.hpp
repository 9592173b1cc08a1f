// Text helpers for what the daemon prints or logs: outside texts with their
// control characters made visible, and lower-case hex.
#pragma once

#include <string>
#include <string_view>

namespace vorn::daemon {

// Shows C0 controls and DEL as \xNN, C1 controls (U+0080-U+009F) as \u{NN}
// and bytes that are not UTF-8 as \xNN; everything else is kept. Used for
// every outside text (session titles, client labels) printed to a terminal or
// written to the log, so that it can neither send escape sequences nor
// forge log lines.
std::string escape_control_chars(std::string_view text);

// True when the text holds a C0 control, DEL or a C1 control code point.
bool has_control_chars(std::string_view text);

std::string hex_lower(std::string_view bytes);

}  // namespace vorn::daemon
