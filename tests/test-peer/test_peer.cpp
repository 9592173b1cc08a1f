// vorn-test-peer: a second remote-access runtime acting as a device, for the
// end-to-end tests. It joins a host daemon through the runtime's own driver
// (PeerConnect), driven by JSON lines.
//
// Start: vorn-test-peer. Each stdin line is one command object with "cmd";
// each gets one stdout line, {"ok": true, ...} or {"error": "..."}.
//
//   seed   {"state", "secrets", "host_state", "host_secrets"}: this device's
//          identity in its own secrets (made when missing), the host's
//          identity in the host's (made when missing), and one pair between
//          them: an account row and its secret on both sides, this device a
//          controller of the host's trusted "host" account. Answers
//          {"device_id", "host_device_id", "pair_id"}. The host is stopped.
//   start  {"relay_url"}: opens the runtime (unmanaged, not hosting) on the
//          seeded files.
//   join   {"prefer_direct"?}: PeerConnect for the seeded pair.
//   recv   {"type"?, "timeout"?}: the next driver event (the first of that
//          type when given; default 10 s): {"event": {"type": "joined", ...}}.
//   events: every event received and not yet taken.
//          Events: joined and pane_list carry "pane_ids", attached its
//          "cols", "rows" and snapshot size, resync its "epoch".
//   attach {"pane_id"}, consumed {"pane_id", "bytes"}, input {"pane_id",
//          "text"}, detach {"pane_id"}, resync {"pane_id"}, upload
//          {"transfer_id", "file_name", "text"}, pane_open {"request_id"},
//          leave: the driver's commands.
//   take_output {"pane_id", "until", "consume"?, "timeout"?}: the pane's
//          output events, each acknowledged as consumed when "consume" is
//          set, until their text holds "until" or the time runs out (default
//          30 s): {"bytes", "found", "tail"}. Other events stay queued.
//   host_start {"relay_url"}: instead of start, opens the runtime unmanaged
//          and hosting (takeover always), as a desktop app does, with this
//          device's own account trusted and the seeded pair's other end among
//          its controllers.
//   request {"method", "params"?, "timeout"?}: one remote.* request to that
//          runtime; answers {"ok", "reply"} (default wait 10 s).
//   quit:  stops the runtime.
#include <chrono>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "vorn/base/base64.hpp"
#include "vorn/base/channel.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/overload.hpp"
#include "vorn/session_proto/words.hpp"
#include "vorn/yonder/crypto/identity.hpp"
#include "vorn/yonder_runtime/runtime/runtime.hpp"
#include "vorn/yonder_runtime/state/db.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"
#include "../script/script.hpp"

