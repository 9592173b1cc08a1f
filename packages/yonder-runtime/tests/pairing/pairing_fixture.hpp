// The runtime's state on the test's own thread with a scripted relay: a
// worker the runtime starts runs at once, its reply waits on the channel, and
// pump() applies what came back, as yonder-core would.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "../state/state_fixture.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/yonder/pair_link.hpp"
#include "vorn/yonder_runtime/pairing/api_apply.hpp"
#include "vorn/yonder_runtime/pairing/inbox_control.hpp"
#include "vorn/yonder_runtime/pairing/pairing.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime::testing {

// Every call is recorded as "METHOD path body"; answers come from the script
// per "METHOD path", else {}.
class ScriptedRelay final : public RelayClient {
 public:
  // Each entry is the "METHOD path" key, then a space and the body's JSON dump when a body was
  // sent. A call without a body, such as GET or DELETE, has no trailing space, so tests can
  // compare entries exactly.
  std::vector<std::string> calls;
  // Each key has a FIFO of replies that call() takes from the front. Answers queued for one key
  // are handed out in the order they were queued, and an empty object comes back once the queue is
  // used up.
  std::map<std::string, std::deque<RelayResult<JsonValue>>> script;
  // Counts relay_forget_token calls, so tests can check that the runtime dropped its token, for
  // example after an account link or an approved device code.
  int forgets = 0;

  // Queuing more than one answer for the same key serves successive calls, as the three "POST
  // /pair/new" answers in the pairing-link test show.
  void answer(const std::string& key, JsonValue reply) { script[key].push_back(std::move(reply)); }
  // Queues a RelayError with this status, code and message. With the defaults, log lines read like
  // "HTTP 503 err: no", which is the text the share tests search for.
  void fail(const std::string& key, std::uint16_t status, std::string code = "err", std::string message = "no") {
    script[key].push_back(RelayError{std::move(code), std::move(message), status, false});
  }
  // Counts recorded calls that begin with prefix. Because entries start with "METHOD path", a
  // prefix also matches calls whose path merely begins the same way.
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& c : calls) n += c.starts_with(prefix);
    return n;
  }

  std::string relay_client_base_url() const override { return "https://relay.test"; }
  // Sign-in always succeeds with a constant token. The name and host-kind setters below are
  // neither recorded nor scripted.
  RelayResult<std::string> authenticate_device() override { return std::string("token"); }
  void relay_forget_token() override { ++forgets; }
  void relay_set_device_name(std::string) override {}
  void relay_set_host_kind(std::string) override {}
  RelayResult<JsonValue> relay_get_me() override { return call("GET", "/me", std::nullopt); }
  // With no share the body is an empty object. A share adds kind and ttl_seconds, and an unset ttl
  // becomes JSON null, so "ttl_seconds":null in calls means no expiry was asked for.
  RelayResult<PairNew> relay_pair_new(std::optional<ShareRequest> share) override {
    JsonValue body = JsonValue::object();
    if (share) {
      body["kind"] = "share";
      body["ttl_seconds"] = share->ttl_seconds ? JsonValue(static_cast<long long>(*share->ttl_seconds)) : JsonValue();
    }
    return typed(call("POST", "/pair/new", body), &read_pair_new);
  }
  RelayResult<PairClaim> relay_pair_claim(const std::string& code) override {
    return typed(call("POST", "/pair/" + code + "/claim", JsonValue::object()), &read_pair_claim);
  }
  // Uses the same key as the plain claim, so one queued answer serves either form; only the
  // recorded body shows account_only.
  RelayResult<PairClaim> relay_pair_claim_account_only(const std::string& code) override {
    JsonValue body = JsonValue::object();
    body["account_only"] = true;
    return typed(call("POST", "/pair/" + code + "/claim", body), &read_pair_claim);
  }
  RelayResult<PairConfirm> relay_pair_confirm(const std::string& code,
                                              const std::optional<std::string>& pair_id) override {
    JsonValue body = JsonValue::object();
    // pair_id is sent only when given, so a confirm without it is recorded with the body {}.
    if (pair_id) body["pair_id"] = *pair_id;
    return typed(call("POST", "/pair/" + code + "/confirm", body), &read_pair_confirm);
  }
  RelayResult<std::monostate> relay_pair_revoke(const std::string& code) override {
    return unit(call("POST", "/pair/" + code + "/revoke", JsonValue::object()));
  }
  // Elements that read_pair_json rejects are dropped without notice, and a reply that is not an
  // array gives an empty list rather than an error.
  RelayResult<std::vector<PairJson>> relay_list_pairs() override {
    auto r = call("GET", "/pairs", std::nullopt);
    if (!r.ok()) return r.error();
    std::vector<PairJson> out;
    if (const auto* a = r->as_array())
      for (const auto& e : *a)
        if (auto p = read_pair_json(e); p.ok()) out.push_back(*p);
    return out;
  }
  RelayResult<std::monostate> relay_delete_pair(const std::string& pair_id) override {
    return unit(call("DELETE", "/pair/" + pair_id, std::nullopt));
  }
  RelayResult<JsonValue> relay_auth_link_code() override {
    return call("POST", "/auth/link_code", JsonValue::object());
  }
  RelayResult<std::monostate> relay_auth_logout() override {
    return unit(call("POST", "/auth/logout", JsonValue::object()));
  }
  // Paths with no typed method, such as the device-code endpoints, go through here and use the
  // same key and script scheme.
  RelayResult<JsonValue> relay_call_generic(const std::string& method, const std::string& path,
                                            const std::optional<JsonValue>& body) override {
    return call(method, path, body);
  }
  RelayResult<std::monostate> relay_logout_wipe(bool wipe_backups) override {
    JsonValue body = JsonValue::object();
    body["wipe_backups"] = wipe_backups;
    // Shares the key "POST /auth/logout" with relay_auth_logout; only the wipe_backups body tells
    // them apart in calls.
    return unit(call("POST", "/auth/logout", body));
  }

 private:
  RelayResult<JsonValue> call(const std::string& method, const std::string& path,
                              const std::optional<JsonValue>& body) {
    // The call is recorded before the script lookup, so unscripted calls still show up in calls
    // and count().
    const std::string key = method + " " + path;
    calls.push_back(body ? key + " " + body->dump() : key);
    auto it = script.find(key);
    // A missing or drained queue answers {}. Typed readers may reject that reply, which turns it
    // into a network error in typed().
    if (it == script.end() || it->second.empty()) return JsonValue::object();
    auto r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  // Relay errors pass through unchanged. A reply the reader cannot parse becomes a network_error
  // carrying the reader's text, so an unscripted call on a typed endpoint surfaces as a failure,
  // not a value.
  template <class T>
  static RelayResult<T> typed(RelayResult<JsonValue> r, Result<T> (*reader)(const JsonValue&)) {
    if (!r.ok()) return r.error();
    auto t = reader(*r);
    if (!t.ok()) return network_error(t.error_text());
    return *t;
  }
  // Only success or failure matters here; the reply body is discarded.
  static RelayResult<std::monostate> unit(RelayResult<JsonValue> r) {
    if (!r.ok()) return r.error();
    return std::monostate{};
  }
};

