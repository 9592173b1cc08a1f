// Share links and their guests.
#include "vorn/yonder_runtime/pairing/shares.hpp"

#include <algorithm>
#include <limits>

#include "vorn/base/format.hpp"
#include "vorn/yonder_runtime/pairing/api_workers.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/pairing/pairing.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_runtime/state/status.hpp"

namespace vorn::yonder_runtime {

namespace {

// Attempts before draw_share_pin gives up.
constexpr std::uint32_t kPinDraws = 64;
// Draws at or above this limit are rejected, so n % 10^6 stays uniform over all six-digit PINs.
constexpr std::uint32_t kPinDrawLimit = 4'294'000'000;  // the largest multiple of 10^6 below 2^32
// Seconds. Used only for a share without a PIN and without a ttlSeconds member.
constexpr std::int64_t kDefaultShareTtl = 600;
// Wrong PINs at which share_pin_strikes revokes the share.
constexpr std::uint32_t kPinStrikeLimit = 3;

const JsonValue* member(const JsonValue& params, std::string_view name) {
  return params.is_object() ? params.get(name) : nullptr;
}

JsonValue share_row(RuntimeState& state, const Share& s) {
  JsonValue row = JsonValue::object();
  row["code"] = s.code;
  row["paneId"] = s.pane_id;
  row["web"] = s.web;
  row["createdAt"] = format_rfc3339_utc(s.created_at);
  // An expires_at of 0 is shown as null, and the PIN is looked up only for pinned shares.
  row["expiresAt"] = s.expires_at == 0 ? JsonValue() : JsonValue(format_rfc3339_utc(s.expires_at));
  row["guests"] = static_cast<std::uint64_t>(s.pair_ids.size());
  row["pinned"] = s.pinned;
  std::optional<std::string> pin = s.pinned ? secrets_get_share_pin(state.store.secrets(), s.code) : std::nullopt;
  row["pin"] = pin ? JsonValue(*pin) : JsonValue();
  row["allowTyping"] = s.allow_typing;
  return row;
}

JsonValue list_shares(RuntimeState& state, const std::optional<std::string>& pane) {
  JsonValue out = JsonValue::array();
  for (const Share& s : state_get_shares(state.store))
    if (!pane || s.pane_id == *pane) out.push_back(share_row(state, s));
  return out;
}

void reply_revoked(RuntimeState& state, std::uint64_t id, Result<std::size_t> revoked) {
  if (!revoked.ok()) return queue_reply(state, id, share_save_failed(state, revoked.error()));
  JsonValue out = JsonValue::object();
  out["revoked"] = static_cast<std::uint64_t>(*revoked);
  queue_reply(state, id, std::move(out));
}

// A code takes precedence over paneId. An unknown code answers revoked 0, not an error.
void share_revoke_method(RuntimeState& state, std::uint64_t id, const JsonValue& params) {
  if (auto code = param_text(params, "code")) {
    auto revoked = try_revoke_share(state, *code, "revoked");
    if (!revoked.ok()) return reply_revoked(state, id, revoked.error());
    return reply_revoked(state, id, std::size_t(*revoked ? 1 : 0));
  }
  if (auto pane = param_text(params, "paneId")) return reply_revoked(state, id, revoke_pane_shares(state, *pane));
  queue_reply(state, id, error_reply("validation_failed", "code or paneId is required"));
}

void set_allow_typing_method(RuntimeState& state, std::uint64_t id, const JsonValue& params) {
  auto code = param_text(params, "code");
  if (!code) return queue_reply(state, id, error_reply("validation_failed", "code is required"));
  const JsonValue* v = member(params, "allowTyping");
  // A missing or null allowTyping means true. A value flexible_bool cannot read means false.
  const bool allow = !v || v->is_null() ? true : flexible_bool(v).value_or(false);
  auto guests = share_set_allow_typing(state.store, *code, allow);
  // Nothing changes for the guests unless the share list says so too.
  if (!guests.ok()) return queue_reply(state, id, share_save_failed(state, guests.error()));
  if (!*guests) return queue_reply(state, id, error_reply("not_found", "No share " + *code));
  // Each guest's live connections change only when its stored pair permission was updated and the
  // hook is set.
  for (const std::string& pair_id : **guests)
    if (state_try_set_pair_permission(state.store, pair_id, allow) && state.pairing.hooks.set_live_permission)
      state.pairing.hooks.set_live_permission(state, pair_id, allow);
  state.status_changed = true;
  queue_reply(state, id, JsonValue::object());
}

void stop_viewing(RuntimeState& state, std::optional<std::string_view> pane) {
  if (state.pairing.hooks.stop_remote_viewing) state.pairing.hooks.stop_remote_viewing(state, pane);
}

// Without a paneId, viewing stops and every share is revoked.
void shares_stop_method(RuntimeState& state, std::uint64_t id, const JsonValue& params) {
  auto pane = param_text(params, "paneId");
  std::optional<std::string_view> which = pane ? std::optional<std::string_view>(*pane) : std::nullopt;
  stop_viewing(state, which);
  auto revoked = revoke_pane_shares(state, which);
  if (!revoked.ok()) return queue_reply(state, id, share_save_failed(state, revoked.error()));
  state.status_changed = true;
  queue_reply(state, id, JsonValue::object());
}

void set_shared_method(RuntimeState& state, std::uint64_t id, const JsonValue& params) {
  auto pane = param_text(params, "paneId");
  if (!pane) return queue_reply(state, id, error_reply("validation_failed", "paneId is required"));
  const JsonValue* v = member(params, "shared");
  // Only a present, non-null shared that is not true revokes. An unreadable value counts as not
  // true. true, null or a missing member just reply.
  if (v && !v->is_null() && flexible_bool(v) != std::optional<bool>(true)) {
    stop_viewing(state, *pane);
    auto revoked = revoke_pane_shares(state, std::string_view(*pane));
    if (!revoked.ok()) return queue_reply(state, id, share_save_failed(state, revoked.error()));
    state.status_changed = true;
  }
  queue_reply(state, id, JsonValue::object());
}

}  // namespace

JsonValue share_save_failed(RuntimeState& state, const Error& e) {
  return save_failed_reply(state, "the share list", e.text);
}

// Uses the injected random source when one is given. Four bytes are read as a big-endian 32-bit
// number. For example, n = 42 gives "000042". It gives up on an RNG failure or after 64 rejected
// draws. A draw is rejected only for the top 967,296 of 2^32 values.
std::optional<std::string> draw_share_pin(const std::function<Status(std::span<std::uint8_t>)>& random) {
  for (std::uint32_t i = 0; i < kPinDraws; ++i) {
    std::uint8_t b[4];
    if (!(random ? random(b) : yonder::random_bytes(b)).ok()) return std::nullopt;
    const std::uint32_t n = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
                            b[3];
    if (n >= kPinDrawLimit) continue;
    std::string pin = std::to_string(n % 1'000'000);
    return std::string(6 - pin.size(), '0') + pin;
  }
  return std::nullopt;
}

// Checks run in this order: paneId, then Remote Access on, then the pane published.
void start_share_link(RuntimeState& state, std::uint64_t id, const JsonValue& params) {
  auto pane = param_text(params, "paneId");
  if (!pane) return queue_reply(state, id, error_reply("validation_failed", "paneId is required for a share"));
  if (!state.options.enabled || state.options.takeover == Takeover::Off)
    return queue_reply(state, id, error_reply("disabled", "Remote Access is off, so a link would have nowhere to go."));
  // A link to a pane that is not there would be pruned at the next tick,
  // after the relay minted it and the user passed it on.
  const bool listed = std::any_of(state.published_panes.begin(), state.published_panes.end(),
                                  [&](const session_proto::PaneInfo& p) { return p.pane_id == *pane; });
  if (!listed) return queue_reply(state, id, error_reply("not_found", vorn::format("No session {}", *pane)));
  api::ShareOptions req;
  req.pane_id = *pane;
  const JsonValue* web = member(params, "web");
  req.web = web && web->as_bool() == std::optional<bool>(true);
  const JsonValue* require_pin = member(params, "requirePin");
  // A PIN is drawn unless requirePin is exactly false.
  if (!(require_pin && require_pin->as_bool() == std::optional<bool>(false))) {
    req.pin = draw_share_pin(state.deps.random);
    if (!req.pin) return queue_reply(state, id, error_reply("random_failed", "Could not draw a PIN."));
  }
  // An explicit null means no expiry, and an integer that fits int64 is used as given. Otherwise
  // an unpinned share gets 600 s, and a pinned one gets the session timeout. For example, 30
  // minutes gives 1800 s. A zero timeout leaves the ShareOptions default.
  const JsonValue* ttl = member(params, "ttlSeconds");
  if (ttl && ttl->is_null()) {
    req.ttl_seconds = std::nullopt;
  } else if (ttl && (ttl->is_i64() || (ttl->is_u64() && ttl->as_i64()))) {
    req.ttl_seconds = ttl->as_i64();
  } else if (!req.pin) {
    req.ttl_seconds = kDefaultShareTtl;
  } else if (state.options.session_timeout_minutes != 0) {
    req.ttl_seconds = std::int64_t(state.options.session_timeout_minutes) * 60;
  }
  const JsonValue* typing = member(params, "allowTyping");
  // allowTyping defaults to true, and a non-boolean value is ignored.
  req.allow_typing = typing && typing->is_bool() ? *typing->as_bool() : true;
  spawn_request_call(state, id, [id, req](RelayClient& c) {
    return api::LinkMinted{req, c.relay_pair_new(ShareRequest{req.ttl_seconds}), id, false};
  });
}

// Returns false for an unknown code. The shortened list is saved first. If that save fails, the
// error returns before any guest is touched. After that, each guest's connections are closed and
// its pair row removed, the PIN secret is dropped, and the code is queued for the relay.
Result<bool> try_revoke_share(RuntimeState& state, const std::string& code, std::string_view reason) {
  auto shares = state_get_shares(state.store);
  auto it = std::find_if(shares.begin(), shares.end(), [&](const Share& s) { return s.code == code; });
  if (it == shares.end()) return false;
  const Share share = *it;
  shares.erase(it);
  if (auto st = state_put_shares(state.store, shares); !st) return st.error();

  for (const std::string& pair_id : share.pair_ids) {
    if (state.pairing.hooks.close_pair_connections)
      state.pairing.hooks.close_pair_connections(state, pair_id, "unpaired");
    (void)state_remove_pair(state.store, pair_id);
    state.settings_dirty = true;
  }
  (void)secrets_remove_share_pin(state.store.secrets(), code);
  const std::size_t guests = share.pair_ids.size();
  queue_log(state, LogLevel::Info,
            vorn::format("revoked share {} for pane {} ({} guest{}; {})", code, share.pane_id, guests,
                         guests == 1 ? "" : "s", reason));

  // The code is added to the pending-revoke list at most once, before the relay revoke call is
  // spawned.
  auto owed = state_get_string_list(state.store, kKeyPendingShareRevoke);
  if (std::find(owed.begin(), owed.end(), code) == owed.end()) {
    owed.push_back(code);
    (void)state_put_string_list(state.store, kKeyPendingShareRevoke, owed);
  }
  spawn_api_call(state, [code](RelayClient& c) { return api::ShareRevoked{code, c.relay_pair_revoke(code)}; });
  queue_event(state, ev::ShareRevoked{code, share.pane_id, std::string(reason)});
  state.status_changed = true;
  return true;
}

// Codes are collected up front because each try_revoke_share rewrites the share list. The loop
// stops at the first error, and shares already revoked stay revoked. A null pane_id means every
// share.
Result<std::size_t> revoke_pane_shares(RuntimeState& state, std::optional<std::string_view> pane_id) {
  std::vector<std::string> codes;
  for (const Share& s : state_get_shares(state.store))
    if (!pane_id || s.pane_id == *pane_id) codes.push_back(s.code);
  std::size_t revoked = 0;
  for (const std::string& code : codes) {
    auto r = try_revoke_share(state, code, "revoked");
    if (!r.ok()) return r.error();
    revoked += *r ? 1 : 0;
  }
  return revoked;
}

// The outer error is a failed save, and an inner nullopt means an unknown code. Guest pair ids are
// copied before the list is saved.
Result<std::optional<std::vector<std::string>>> share_set_allow_typing(StateStore& store, std::string_view code,
                                                                       bool allow) {
  auto shares = state_get_shares(store);
  auto it = std::find_if(shares.begin(), shares.end(), [&](const Share& s) { return s.code == code; });
  if (it == shares.end()) return std::optional<std::vector<std::string>>();
  it->allow_typing = allow;
  std::vector<std::string> guests = it->pair_ids;
  if (auto st = state_put_shares(store, shares); !st) return st.error();
  return std::optional(std::move(guests));
}

void share_pin_strikes(RuntimeState& state, const std::string& code, std::uint32_t tries) {
  auto shares = state_get_shares(state.store);
  auto it = std::find_if(shares.begin(), shares.end(), [&](const Share& s) { return s.code == code; });
  if (it == shares.end()) return;
  // The addition saturates at the uint32 maximum instead of wrapping. For example, 2 strikes plus
  // 1 try makes 3, which reaches the limit and revokes.
  const std::uint64_t sum = std::uint64_t(it->pin_strikes) + tries;
  it->pin_strikes = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
  const std::uint32_t total = it->pin_strikes;
  (void)state_put_shares(state.store, shares);
  if (total < kPinStrikeLimit) {
    state.status_changed = true;
    return;
  }
  queue_event(state, ev::Log{vorn::format("share {}: {} wrong PINs — revoking the link", code_hint(code), total),
                             LogLevel::Warning});
  revoke_share(state, code, "pin");
}

// Failures are only logged, and an unknown code does nothing.
void revoke_share(RuntimeState& state, std::string_view code, std::string_view reason) {
  if (auto r = try_revoke_share(state, std::string(code), reason); !r.ok())
    queue_log(state, LogLevel::Warning, vorn::format("could not revoke share {}: {}", code_hint(code), r.error().text));
}

// Returns false for any method not listed, leaving it to the caller's next handler.
bool handle_share_request(RuntimeState& state, std::uint64_t id, std::string_view method, const JsonValue& params) {
  if (method == "remote.share.list") {
    queue_reply(state, id, list_shares(state, param_text(params, "paneId")));
  } else if (method == "remote.share.revoke") {
    share_revoke_method(state, id, params);
  } else if (method == "remote.share.setAllowTyping") {
    set_allow_typing_method(state, id, params);
  } else if (method == "remote.shares.stop") {
    shares_stop_method(state, id, params);
  } else if (method == "remote.panes.setShared") {
    set_shared_method(state, id, params);
  } else {
    return false;
  }
  return true;
}

}  // namespace vorn::yonder_runtime
