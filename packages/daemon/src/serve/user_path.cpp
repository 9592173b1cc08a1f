// resolve_user_path and the quoted form its messages show the refused text in.
#include "vorn/daemon/serve/user_path.hpp"

#include "vorn/base/format.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/paths.hpp"

namespace vorn::daemon {

namespace {

void append_hex_escape(std::string& out, uint32_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  do {
    hex.insert(hex.begin(), digits[v & 0xf]);
    v >>= 4;
  } while (v != 0);
  out += "\\u{" + hex + "}";
}

}  // namespace

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    Utf8Char c = utf8_decode_one(text);
    std::string_view raw = text.substr(0, c.len);
    text.remove_prefix(c.len);
    if (!c.ok) {
      for (unsigned char b : raw) out += vorn::format("\\x{}{}", "0123456789abcdef"[b >> 4], "0123456789abcdef"[b & 0xf]);
      continue;
    }
    switch (c.code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c.code_point < 0x20 || (c.code_point >= 0x7f && c.code_point < 0xa0)) {
          append_hex_escape(out, static_cast<uint32_t>(c.code_point));
        } else {
          out.append(raw);
        }
    }
  }
  out += "\"";
  return out;
}

// Accepts only "~", "~/..." or an absolute path. Empty text, ~user forms and relative paths are
// refused with rpc_invalid_params, quoting the text where shown.
RpcResult<std::string> resolve_user_path(std::string_view text) {
  if (text.empty()) return rpc_error(rpc_invalid_params, "path must not be empty");
  if (text == "~" || text.substr(0, 2) == "~/") {
    auto home = home_dir();
    if (!home) return rpc_error_from(home.error());
    if (text == "~") return std::move(*home);
    std::string_view rest = text.substr(2);
    // Joining an absolute rest replaces the home directory.
    if (!rest.empty() && rest.front() == '/') return std::string(rest);
    return path_join(*home, rest);
  }
  if (text.front() == '~')
    return rpc_error(rpc_invalid_params,
                     vorn::format("path {}: ~user expansion is not supported; send an absolute path",
                                  debug_quoted(text)));
  if (text.front() == '/') return std::string(text);
  return rpc_error(rpc_invalid_params,
                   vorn::format("path {} must be absolute or start with ~/", debug_quoted(text)));
}

}  // namespace vorn::daemon
