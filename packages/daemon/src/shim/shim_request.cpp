// The shim's request: compact JSON with members in alphabetical order,
// base64url without padding, inside OSC 8801.
#include "vorn/base/base64.hpp"
#include "vorn/base/json.hpp"
#include "vorn/daemon/shim/shim.hpp"

namespace vorn::daemon {

std::string shim_request_json(std::string_view cmd, const Args& args, std::string_view cwd) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("args").begin_array();
  for (const auto& a : args) w.string(a);
  w.end_array();
  w.key("cmd").string(cmd);
  w.key("cwd").string(cwd);
  w.key("v").u64(1);
  w.end_object();
  return out;
}

std::string shim_sequence(std::string_view cmd, const Args& args, std::string_view cwd) {
  std::string seq = "\x1b]8801;vorn;";
  seq += base64url_encode(shim_request_json(cmd, args, cwd));
  seq += '\x07';
  return seq;
}

}  // namespace vorn::daemon
