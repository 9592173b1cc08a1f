// How the front-ends print: the whole text, then a flush, so what a verb has
// printed is out before it waits on the daemon or exits.
#pragma once

#include <cstdio>
#include <string_view>

namespace vorn::daemon {

// A failed write is not the verb's error (stdout may be a closed pipe), so
// nothing is reported.
void print_text(std::string_view text, std::FILE* to = stdout);

}  // namespace vorn::daemon
