// print_text: fwrite and fflush.
#include "vorn/daemon/sys/print.hpp"

namespace vorn::daemon {

void print_text(std::string_view text, std::FILE* to) {
  (void)std::fwrite(text.data(), 1, text.size(), to);
  (void)std::fflush(to);
}

}  // namespace vorn::daemon