// Gives a fixed identity: the seed bytes are all b and the exchange-key bytes are all b+1, which
// wraps to 0 for 255. Equal bytes therefore always give equal device ids and keys. The dereference
// assumes from_keys accepts these keys.
inline yonder::DeviceIdentity identity_from_byte(std::uint8_t b) {
  Key32 seed{}, kx{};
  seed.fill(b);
  kx.fill(static_cast<std::uint8_t>(b + 1));
  return *yonder::DeviceIdentity::from_keys(seed, kx);
}

// This base64url text is the form in which the tests write sign_pk and kx_pk into relay replies
// and stored rows.
inline std::string key_text(const Key32& k) { return base64url_encode(chars_view(k)); }

struct PairingFixture : ::testing::Test {
  TestDir dir;
  ManualClock clock;
  // The secret file sits in the same test directory as the state file, so a second open() sees
  // PINs stored earlier.
  std::shared_ptr<FileSecretStore> secrets = std::make_shared<FileSecretStore>(dir / "yonder-secrets.json");
  std::shared_ptr<ScriptedRelay> relay = std::make_shared<ScriptedRelay>();
  std::unique_ptr<RuntimeState> state;
  std::unique_ptr<Receiver<RuntimeMessage>> inbox;
  std::vector<RuntimeEvent> events;
  std::vector<std::string> started;  // thread names, in order
  // Holds API and flush worker bodies while hold_workers is set; a test runs them by hand and then
  // calls pump().
  std::deque<std::function<void()>> held;    // worker bodies not run yet
  std::vector<std::function<void()>> parked;  // other threads, never run
  bool hold_workers = false;
  // When set, start_thread fails for every name, so requests take the path where their worker
  // cannot start.
  bool fail_threads = false;
  // Every random byte the runtime draws equals this value; with 0 the share PIN comes out as
  // 000000.
  std::uint8_t next_random = 0;