namespace {

using namespace vorn;
namespace yr = vorn::yonder_runtime;
using yonder::Key32;

using test_script::Fail;
using test_script::text_of;

constexpr std::string_view kPairId = "pair-test-peer";
constexpr std::uint64_t kDriverKey = 1;

std::string key_text(const Key32& k) { return base64url_encode(std::string(k.begin(), k.end())); }

yonder::DeviceIdentity load_or_make_identity(yr::SecretStore& secrets) {
  if (auto blob = secrets.get("identity")) {
    auto id = yonder::identity_from_secret(*blob);
    if (!id) throw Fail{"a stored identity does not decode"};
    return *id;
  }
  auto fresh = yonder::DeviceIdentity::generate();
  if (!fresh) throw Fail{fresh.error_text()};
  if (!secrets.put("identity", yonder::identity_to_secret(*fresh))) throw Fail{"could not store an identity"};
  return *fresh;
}

yr::StateStore open_store(const std::string& path, std::shared_ptr<yr::SecretStore> secrets) {
  auto store = yr::state_open(path, yr::StateFormat::Json, std::move(secrets));
  if (!store) throw Fail{"state: " + store.error_text()};
  return std::move(store).value();
}

// The owner's trusted account, as a host (or a device) of it sees it.
void put_trusted_account(yr::StateStore& store, std::string role) {
  yr::Account account;
  account.role = std::move(role);
  account.trust = "trusted";
  account.email = "owner@example.test";
  account.tier = "free";
  if (auto st = yr::state_put_kv(store, yr::kKeyAccount, yr::account_to_json(account)); !st)
    throw Fail{"could not store the account: " + st.error_text()};
}

// The other end of the pair as one side's row shows it.
yr::PairView row_for(const yonder::DeviceIdentity& peer, std::string name, std::int64_t now) {
  yr::PairView v;
  v.pair_id = std::string(kPairId);
  v.peer_device_id = peer.device_id();
  v.peer_name = std::move(name);
  v.peer_platform = "linux";
  v.peer_sign_pk = key_text(peer.sign_pk);
  v.peer_kx_pk = key_text(peer.kx_pk);
  v.allow_typing = true;
  v.created_at = now;
  v.kind = yr::PairKind::Account;
  return v;
}

JsonValue optional_text(const std::optional<std::string>& t) { return t ? JsonValue(*t) : JsonValue(); }

JsonValue pane_ids(const std::vector<session_proto::PaneInfo>& panes) {
  JsonValue::Array ids;
  for (const auto& p : panes) ids.push_back(p.pane_id);
  return ids;
}

JsonValue event_json(const yr::PeerEvent& e) {
  using O = JsonValue::Object;
  return std::visit(
      Overload{
          [](const yr::peer_ev::Joined& j) -> JsonValue {
            return O{{"type", "joined"},
                     {"transport", j.transport},
                     {"host_name", j.host_name},
                     {"approval", j.approval},
                     {"sizing", j.sizing},
                     {"panes", j.panes.size()},
                     {"pane_ids", pane_ids(j.panes)}};
          },
          [](const yr::peer_ev::Failed& f) -> JsonValue {
            return O{{"type", "failed"}, {"reason", f.reason}};
          },
          [](const yr::peer_ev::Ended& f) -> JsonValue {
            return O{{"type", "ended"}, {"reason", f.reason}};
          },
          [](const yr::peer_ev::Log& l) -> JsonValue {
            return O{{"type", "log"}, {"level", unsigned(l.level)}, {"text", l.text}};
          },
          [](const yr::peer_ev::Attached& a) -> JsonValue {
            return O{{"type", "attached"}, {"pane_id", a.pane_id}, {"epoch", a.epoch},
                     {"cols", a.cols},     {"rows", a.rows},       {"snapshot", a.snapshot.size()}};
          },
          [](const yr::peer_ev::Output& o) -> JsonValue {
            return O{{"type", "output"}, {"pane_id", o.pane_id}, {"bytes", o.bytes.size()}, {"text", o.bytes}};
          },
          [](const yr::peer_ev::PaneList& p) -> JsonValue {
            return O{{"type", "pane_list"}, {"panes", p.panes.size()}, {"pane_ids", pane_ids(p.panes)}};
          },
          [](const yr::peer_ev::Resync& r) -> JsonValue {
            return O{{"type", "resync"}, {"pane_id", r.pane_id}, {"epoch", r.epoch}};
          },
          [](const yr::peer_ev::Detached& d) -> JsonValue {
            return O{{"type", "detached"}, {"pane_id", d.pane_id}};
          },
          [](const yr::peer_ev::AwaitingApproval& a) -> JsonValue {
            return O{{"type", "awaiting_approval"}, {"pane_id", a.pane_id}};
          },
          [](const yr::peer_ev::UploadDone& u) -> JsonValue {
            return O{{"type", "upload_done"},
                     {"transfer_id", u.transfer_id},
                     {"path", optional_text(u.path)},
                     {"error", optional_text(u.error)}};
          },
          [](const yr::peer_ev::PaneOpened& p) -> JsonValue {
            return O{{"type", "pane_opened"},
                     {"request_id", p.request_id},
                     {"pane_id", optional_text(p.pane_id)},
                     {"error", optional_text(p.error)}};
          },
          [](const auto&) -> JsonValue {
            return O{{"type", "other"}};
          },
      },
      e);
}

class Peer {
 public:
  JsonValue run(const JsonValue& cmd) {
    const std::string name = text_of(cmd, "cmd");
    if (name == "seed") return seed(cmd);
    if (name == "start") return start(cmd);
    if (name == "host_start") return host_start(cmd);
    if (name == "request") return request(cmd);
    if (name == "join") {
      bool prefer = cmd.get("prefer_direct") && cmd.get("prefer_direct")->as_bool().value_or(false);
      send(yr::msg::PeerConnect{kDriverKey, {std::string(kPairId), std::nullopt, prefer}, events_tx_});
      return ok();
    }
    if (name == "recv") return recv(cmd);
    if (name == "events") {
      pull();
      JsonValue::Array all;
      for (auto& e : std::exchange(queued_, {})) all.push_back(event_json(e));
      return JsonValue::Object{{"ok", true}, {"events", std::move(all)}};
    }
    if (name == "attach") return command(yr::peer_cmd::Attach{text_of(cmd, "pane_id")});
    if (name == "input") return command(yr::peer_cmd::Input{text_of(cmd, "pane_id"), text_of(cmd, "text")});
    if (name == "consumed") {
      auto n = cmd.get("bytes") ? cmd.get("bytes")->as_u64() : std::nullopt;
      if (!n) throw Fail{"bytes must be an unsigned number"};
      return command(yr::peer_cmd::OutputConsumed{text_of(cmd, "pane_id"), *n});
    }
    if (name == "leave") return command(yr::peer_cmd::Leave{});
    if (name == "detach") return command(yr::peer_cmd::Detach{text_of(cmd, "pane_id")});
    if (name == "resync") return command(yr::peer_cmd::ResyncRequest{text_of(cmd, "pane_id")});
    if (name == "upload") return upload(cmd);
    if (name == "pane_open") return command(yr::peer_cmd::PaneOpen{number_of(cmd, "request_id")});
    if (name == "take_output") return take_output(cmd);
    throw Fail{"unknown command " + name};
  }

