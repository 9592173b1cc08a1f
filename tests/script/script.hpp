// The JSON-lines loop shared by the scripted test programs: one command
// object per stdin line, one answer per stdout line, {"error": ...} when a
// command throws Fail. "quit" ends the loop.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/json.hpp"

namespace vorn::test_script {

struct Fail {
  std::string text;
};

inline void answer(const JsonValue& v) { std::cout << v.dump() << "\n" << std::flush; }

// A member that is there and not null.
inline const JsonValue* member(const JsonValue& cmd, std::string_view key) {
  const JsonValue* v = cmd.get(key);
  return v && !v->is_null() ? v : nullptr;
}

inline std::string text_of(const JsonValue& cmd, std::string_view key, std::string fallback = {}) {
  auto* v = member(cmd, key);
  if (!v) return fallback;
  if (!v->is_string()) throw Fail{std::string(key) + " must be a text"};
  return *v->as_string();
}

inline std::optional<std::uint64_t> u64_of(const JsonValue& cmd, std::string_view key) {
  auto* v = member(cmd, key);
  if (!v) return std::nullopt;
  auto n = v->as_u64();
  if (!n) throw Fail{std::string(key) + " must be an unsigned number"};
  return n;
}

inline bool bool_of(const JsonValue& cmd, std::string_view key, bool fallback) {
  auto* v = member(cmd, key);
  if (!v) return fallback;
  auto b = v->as_bool();
  if (!b) throw Fail{std::string(key) + " must be true or false"};
  return *b;
}

// Runs commands until "quit" or the end of stdin.
template <class Run>
void serve_lines(Run&& run) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto cmd = JsonValue::parse(line);
    if (!cmd || !cmd->is_object()) {
      answer(JsonValue(JsonValue::Object{{"error", "not a JSON object"}}));
      continue;
    }
    if (auto* c = cmd->get("cmd"); c && c->as_string() && *c->as_string() == "quit") break;
    try {
      answer(run(*cmd));
    } catch (const Fail& f) {
      answer(JsonValue(JsonValue::Object{{"error", f.text}}));
    }
  }
}

}  // namespace vorn::test_script
