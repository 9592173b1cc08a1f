// The pairing methods (minting links, claiming a link someone else minted,
// confirming or abandoning a claimant) and device-code sign-in. Each hands
// its relay call to a worker; the answer follows when the outcome is applied.
#include <cctype>

#include "vorn/base/format.hpp"
#include "vorn/base/percent.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/yonder/pair_link.hpp"
#include "vorn/yonder_runtime/pairing/api_workers.hpp"
#include "vorn/yonder_runtime/pairing/devices.hpp"
#include "vorn/yonder_runtime/pairing/pairing.hpp"
#include "vorn/yonder_runtime/pairing/shares.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime {

namespace {

// False for a non-object params, a missing member or a non-string value.
bool is_json_text(const JsonValue& params, std::string_view name, std::string_view text) {
  const JsonValue* v = params.is_object() ? params.get(name) : nullptr;
  return v && v->as_string() && *v->as_string() == text;
}

// Share links go to start_share_link even on managed hosts. Only account-device invitations are
// refused there. purpose "host" travels with the minted link.
void pair_start(RuntimeState& state, std::uint64_t id, const JsonValue& params) {
  const bool share = is_json_text(params, "kind", "share");
  if (state.options.managed && !share)
    return queue_reply(state, id, error_reply("managed_host", "Hosts cannot invite account devices."));
  if (share) return start_share_link(state, id, params);
  const bool host_purpose = is_json_text(params, "purpose", "host");
  spawn_request_call(state, id, [id, host_purpose](RelayClient& c) {
    return api::LinkMinted{std::nullopt, c.relay_pair_new(std::nullopt), id, host_purpose};
  });
}

// A managed host always claims account-only, whatever accountOnly says. flexible_bool reads the
// flag, and an unreadable flag means false.
void pair_claim(RuntimeState& state, std::uint64_t id, const JsonValue& params) {
  auto payload = param_text(params, "payload");
  if (!payload) return queue_reply(state, id, error_reply("validation_failed", "payload is required"));
  auto link = yonder::parse_pair_url(*payload);
  if (!link.ok()) return queue_reply(state, id, error_reply("bad_pair_payload", "That is not a Vorn pairing code."));
  const JsonValue* flag = params.is_object() ? params.get("accountOnly") : nullptr;
  const bool account_only = state.options.managed || flexible_bool(flag).value_or(false);
  spawn_request_call(state, id, [id, account_only, link = std::move(*link)](RelayClient& c) {
    auto result = account_only ? c.relay_pair_claim_account_only(link.code) : c.relay_pair_claim(link.code);
    return api::PairClaimed{link, std::move(result), id, account_only};
  });
}

// Confirms only when a code is pending and its recorded claimant fingerprint equals the given one.
// The fingerprint is reset before the call, so repeating the same confirm is refused. The request
// is answered "confirming" at once. spawn_api_call has no fallback here, so a worker that cannot
// start sends no further answer.
void pair_confirm(RuntimeState& state, std::uint64_t id, const JsonValue& params) {
  auto fingerprint = param_text(params, "fingerprint");
  auto& pending = state.pairing.pending_code;
  if (!fingerprint || !pending || !pending->claimant_fingerprint || *pending->claimant_fingerprint != *fingerprint)
    return queue_reply(state, id,
                       error_reply("validation_failed", "Verify the current claimant fingerprint before approving."));
  pending->claimant_fingerprint.reset();
  spawn_api_call(state, [code = pending->code, fp = *fingerprint](RelayClient& c) {
    return api::PairConfirmed{code, confirm_with_fingerprint(c, code, fp), false};
  });
  JsonValue out = JsonValue::object();
  out["status"] = "confirming";
  queue_reply(state, id, std::move(out));
}

// Always replies with an empty object and marks settings dirty, even when nothing was pending. The
// relay revoke starts only for a code that was pending.
void pair_cancel(RuntimeState& state, std::uint64_t id) {
  auto pending = std::exchange(state.pairing.pending_code, std::nullopt);
  state.settings_dirty = true;
  if (pending) spawn_revoke_code_worker(state, pending->code);
  queue_reply(state, id, JsonValue::object());
}

// Only text is lower-cased, so the prefix must already be lowercase ASCII.
bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// '+' is a blank, then %XX escapes; the value must be UTF-8.
std::optional<std::string> percent_decode_form(std::string_view text) {
  // '+' becomes a space before decoding, so an encoded "%2B" still decodes to '+'. For example,
  // "a+b%20c" decodes to "a b c".
  std::string plus(text);
  for (char& c : plus)
    if (c == '+') c = ' ';
  auto decoded = percent_decode(plus);
  if (!decoded.ok() || !utf8_is_valid(*decoded)) return std::nullopt;
  return std::move(*decoded);
}

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

constexpr std::string_view kBadCodeText = "Paste a valid approval code or a device-code link for the current relay.";

// The bare code of a pasted code or device-code link, or the refusal.
std::variant<std::string, JsonValue> bare_device_code(const RuntimeState& state, const std::string& text) {
  if (!starts_with_ascii_nocase(text, "vorn://")) return text;
  std::string_view query = text;
  auto q = query.find('?');
  query = q == std::string_view::npos ? std::string_view() : query.substr(q + 1);
  if (auto h = query.find('#'); h != std::string_view::npos) query = query.substr(0, h);
  std::optional<std::string> code, relay;
  bool bad = false;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = percent_decode_form(pair.substr(0, eq));
    auto value = percent_decode_form(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key) continue;
    if (*key != "code" && *key != "relay") continue;
    auto& slot = *key == "code" ? code : relay;
    if (!value || slot) bad = true;
    if (value) slot = std::move(*value);
  }
  if (relay && !bad && trim_trailing_slashes(*relay) != trim_trailing_slashes(relay_base_url(state.options.relay_url)))
    return error_reply("relay_mismatch", kBadCodeText);
  if (bad || !code || code->empty()) return error_reply("bad_code", kBadCodeText);
  return std::move(*code);
}

