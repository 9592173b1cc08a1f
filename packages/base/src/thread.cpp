// Thread names: truncation at a character boundary and the pthread calls.
#include "vorn/base/thread.hpp"

#include <pthread.h>

namespace vorn {

std::string thread_name_truncate(std::string_view name) {
  auto nul = name.find('\0');
  if (nul != std::string_view::npos) name = name.substr(0, nul);
  if (name.size() <= thread_name_max) return std::string(name);
  size_t cut = thread_name_max;
  // Back up over continuation bytes (10xxxxxx) so the lead byte goes too.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  std::string cut = thread_name_truncate(name);
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buf[thread_name_max + 1] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "";
  return buf;
}

}  // namespace vorn