  void quit() {
    if (handle_) yr::runtime_handle_shutdown(*handle_);
  }

 private:
  static JsonValue ok() { return JsonValue::Object{{"ok", true}}; }

  JsonValue seed(const JsonValue& cmd) {
    state_path_ = text_of(cmd, "state");
    secrets_ = std::make_shared<yr::FileSecretStore>(text_of(cmd, "secrets"));
    auto host_secrets = std::make_shared<yr::FileSecretStore>(text_of(cmd, "host_secrets"));
    auto self = load_or_make_identity(*secrets_);
    auto host = load_or_make_identity(*host_secrets);
    Key32 secret{};
    if (!yonder::random_bytes(secret)) throw Fail{"no randomness"};

    auto mine = open_store(state_path_, secrets_);
    if (!yr::state_write_pair_with_secret(mine, row_for(host, "Host", mine.now()), secret))
      throw Fail{"could not write this device's pair row"};

    auto theirs = open_store(text_of(cmd, "host_state"), host_secrets);
    if (!yr::state_write_pair_with_secret(theirs, row_for(self, "Test Peer", theirs.now()), secret))
      throw Fail{"could not write the host's pair row"};
    yr::state_put_controllers(theirs, {self.device_id()});
    put_trusted_account(theirs, "host");
    return JsonValue::Object{{"ok", true},
                             {"device_id", self.device_id()},
                             {"host_device_id", host.device_id()},
                             {"pair_id", std::string(kPairId)}};
  }

  // The runtime on this peer's own files, with no port mapping.
  yr::RuntimeOptions options(const JsonValue& cmd, const char* name) const {
    yr::RuntimeOptions o;
    o.relay_url = text_of(cmd, "relay_url");
    o.device_name = name;
    o.state_path = state_path_;
    o.inbox_path = state_path_ + ".inbox";
    o.managed = false;
    o.port_mapping = false;
    return o;
  }

  JsonValue start(const JsonValue& cmd) {
    if (!secrets_) throw Fail{"seed first"};
    yr::RuntimeOptions o = options(cmd, "Test Peer");
    o.enabled = false;
    o.keep_relay = false;
    auto opened = yr::runtime_open(o, secrets_, [](yr::RuntimeEvent) {});
    if (auto* e = std::get_if<yr::RuntimeError>(&opened)) throw Fail{yr::runtime_error_display(*e)};
    handle_ = std::move(std::get<0>(opened));
    return ok();
  }

  JsonValue host_start(const JsonValue& cmd) {
    if (!secrets_) throw Fail{"seed first"};
    {
      auto mine = open_store(state_path_, secrets_);
      auto row = yr::state_get_pair(mine, kPairId);
      if (!row) throw Fail{"no seeded pair"};
      yr::state_put_controllers(mine, {row->peer_device_id});
      put_trusted_account(mine, "device");
    }
    yr::RuntimeOptions o = options(cmd, "Test Desk");
    o.enabled = true;
    o.takeover = yr::Takeover::Always;
    auto opened = yr::runtime_open(o, secrets_, [tx = replies_.first](yr::RuntimeEvent e) mutable {
      if (auto* r = std::get_if<yr::ev::Reply>(&e)) (void)tx.send(std::move(*r));
    });
    if (auto* e = std::get_if<yr::RuntimeError>(&opened)) throw Fail{yr::runtime_error_display(*e)};
    handle_ = std::move(std::get<0>(opened));
    return ok();
  }

