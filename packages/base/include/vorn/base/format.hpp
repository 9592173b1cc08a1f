// Message templates with "{}" placeholders, filled in order ("bind {}: {}").
// g++ 12 has no <format>, and the templates need nothing beyond plain "{}".
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorn {

namespace detail {

inline void append_arg(std::string& out, std::string_view s) { out.append(s); }
inline void append_arg(std::string& out, const char* s) { out.append(s ? s : "(null)"); }
inline void append_arg(std::string& out, const std::string& s) { out.append(s); }
inline void append_arg(std::string& out, char c) { out.push_back(c); }
inline void append_arg(std::string& out, bool b) { out.append(b ? "true" : "false"); }
template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void append_arg(std::string& out, I v) {
  out.append(std::to_string(v));
}
void append_arg(std::string& out, double v);

inline void format_into(std::string& out, std::string_view tmpl) { out.append(tmpl); }

template <class First, class... Rest>
void format_into(std::string& out, std::string_view tmpl, const First& first, const Rest&... rest) {
  auto pos = tmpl.find("{}");
  if (pos == std::string_view::npos) {
    out.append(tmpl);
    return;
  }
  out.append(tmpl.substr(0, pos));
  append_arg(out, first);
  format_into(out, tmpl.substr(pos + 2), rest...);
}

}  // namespace detail

// format("create {}: {}", path, why). Extra arguments are ignored; missing ones
// leave their "{}" in place.
template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * sizeof...(Args));
  detail::format_into(out, tmpl, args...);
  return out;
}

}  // namespace vorn