void device_code(RuntimeState& state, std::uint64_t id, std::string_view method, const JsonValue& params) {
  // The action is the text after the last '.'. handle_pairing_request has already limited it to
  // start, poll, inspect or decide.
  const std::string action(method.substr(method.rfind('.') + 1));
  std::string verb, path;
  std::optional<JsonValue> body;
  if (action == "start") {
    verb = "POST", path = "/device-code/new";
  } else if (action == "poll") {
    auto code = param_text(params, "deviceCode");
    if (!code) return queue_reply(state, id, error_reply("validation_failed", "deviceCode is required"));
    verb = "POST", path = "/device-code/poll";
    body = JsonValue::object();
    (*body)["device_code"] = *code;
  } else {
    auto text = param_text(params, "code");
    if (!text) return queue_reply(state, id, error_reply("validation_failed", "code is required"));
    auto bare = bare_device_code(state, *text);
    if (auto* refusal = std::get_if<JsonValue>(&bare)) return queue_reply(state, id, std::move(*refusal));
    // The code is percent-encoded before it goes into the URL path.
    const std::string encoded = percent_encode_component(std::get<std::string>(bare));
    if (action == "inspect") {
      verb = "GET", path = "/device-code/" + encoded + "/inspect";
    } else {
      // Any action other than inspect here is decide. It needs a fingerprint, and a missing or
      // unreadable allow means false.
      auto fingerprint = param_text(params, "fingerprint");
      if (!fingerprint) return queue_reply(state, id, error_reply("validation_failed", "fingerprint is required"));
      verb = "POST", path = "/device-code/" + encoded + "/decide";
      body = JsonValue::object();
      (*body)["allow"] = flexible_bool(params.get("allow")).value_or(false);
      (*body)["fingerprint"] = *fingerprint;
    }
  }
  // Captures verb, path, body and action by copy, so the worker owns them.
  spawn_request_call(state, id, [=](RelayClient& c) {
    return api::DeviceCodeReply{action, c.relay_call_generic(verb, path, body), id};
  });
}

}  // namespace

void poll_relay_pairs(RuntimeState& state) {
  // Polls only while a pair request or a pending code exists, and never while a poll is in flight.
  // The fallback clears the flag when the call cannot start.
  if ((state.pairing.pending_requests.empty() && !state.pairing.pending_code) || state.pairs_poll_in_flight) return;
  state.pairs_poll_in_flight = true;
  spawn_api_call(
      state, [](RelayClient& c) { return api::PairsListed{c.relay_list_pairs()}; },
      [&state] { state.pairs_poll_in_flight = false; });
}

// A request whose deadline is at or before now_mono expires. It is answered as unconfirmed and
// pending, with its own pair id and account kind. Settings are marked dirty only when something
// expired.
void expire_pair_work(RuntimeState& state) {
  std::vector<PendingPairRequest> keep, expired;
  for (auto& r : state.pairing.pending_requests)
    (r.deadline <= state.now_mono ? expired : keep).push_back(std::move(r));
  state.pairing.pending_requests = std::move(keep);
  if (expired.empty()) return;
  state.settings_dirty = true;
  for (const auto& r : expired)
    runtime_emit(state, ev::Reply{pair_confirm_reply_json(r.pair_id, false, &r.device, r.account), r.request_id});
}

// Each due unpair is answered ok with relayPending true. Those not yet due keep their order.
void expire_pending_unpairs(RuntimeState& state) {
  std::vector<PendingUnpair> keep;
  for (auto& u : state.pairing.pending_unpairs) {
    if (u.deadline > state.now_mono) {
      keep.push_back(std::move(u));
      continue;
    }
    JsonValue out = JsonValue::object();
    out["ok"] = true;
    out["relayPending"] = true;
    runtime_emit(state, ev::Reply{std::move(out), u.request_id});
  }
  state.pairing.pending_unpairs = std::move(keep);
}

// Returns true once a method is answered. A deviceCode method with any other action returns false
// without trying the share or device handlers.
bool handle_pairing_request(RuntimeState& state, std::uint64_t id, std::string_view method, const JsonValue& params) {
  if (method == "remote.pair.start") return pair_start(state, id, params), true;
  if (method == "remote.pair.claim") return pair_claim(state, id, params), true;
  if (method == "remote.pair.confirm") return pair_confirm(state, id, params), true;
  if (method == "remote.pair.cancel") return pair_cancel(state, id), true;
  if (method.starts_with("remote.pair.deviceCode.")) {
    const std::string_view action = method.substr(method.rfind('.') + 1);
    if (action != "start" && action != "poll" && action != "inspect" && action != "decide") return false;
    return device_code(state, id, method, params), true;
  }
  return handle_share_request(state, id, method, params) || handle_device_request(state, id, method, params);
}

}  // namespace vorn::yonder_runtime