  JsonValue request(const JsonValue& cmd) {
    const std::uint64_t id = next_request_++;
    const JsonValue* params = cmd.get("params");
    send(yr::msg::RemoteRequest{text_of(cmd, "method"), params ? *params : JsonValue::object(), id});
    auto secs = cmd.get("timeout") ? cmd.get("timeout")->as_u64().value_or(10) : 10;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    for (;;) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) throw Fail{"timed out"};
      auto got = replies_.second.recv_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(left));
      if (got.ok() && got.value->reply_id == id) return JsonValue::Object{{"ok", true}, {"reply", got.value->value}};
    }
  }

  void send(yr::RuntimeMessage m) {
    if (!handle_ || !handle_->sender.send(std::move(m))) throw Fail{"the runtime is not running"};
  }
  JsonValue command(yr::PeerCommand c) {
    send(yr::msg::PeerCommandMessage{kDriverKey, std::move(c)});
    return ok();
  }

  void pull() {
    for (auto e = events_rx_.try_recv(); e.ok(); e = events_rx_.try_recv()) queued_.push_back(std::move(*e.value));
  }

  static std::string type_of(const yr::PeerEvent& e) { return *event_json(e).get("type")->as_string(); }

  JsonValue recv(const JsonValue& cmd) {
    const std::string type = text_of(cmd, "type");
    auto secs = cmd.get("timeout") ? cmd.get("timeout")->as_u64().value_or(10) : 10;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    for (;;) {
      pull();
      for (auto it = queued_.begin(); it != queued_.end(); ++it) {
        if (!type.empty() && type_of(*it) != type) continue;
        JsonValue out = JsonValue::Object{{"ok", true}, {"event", event_json(*it)}};
        queued_.erase(it);
        return out;
      }
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) throw Fail{"timed out"};
      auto got = events_rx_.recv_timeout(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100)));
      if (got.ok()) queued_.push_back(std::move(*got.value));
    }
  }

  JsonValue take_output(const JsonValue& cmd) {
    const std::string pane = text_of(cmd, "pane_id");
    const std::string until_text = text_of(cmd, "until");
    const bool consume = cmd.get("consume") && cmd.get("consume")->as_bool().value_or(false);
    auto secs = cmd.get("timeout") ? cmd.get("timeout")->as_u64().value_or(30) : 30;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
    std::uint64_t bytes = 0;
    std::string tail;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < until) {
      pull();
      for (auto it = queued_.begin(); it != queued_.end();) {
        auto* o = std::get_if<yr::peer_ev::Output>(&*it);
        if (!o || o->pane_id != pane) {
          ++it;
          continue;
        }
        bytes += o->bytes.size();
        tail =
            (tail + o->bytes).substr(tail.size() + o->bytes.size() > 4096 ? tail.size() + o->bytes.size() - 4096 : 0);
        if (consume) send(yr::msg::PeerCommandMessage{kDriverKey, yr::peer_cmd::OutputConsumed{pane, o->bytes.size()}});
        it = queued_.erase(it);
      }
      found = !until_text.empty() && tail.find(until_text) != std::string::npos;
      if (!found) {
        auto got = events_rx_.recv_timeout(std::chrono::milliseconds(100));
        if (got.ok()) queued_.push_back(std::move(*got.value));
      }
    }
    return JsonValue::Object{{"ok", true},
                             {"bytes", bytes},
                             {"found", found},
                             {"tail", tail.substr(tail.size() > 200 ? tail.size() - 200 : 0)}};
  }

  static std::uint32_t number_of(const JsonValue& cmd, std::string_view key) {
    auto n = cmd.get(key) ? cmd.get(key)->as_u64() : std::nullopt;
    if (!n || *n > 0xFFFFFFFFu) throw Fail{std::string(key) + " must be an unsigned 32-bit number"};
    return static_cast<std::uint32_t>(*n);
  }

  JsonValue upload(const JsonValue& cmd) {
    return command(
        yr::peer_cmd::Upload{number_of(cmd, "transfer_id"), text_of(cmd, "file_name"), text_of(cmd, "text")});
  }

  std::string state_path_;
  std::shared_ptr<yr::FileSecretStore> secrets_;
  std::unique_ptr<yr::RuntimeHandle> handle_;
  std::pair<Sender<yr::PeerEvent>, Receiver<yr::PeerEvent>> events_ = make_channel<yr::PeerEvent>();
  Sender<yr::PeerEvent>& events_tx_ = events_.first;
  Receiver<yr::PeerEvent>& events_rx_ = events_.second;
  std::deque<yr::PeerEvent> queued_;
  std::pair<Sender<yr::ev::Reply>, Receiver<yr::ev::Reply>> replies_ = make_channel<yr::ev::Reply>();
  std::uint64_t next_request_ = 1;
};

}  // namespace

int main() {
  Peer peer;
  test_script::serve_lines([&](const JsonValue& cmd) { return peer.run(cmd); });
  peer.quit();
  test_script::answer(JsonValue(JsonValue::Object{{"ok", true}}));
  return 0;
}