  void SetUp() override {
    // The wall clock is set before open(), so now_unix and the created_at of stored shares derive
    // from this value.
    clock.set_wall_unix_secs(1'700'000'000);
    open();
  }

  // Opens the state as a start of the runtime would; the files stay.
  void open() {
    // Can be called again to simulate a restart: it rebuilds RuntimeState and a fresh channel over
    // the same state and secret files.
    auto store = state_open(dir / "yonder-state.json", StateFormat::Json, secrets, clock);
    ASSERT_TRUE(store.ok()) << store.error_text();
    state = std::make_unique<RuntimeState>(std::move(*store));
    // The runtime's own identity uses byte 7, so peer identities in the tests must use other
    // bytes.
    state->identity = identity_from_byte(7);
    state->device_id = state->identity.device_id();
    state->account = std::make_shared<SharedAccount>();
    // The account is read from the store, so a state reopened after sign_in() comes back signed
    // in.
    state->account->set(state_get_account(state->store));
    // Workers send their replies to tx; pump() drains the matching receiver held in inbox.
    auto [tx, rx] = make_channel<RuntimeMessage>();
    state->sender = tx;
    inbox = std::make_unique<Receiver<RuntimeMessage>>(std::move(rx));
    // Every event is kept in order; replies(), reply(), logs() and logged() only filter this list.
    state->sink = [this](RuntimeEvent e) { events.push_back(std::move(e)); };
    state->relay = relay;
    state->options.device_name = "box";
    state->options.relay_url = "https://relay.test";
    state->options.enabled = true;
    // These snapshots are taken once at open. Later ticks carry newer times in their Tick
    // messages.
    state->now_mono = clock.monotonic();
    state->now_unix = unix_secs(clock.wall());
    state->deps.clock = &clock;
    // Sleeps return at once, so nothing the runtime does on a worker can block the test thread.
    state->deps.sleep = [](std::chrono::nanoseconds) {};
    state->deps.random = [this](std::span<std::uint8_t> out) -> Status {
      for (auto& b : out) b = next_random;
      return {};
    };
    // Each accepted name is recorded in order before dispatch. The returned default-constructed
    // std::thread is not joinable, so the runtime has nothing to join.
    state->deps.start_thread = [this](std::string name, std::function<void()> body) -> Result<std::thread> {
      if (fail_threads) return make_error("no threads");
      started.push_back(name);
      // Only relay calls run here; the inbox thread and the link poller never do.
      if (name != "yonder-api" && name != "yonder-flush")
        parked.push_back(std::move(body));
      else if (hold_workers)
        held.push_back(std::move(body));
      else
        body();
      // An inline body has already run here, so its reply waits in the channel until the next
      // pump().
      return std::thread();
    };
  }

  // Applies every reply the workers sent, then settles.
  void pump() {
    // Drains until try_recv reports nothing. Handling one message may start an inline worker whose
    // reply joins the same queue, and that reply is applied before the loop ends.
    for (;;) {
      auto next = inbox->try_recv();
      if (!next.ok()) break;
      handle_message(*state, std::move(*next.value));
    }
    // settle_pending runs once, after the channel is empty, so it sees every reply applied in this
    // pump.
    settle_pending(*state);
  }

  void request(std::string method, JsonValue params = JsonValue::object(), std::uint64_t id = 1) {
    // Once pump() has applied the worker's outcome, the answer to `id`, if any, is already in
    // events.
    handle_remote_request(*state, id, method, params);
    pump();
  }

  void tick(std::chrono::seconds by = std::chrono::seconds(1)) {
    // The clock moves first, and the Tick carries the new wall and monotonic times. Ticks of 59 s
    // and then 1 s let a test stand on each side of a one-minute limit.
    clock.advance(by);
    handle_message(*state, msg::Tick{unix_secs(clock.wall()), clock.monotonic()});
    pump();
  }

  std::vector<ev::Reply> replies() const {
    std::vector<ev::Reply> out;
    for (const auto& e : events)
      if (auto* r = std::get_if<ev::Reply>(&e)) out.push_back(*r);
    return out;
  }
  // The one reply to request `id`.
  JsonValue reply(std::uint64_t id = 1) const {
    // Keeps the last matching value but expects exactly one, so both a missing reply and a second
    // reply to the same id fail the test. With none, found stays a default JsonValue.
    JsonValue found;
    int n = 0;
    for (const auto& r : replies())
      if (r.reply_id == id) found = r.value, ++n;
    EXPECT_EQ(n, 1) << "replies to request " << id;
    return found;
  }
  // A member as text (strings bare, the rest as JSON); "<absent ...>" when missing.
  static std::string at(const JsonValue& v, std::string_view key) {
    // A non-object value counts as absent. The "<absent in …>" text embeds the whole dump, so a
    // failed comparison shows what actually came back.
    const JsonValue* m = v.is_object() ? v.get(key) : nullptr;
    if (!m) return "<absent in " + v.dump() + ">";
    // Strings come back without quotes and everything else as JSON, so booleans read "true" or
    // "false" and null reads "null".
    return m->as_string() ? *m->as_string() : m->dump();
  }
  std::vector<std::string> logs(LogLevel at_most = LogLevel::Debug) const {
    std::vector<std::string> out;
    // Keeps the lines whose level compares at most at_most, so the LogLevel passed in bounds which
    // lines are kept.
    for (const auto& e : events)
      if (auto* l = std::get_if<ev::Log>(&e); l && l->level <= at_most) out.push_back(l->text);
    return out;
  }
  bool logged(std::string_view part, LogLevel at_most = LogLevel::Debug) const {
    // Matches a substring anywhere in a kept line, so tests can look for a fragment of a longer
    // message.
    for (const auto& l : logs(at_most))
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  void sign_in(std::string role = "host", std::string trust = "trusted") {
    Account a;
    a.email = "me@example.com";
    a.role = role;
    a.tier = "free";
    a.trust = trust;
    // The account is written both to the store under kKeyAccount and to the shared account, so
    // both views agree and a reopened state sees the sign-in too.
    ASSERT_TRUE(state_put_kv(state->store, kKeyAccount, account_to_json(a)).ok());
    state->account->set(a);
  }

  void control(const std::string& json) {
    // A malformed JSON string stops the test here, before the inbox handler runs; pump()
    // afterwards lets any relay calls the message starts finish.
    auto v = JsonValue::parse(json);
    ASSERT_TRUE(v.ok()) << json;
    handle_inbox_control(*state, *v);
    pump();
  }

  // A share stored as minting leaves it.
  void store_share(const std::string& code, const std::string& pane, bool allow_typing = true,
                   std::vector<std::string> guests = {}) {
    // Writes straight into the store: no relay call and no PIN secret. created_at matches the
    // fixture's starting wall time.
    auto shares = state_get_shares(state->store);
    Share s;
    s.code = code;
    s.pane_id = pane;
    s.created_at = 1'700'000'000;
    s.pinned = false;
    s.allow_typing = allow_typing;
    s.pair_ids = std::move(guests);
    shares.push_back(s);
    EXPECT_TRUE(state_put_shares(state->store, shares).ok());
  }

  // A guest row with its secret, for a peer identity.
  std::string add_guest(const std::string& pair_id, std::uint8_t peer_byte, PairKind kind = PairKind::Guest) {
    // The peer row is keyed by pair_id, and its device id and keys come from
    // identity_from_byte(peer_byte). The returned device id lets tests match the peer later.
    auto peer = identity_from_byte(peer_byte);
    DeviceJson d;
    d.device_id = peer.device_id();
    d.name = "guest-" + pair_id;
    d.platform = "web";
    d.sign_pk = key_text(peer.sign_pk);
    d.kx_pk = key_text(peer.kx_pk);
    auto row = state_record_claimed_pair(state->store, state->identity, pair_id, d);
    EXPECT_TRUE(row);
    // state_record_claimed_pair stores a Guest row; any other kind is rewritten with an upsert
    // afterwards.
    if (kind != PairKind::Guest && row) {
      row->kind = kind;
      EXPECT_TRUE(state_upsert_pair(state->store, *row).ok());
    }
    return d.device_id;
  }

  // A directory at the store's ".tmp" path makes saves fail with state_write_failed, as the share
  // tests rely on; unblock_saves removes it so saves work again.
  void block_saves() { std::filesystem::create_directory(dir / "yonder-state.json.tmp"); }
  void unblock_saves() { std::filesystem::remove(dir / "yonder-state.json.tmp"); }
};

}  // namespace vorn::yonder_runtime::testing
