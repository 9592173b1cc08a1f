// What every subject on yonder-core uses: queued effects, worker threads, and
// the readers and reply forms of the remote.* requests.
#include "vorn/yonder_runtime/shared/state.hpp"

#include <charconv>

#include "vorn/base/format.hpp"
#include "vorn/quillon/unicode.hpp"

namespace vorn::yonder_runtime {

namespace {

// Only a's ASCII uppercase letters are folded, so b must already be lowercase, as the literals
// passed below are.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void queue_log(RuntimeState& state, LogLevel level, std::string text) {
  queue_event(state, ev::Log{std::move(text), level});
}

void queue_reply(RuntimeState& state, std::uint64_t reply_id, JsonValue value) {
  queue_event(state, ev::Reply{std::move(value), reply_id});
}

void queue_event(RuntimeState& state, RuntimeEvent event) { state.effects.push_back(effect::Event{std::move(event)}); }

void runtime_mark_status_changed(RuntimeState& state) { state.effects.push_back(effect::StatusChanged{}); }

// Unlike queue_event, this delivers to the sink at once, and drops the event when no sink is set.
void runtime_emit(RuntimeState& state, RuntimeEvent event) {
  if (state.sink) state.sink(std::move(event));
}

bool runtime_spawn_worker(RuntimeState& state, std::string name, std::function<void()> body,
                          const std::function<void()>& on_fail) {
  // A started thread is detached when joinable, so nothing joins it. On failure the warning is
  // queued before on_fail runs.
  auto started = state.deps.start_thread(name, std::move(body));
  if (started) {
    if (started->joinable()) started->detach();
    return true;
  }
  queue_log(state, LogLevel::Warning, vorn::format("could not start {}: {}", name, started.error_text()));
  if (on_fail) on_fail();
  return false;
}

JsonValue error_reply(std::string_view code, std::string_view message) {
  JsonValue e = JsonValue::object();
  e["error"] = code;
  e["message"] = message;
  return e;
}

// Logs the failure and also returns the state_write_failed error object for the caller's reply.
JsonValue save_failed_reply(RuntimeState& state, std::string_view what, std::string_view why) {
  queue_log(state, LogLevel::Warning, vorn::format("could not save {}: {}", what, why));
  return error_reply("state_write_failed", vorn::format("Could not save {}: {}", what, why));
}

// Gives trimmed text only for a non-empty string member of an object; whitespace-only, non-string
// or missing values all give nullopt.
std::optional<std::string> param_text(const JsonValue& params, std::string_view name) {
  const JsonValue* v = params.is_object() ? params.get(name) : nullptr;
  const std::string* s = v ? v->as_string() : nullptr;
  if (!s) return std::nullopt;
  std::string t(quillon::trim_white_space(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

// Accepts a JSON bool, or the strings true or false in any ASCII case with surrounding white
// space; for example " TRUE " gives true. Anything else gives nullopt.
std::optional<bool> flexible_bool(const JsonValue* value) {
  if (!value) return std::nullopt;
  if (value->is_bool()) return value->as_bool();
  const std::string* s = value->as_string();
  if (!s) return std::nullopt;
  std::string t(quillon::trim_white_space(*s));
  if (ascii_iequal(t, "true")) return true;
  if (ascii_iequal(t, "false")) return false;
  return std::nullopt;
}

std::optional<std::uint64_t> u64_param(const JsonValue& params, std::string_view name) {
  const JsonValue* v = params.is_object() ? params.get(name) : nullptr;
  if (!v) return std::nullopt;
  if (v->is_u64() || v->is_i64()) return v->as_u64();
  const std::string* s = v->as_string();
  if (!s) return std::nullopt;
  std::string_view t = *s;
  // Strings must be all digits after one optional plus sign. For example "+42" gives 42, while
  // "42x", "-1", "+" or a value past the 64-bit range give nullopt.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return out;
}

}  // namespace vorn::yonder_runtime
