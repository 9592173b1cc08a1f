// Client platforms: four named words, any other text kept as given.
#include "vorn/session_proto/words.hpp"

namespace vorn::session_proto {

namespace {
constexpr std::string_view kPlatformWords[] = {"macos", "windows", "ios", "linux"};
}

ClientPlatform ClientPlatform::from_text(std::string text) {
  ClientPlatform p;
  for (std::size_t i = 0; i < 4; ++i) {
    if (text == kPlatformWords[i]) {
      p.kind = static_cast<Kind>(i);
      return p;
    }
  }
  p.kind = Kind::Other;
  p.other = std::move(text);
  return p;
}

std::string_view ClientPlatform::text() const {
  if (kind == Kind::Other) return other;
  return kPlatformWords[static_cast<std::size_t>(kind)];
}

}  // namespace vorn::session_proto
