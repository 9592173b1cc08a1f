// vorn-test-device: a paired device for the end-to-end tests, on the
// client-role session engine, driven by JSON lines.
//
// Start: vorn-test-device. The first stdout line is the device's identity,
// {"device_id", "kx_pk"} (fresh keys each run). Then each stdin line is one
// command object with "cmd"; each gets one stdout line, {"ok": true, ...} or
// {"error": "..."}. A leg is one connection to the host with its own session;
// commands that take "leg" default to the newest.
//
//   seed        {"state", "secrets", "pair_id"?, "name"?, "platform"?,
//               "allow_typing"?, "kind"? ("account", the default, listed
//               as a controller; or "guest"), "account"?: bool (default true),
//               "paired"?: bool (default true)}: writes this device into the
//               host's state files (stopped host): a pair row and a fresh pair
//               secret, the host's identity when it has none, and a trusted
//               "host" account. "paired": false only learns the host's keys
//               and makes up a secret the host does not know.
//   direct      {"port", "host"?, "pin"?}: WebSocket to the direct listener;
//               the session's HELLO goes out at once. Answers {"leg"}.
//   claim       {"url", "link", "name"?, "platform"?}: a share guest: registers
//               with the relay, claims the pairing link's code there and keeps
//               the host's keys (which must be the ones the link names) and
//               the pair secret derived from them, as "seed" would. Answers
//               {"pair_id", "kind", "host_device_id"}.
//   learn       {"host_device_id", "host_kx_pk"}: the host's keys and the pair
//               secret derived from them, for a device the host learns of
//               through the account roster.
//   relay       {"url", "pin"?}: registers with the relay (or the relay
//               double) and opens a peer leg to the host. Answers {"leg"}.
//   recv        {"leg"?, "type"?, "timeout"?}: the next session event (the
//               first of that type, skipping others, when "type" is given):
//               {"event": {"type": "PANE_LIST", ...}}. Events are kept in
//               arrival order; "timeout" (seconds, default 10) ends the wait
//               with {"error": "timed out"}; a closed leg answers
//               {"closed": true, "code", "reason"} once nothing is left.
//   events      {"leg"?}: every event received and not yet taken, at once.
//   send        {"leg"?, "type": "ATTACH", "body": {...}}: one sealed
//               message; "body_hex" instead of "body" for the byte kinds
//               (the body after the type byte).
//   attach      {"pane_id", "from"?}, ack {"pane_id", "offset"?}: ACK of what
//               was received, or of the given offset. input {"pane_id",
//               "text"|"hex", "seq"?: bool}: INPUT, or INPUT_SEQ with the
//               next sequence number. viewport {"pane_id", "cols", "rows",
//               "visible"?}, bye {"reason"?}.
//   raw         {"leg"?, "hex"}: the bytes as one binary message.
//   replay      {"leg"?, "index"?}: sends again a frame sent before (index
//               counts from 0; default: the last one).
//   tamper      {"leg"?, "index"?}: the same frame with its last byte flipped.
//   plaintext   {"leg"?, "type", "body"}: the message unsealed, as a
//               plaintext frame (after the handshake the host must refuse it).
//   session     {"leg"?}: {"state", "joined", "attached", "join_ok"?}.
//   close       {"leg"?}: closes the WebSocket.
//   quit
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "vorn/base/base64.hpp"
#include "vorn/base/channel.hpp"
#include "vorn/base/hex.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/overload.hpp"
#include "vorn/proto/codec.hpp"
#include "vorn/yonder/e2e/frame.hpp"
#include "vorn/yonder/e2e/outbound.hpp"
#include "vorn/yonder/e2e/session.hpp"
#include "vorn/yonder/identity.hpp"
#include "vorn/yonder/pair_link.hpp"
#include "vorn/yonder_runtime/relay/client.hpp"
#include "vorn/yonder_runtime/relay/inbox.hpp"
#include "vorn/yonder_runtime/state/db.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"
#include "vorn/yonder_transport/relay/connection.hpp"

namespace {

using namespace vorn;
namespace yt = vorn::yonder_transport;
namespace yr = vorn::yonder_runtime;
using yonder::Bytes;
using yonder::ByteView;
using yonder::Key32;

struct Fail {
  std::string text;
};

JsonValue::Object ok_reply() { return {{"ok", true}}; }

std::string as_text(ByteView b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

const JsonValue* member(const JsonValue& cmd, std::string_view key) {
  const JsonValue* v = cmd.get(key);
  return v && !v->is_null() ? v : nullptr;
}
std::string text_of(const JsonValue& cmd, std::string_view key, std::string fallback = {}) {
  auto* v = member(cmd, key);
  if (!v) return fallback;
  if (!v->is_string()) throw Fail{std::string(key) + " must be a text"};
  return *v->as_string();
}
std::optional<std::uint64_t> u64_of(const JsonValue& cmd, std::string_view key) {
  auto* v = member(cmd, key);
  if (!v) return std::nullopt;
  auto n = v->as_u64();
  if (!n) throw Fail{std::string(key) + " must be an unsigned number"};
  return n;
}
bool bool_of(const JsonValue& cmd, std::string_view key, bool fallback) {
  auto* v = member(cmd, key);
  if (!v) return fallback;
  auto b = v->as_bool();
  if (!b) throw Fail{std::string(key) + " must be true or false"};
  return *b;
}

// ---- events as JSON ----

template <class T>
concept ProtoKind = requires { proto::MessageInfo<T>::tag; };

JsonValue body_of(const proto::Message& msg) {
  auto payload = proto::proto_encode_message(msg);
  if (!payload) return JsonValue(payload.error().text());
  std::string_view body = std::string_view(*payload).substr(1);
  auto parsed = JsonValue::parse(body);
  if (parsed) return *parsed;
  return JsonValue(JsonValue::Object{{"hex", to_hex(as_bytes(body))}});
}

JsonValue::Object tagged(std::string_view type) { return {{"type", JsonValue(type)}}; }

JsonValue event_json(const yonder::E2eEvent& event) {
  return std::visit(
      Overload{
          [](const yonder::ev::HandshakeDone&) { return JsonValue(tagged("HANDSHAKE_DONE")); },
          [](const yonder::ev::Joined&) { return JsonValue(tagged("JOINED")); },
          [](const yonder::ev::PinLocked&) { return JsonValue(tagged("PIN_LOCKED")); },
          [](const yonder::ev::Attach& e) {
            auto o = tagged("ATTACH");
            o["pane_id"] = e.pane_id;
            return JsonValue(o);
          },
          [](const yonder::ev::AttachOk& e) {
            auto o = tagged("ATTACH_OK");
            o["pane_id"] = e.pane_id;
            o["pane"] = e.pane;
            o["cols"] = e.cols;
            o["rows"] = e.rows;
            o["snapshot"] = e.snapshot;
            o["epoch"] = e.epoch;
            o["offset"] = e.offset ? JsonValue(*e.offset) : JsonValue();
            o["reset"] = e.reset;
            o["input_seq"] = e.input_seq ? JsonValue(*e.input_seq) : JsonValue();
            o["permission"] = e.permission == proto::Permission::Type ? "type" : "view";
            o["size_by"] = e.size_by ? JsonValue(*e.size_by) : JsonValue();
            return JsonValue(o);
          },
          [](const yonder::ev::Output& e) {
            auto o = tagged("OUTPUT");
            o["pane"] = e.pane;
            o["pane_id"] = e.pane_id ? JsonValue(*e.pane_id) : JsonValue();
            o["data"] = e.data;
            o["size"] = e.data.size();
            return JsonValue(o);
          },
          [](const yonder::ev::Input& e) {
            auto o = tagged("INPUT");
            o["pane_id"] = e.pane_id;
            o["data"] = e.data;
            return JsonValue(o);
          },
          [](const yonder::ev::InputRefused& e) {
            auto o = tagged("INPUT_REFUSED");
            o["pane"] = e.pane;
            o["reason"] = e.reason;
            return JsonValue(o);
          },
          [](const yonder::ev::Resync& e) {
            auto o = tagged("RESYNC");
            o["pane_id"] = e.pane_id;
            o["cols"] = e.cols;
            o["rows"] = e.rows;
            o["snapshot"] = e.snapshot;
            o["epoch"] = e.epoch;
            o["offset"] = e.offset ? JsonValue(*e.offset) : JsonValue();
            return JsonValue(o);
          },
          [](const yonder::ev::PanePeeked& e) {
            auto o = tagged("PANE_PEEKED");
            o["request_id"] = e.request_id;
            o["pane_id"] = e.pane_id;
            o["snapshot"] = e.snapshot ? JsonValue(*e.snapshot) : JsonValue();
            o["error"] = e.error ? JsonValue(*e.error) : JsonValue();
            return JsonValue(o);
          },
          [](const yonder::ev::UploadComplete& e) {
            auto o = tagged("UPLOAD_COMPLETE");
            o["transfer_id"] = e.transfer_id;
            o["file_name"] = e.file_name;
            return JsonValue(o);
          },
          []<class T>(const T& e) {
            if constexpr (ProtoKind<T>) {
              auto o = tagged(proto::MessageInfo<T>::tag);
              o["body"] = body_of(proto::Message{e});
              return JsonValue(o);
            } else {
              return JsonValue(tagged("UNKNOWN"));
            }
          },
      },
      event);
}

std::string event_type(const JsonValue& e) { return *e.get("type")->as_string(); }

// ---- messages from JSON ----

std::optional<proto::MessageType> type_named(std::string_view name) {
  std::optional<proto::MessageType> found;
  auto check = [&]<class T>(std::type_identity<T>) {
    if constexpr (ProtoKind<T>)
      if (proto::MessageInfo<T>::tag == name) found = proto::MessageInfo<T>::type;
  };
  [&]<class... Ts>(std::variant<Ts...>*) { (check(std::type_identity<Ts>{}), ...); }(static_cast<proto::Message*>(nullptr));
  return found;
}

proto::Message message_of(const JsonValue& cmd) {
  const std::string name = text_of(cmd, "type");
  auto type = type_named(name);
  if (!type) throw Fail{"unknown message type " + name};
  std::string payload(1, static_cast<char>(*type));
  if (auto* hex = member(cmd, "body_hex")) {
    auto raw = hex->as_string() ? from_hex(*hex->as_string()) : std::nullopt;
    if (!raw) throw Fail{"body_hex must be hex"};
    payload += as_text(*raw);
  } else {
    payload += member(cmd, "body") ? cmd.get("body")->dump() : "{}";
  }
  auto msg = proto::proto_decode_message(payload);
  if (!msg) throw Fail{"bad message: " + msg.error().text()};
  return std::move(*msg);
}

// ---- legs ----

struct Leg {
  yonder::E2eSession session;
  std::optional<yt::RelaySocket> socket;
  Receiver<yt::RelayEvent> inbound;
  std::deque<JsonValue> events;
  std::vector<Bytes> sent;  // every frame handed to the socket, for replays
  std::map<std::string, std::uint64_t> received;  // OUTPUT bytes per pane id
  std::optional<yt::RelayEvent::Closed> closed;
  std::string last_error;
};

class Device {
 public:
  Device() {
    auto id = yonder::DeviceIdentity::generate();
    if (!id) throw Fail{"no identity: " + id.error_text()};
    identity_ = *id;
  }

  JsonValue hello() const {
    return JsonValue(JsonValue::Object{{"device_id", identity_.device_id()},
                                       {"kx_pk", base64url_encode(as_text(identity_.kx_pk))}});
  }

  JsonValue run(const JsonValue& cmd) {
    const std::string name = text_of(cmd, "cmd");
    if (name == "seed") return seed(cmd);
    if (name == "direct") return open_direct(cmd);
    if (name == "relay") return open_relay(cmd);
    if (name == "claim") return claim(cmd);
    if (name == "learn") return learn(cmd);
    if (name == "recv") return recv(cmd);
    if (name == "events") return take_all(cmd);
    if (name == "send") return send_with(cmd, [&](yonder::E2eSession& s) { return yonder::e2e_send_message(s, message_of(cmd)); });
    if (name == "attach") {
      proto::Attach a;
      a.pane_id = text_of(cmd, "pane_id");
      a.from = u64_of(cmd, "from");
      return send_with(cmd, [&](yonder::E2eSession& s) { return yonder::e2e_send_message(s, a); });
    }
    if (name == "ack") return ack(cmd);
    if (name == "input") return input(cmd);
    if (name == "viewport")
      return send_with(cmd, [&](yonder::E2eSession& s) {
        return yonder::e2e_send_viewport(s, text_of(cmd, "pane_id"), static_cast<std::uint16_t>(u64_of(cmd, "cols").value_or(80)),
                                         static_cast<std::uint16_t>(u64_of(cmd, "rows").value_or(24)),
                                         bool_of(cmd, "visible", true));
      });
    if (name == "bye")
      return send_with(cmd, [&](yonder::E2eSession& s) {
        return yonder::e2e_send_message(s, proto::Bye{text_of(cmd, "reason", "bye")});
      });
    if (name == "raw") {
      auto raw = from_hex(text_of(cmd, "hex"));
      if (!raw) throw Fail{"hex must be hex"};
      push(leg(cmd), *raw);
      return JsonValue(ok_reply());
    }
    if (name == "replay" || name == "tamper") return resend(cmd, name == "tamper");
    if (name == "plaintext") return plaintext(cmd);
    if (name == "session") return session_info(cmd);
    if (name == "close") {
      leg(cmd).socket.reset();  // the loop closes once its last sender is gone
      return JsonValue(ok_reply());
    }
    throw Fail{"unknown command " + name};
  }

 private:
  Leg& leg(const JsonValue& cmd) {
    if (legs_.empty()) throw Fail{"no leg"};
    auto n = u64_of(cmd, "leg");
    auto it = n ? legs_.find(*n) : std::prev(legs_.end());
    if (it == legs_.end()) throw Fail{"no such leg"};
    return *it->second;
  }

  JsonValue seed(const JsonValue& cmd) {
    auto secrets = std::make_shared<yr::FileSecretStore>(text_of(cmd, "secrets"));
    auto store = yr::state_open(text_of(cmd, "state"), yr::StateFormat::Json, secrets);
    if (!store) throw Fail{"state: " + store.error_text()};
    std::optional<yonder::DeviceIdentity> host;
    if (auto blob = secrets->get("identity")) {
      host = yonder::identity_from_secret(*blob);
      if (!host) throw Fail{"the host's identity does not decode"};
    } else {
      auto fresh = yonder::DeviceIdentity::generate();
      if (!fresh) throw Fail{fresh.error_text()};
      host = *fresh;
      if (!secrets->put("identity", yonder::identity_to_secret(*host))) throw Fail{"could not store the host's identity"};
    }
    host_sign_pk_ = host->sign_pk;
    host_kx_pk_ = host->kx_pk;
    if (!yonder::random_bytes(pair_secret_)) throw Fail{"no randomness"};
    const std::string pair_id = text_of(cmd, "pair_id", "pair-test-device");
    if (bool_of(cmd, "paired", true)) {
      yr::PairView view;
      view.pair_id = pair_id;
      view.peer_device_id = identity_.device_id();
      view.peer_name = text_of(cmd, "name", "Test Device");
      view.peer_platform = text_of(cmd, "platform", "ios");
      view.peer_sign_pk = identity_.device_id();
      view.peer_kx_pk = base64url_encode(as_text(identity_.kx_pk));
      view.allow_typing = bool_of(cmd, "allow_typing", true);
      view.created_at = store->now();
      view.kind = yr::pair_kind_from_text(text_of(cmd, "kind", "account"));
      if (!yr::state_write_pair_with_secret(*store, view, pair_secret_)) throw Fail{"could not write the pair"};
      // An account row admits only a device the account lists as a controller.
      if (view.kind == yr::PairKind::Account) {
        std::vector<std::string> ids;
        if (auto known = yr::state_get_kv(*store, yr::kKeyControllers))
          if (auto list = JsonValue::parse(*known); list && list->as_array())
            for (const auto& v : *list->as_array())
              if (v.as_string()) ids.push_back(*v.as_string());
        ids.push_back(identity_.device_id());
        yr::state_put_controllers(*store, ids);
      }
    }
    if (bool_of(cmd, "account", true)) {
      yr::Account account;
      account.role = "host";
      account.trust = "trusted";
      account.email = "owner@example.test";
      account.tier = "free";
      if (auto st = yr::state_put_kv(*store, yr::kKeyAccount, yr::account_to_json(account)); !st)
        throw Fail{"could not store the account: " + st.error_text()};
    }
    seeded_ = true;
    return JsonValue(JsonValue::Object{{"ok", true}, {"host_device_id", host->device_id()}, {"pair_id", pair_id}});
  }

  // The guest's half of a share: what the host learns from the relay's
  // confirmation, this device learns from the link and the claim.
  JsonValue claim(const JsonValue& cmd) {
    auto link = yonder::parse_pair_url(text_of(cmd, "link"));
    if (!link) throw Fail{"link: " + link.error_text()};
    auto client = yr::relay_client_new(text_of(cmd, "url"), identity_, text_of(cmd, "name", "Guest"),
                                       text_of(cmd, "platform", "web"), "0.6.0");
    auto claimed = client->relay_pair_claim(link->code);
    if (!claimed) throw Fail{"claim: " + claimed.error().code + ": " + claimed.error().message};
    const yr::DeviceJson& host = claimed->host;
    auto sign_pk = yr::decode_key_text(host.sign_pk.value_or(host.device_id), "host sign_pk");
    auto kx_pk = yr::decode_key_text(host.kx_pk.value_or(""), "host kx_pk");
    if (!sign_pk || !kx_pk) throw Fail{"claim: the relay gave no usable host keys"};
    if (host.device_id != link->host_device_id || *kx_pk != link->key || yonder::device_id_of(*sign_pk) != host.device_id)
      throw Fail{"claim: the relay's host keys are not the link's"};
    keep_host(*sign_pk, *kx_pk);
    return JsonValue(JsonValue::Object{{"ok", true},
                                       {"pair_id", claimed->pair_id},
                                       {"kind", claimed->kind ? JsonValue(*claimed->kind) : JsonValue()},
                                       {"host_device_id", host.device_id}});
  }

  JsonValue learn(const JsonValue& cmd) {
    auto sign_pk = yr::decode_key_text(text_of(cmd, "host_device_id"), "host_device_id");
    auto kx_pk = yr::decode_key_text(text_of(cmd, "host_kx_pk"), "host_kx_pk");
    if (!sign_pk || !kx_pk) throw Fail{"the host's keys do not decode"};
    keep_host(*sign_pk, *kx_pk);
    return JsonValue(ok_reply());
  }

  // The pair secret derived from both ends' keys, as the host derives it.
  void keep_host(const Key32& sign_pk, const Key32& kx_pk) {
    auto secret = yr::derive_pair_secret(identity_.kx_secret, identity_.sign_pk, kx_pk, sign_pk);
    if (!secret) throw Fail{"pair secret: " + secret.error_text()};
    host_sign_pk_ = sign_pk;
    host_kx_pk_ = kx_pk;
    pair_secret_ = *secret;
    seeded_ = true;
  }

  yonder::E2eSession new_session(const JsonValue& cmd) {
    if (!seeded_) throw Fail{"seed first"};
    yonder::E2eOptions o;
    o.role = yonder::E2eRole::Client;
    o.auto_join = true;
    o.resume = true;
    o.join_pin = member(cmd, "pin") ? std::optional(text_of(cmd, "pin")) : std::nullopt;
    auto s = yonder::e2e_session_new(o, identity_, host_sign_pk_, host_kx_pk_, pair_secret_);
    if (!s) throw Fail{"session: " + s.error().text()};
    return std::move(*s);
  }

  JsonValue add_leg(std::unique_ptr<Leg> leg) {
    const std::uint64_t n = next_leg_++;
    Leg& l = *leg;
    legs_[n] = std::move(leg);
    flush(l);
    return JsonValue(JsonValue::Object{{"ok", true}, {"leg", n}});
  }

  // The loop's events go to the leg's channel; the session is fed here.
  static yt::RelayEventHandler forward(Sender<yt::RelayEvent> tx) {
    return [tx = std::move(tx)](yt::RelayEvent e) mutable { return tx.send(std::move(e)); };
  }

  JsonValue open_direct(const JsonValue& cmd) {
    const std::string url = "ws://" + text_of(cmd, "host", "127.0.0.1") + ":" +
                            std::to_string(u64_of(cmd, "port").value_or(0)) + "/";
    auto ws = yt::relay_connect(url, std::nullopt, std::chrono::seconds(10));
    if (!ws) throw Fail{"connect: " + ws.error().io.text};
    auto leg = std::make_unique<Leg>(Leg{new_session(cmd)});
    auto [socket, outbox] = yt::relay_outbox_new();
    auto [tx, rx] = make_channel<yt::RelayEvent>();
    leg->socket = socket;
    leg->inbound = std::move(rx);
    std::thread([ws = std::move(*ws), outbox = std::move(outbox), tx = std::move(tx)]() mutable {
      yt::relay_loop(std::move(ws), std::move(outbox), {}, forward(std::move(tx)));
    }).detach();
    return add_leg(std::move(leg));
  }

  JsonValue open_relay(const JsonValue& cmd) {
    if (!seeded_) throw Fail{"seed first"};
    auto client = yr::relay_client_new(text_of(cmd, "url"), identity_, "Test Device", "ios", "0.6.0");
    auto [tx, rx] = make_channel<yr::RelayMessage>();
    std::thread([client, tx = std::move(tx), host = yonder::device_id_of(host_sign_pk_)]() mutable {
      yr::open_peer_leg([tx](yr::RelayMessage m) mutable { return tx.send(std::move(m)); }, host, client, {});
    }).detach();
    auto leg = std::make_unique<Leg>(Leg{new_session(cmd)});
    // The leg's own receiver: the peer-leg messages unwrapped.
    auto [etx, erx] = make_channel<yt::RelayEvent>();
    auto first = rx.recv_timeout(std::chrono::seconds(15));
    if (!first.ok()) throw Fail{"relay leg: no answer"};
    if (auto* failed = std::get_if<yr::PeerLegFailed>(&*first.value)) throw Fail{"relay leg: " + failed->code + ": " + failed->message};
    auto* opened = std::get_if<yr::PeerLegOpened>(&*first.value);
    if (!opened) throw Fail{"relay leg: unexpected report"};
    leg->socket = opened->socket;
    leg->inbound = std::move(erx);
    std::thread([rx = std::move(rx), etx = std::move(etx)]() mutable {
      for (;;) {
        auto m = rx.recv();
        if (!m.ok()) return;
        if (auto* e = std::get_if<yr::PeerLegEvent>(&*m.value))
          if (!etx.send(std::move(e->event))) return;
      }
    }).detach();
    return add_leg(std::move(leg));
  }

  void push(Leg& l, const Bytes& frame) {
    if (!l.socket || !l.socket->push(yt::RelayOutgoing::binary(as_text(frame)))) throw Fail{"the leg is closed"};
  }

  void flush(Leg& l) {
    for (auto& f : l.session.take_outbound()) {
      push(l, f);
      l.sent.push_back(std::move(f));
    }
  }

  // Feeds what the socket delivered into the session; true when something came.
  bool pump(Leg& l, std::chrono::milliseconds wait) {
    auto got = l.inbound.recv_timeout(wait);
    if (!got.ok()) return false;
    std::visit(Overload{
                   [&](yt::RelayEvent::Frame& f) {
                     if (auto st = yonder::e2e_receive_frame(l.session, as_bytes(f.frame)); !st)
                       l.last_error = std::string(st.error().code_text());
                   },
                   [&](yt::RelayEvent::Closed& c) { l.closed = c; },
                   [](auto&) {},
               },
               got.value->v);
    for (auto& e : l.session.take_events()) {
      // The stream offset an ACK names: where the attach or resync left it,
      // plus what arrived since.
      if (auto* ok = std::get_if<yonder::ev::AttachOk>(&e)) l.received[ok->pane_id] = ok->offset.value_or(0);
      if (auto* rs = std::get_if<yonder::ev::Resync>(&e)) l.received[rs->pane_id] = rs->offset.value_or(0);
      if (auto* out = std::get_if<yonder::ev::Output>(&e)) {
        std::string id = out->pane_id.value_or(
            out->pane < l.session.attached.size() ? l.session.attached[out->pane] : std::to_string(out->pane));
        l.received[id] += out->data.size();
      }
      l.events.push_back(event_json(e));
    }
    flush(l);
    return true;
  }

  JsonValue recv(const JsonValue& cmd) {
    Leg& l = leg(cmd);
    const std::string want = text_of(cmd, "type");
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<std::int64_t>(
                              (member(cmd, "timeout") ? cmd.get("timeout")->as_f64().value_or(10) : 10) * 1000));
    for (;;) {
      for (auto it = l.events.begin(); it != l.events.end(); ++it) {
        if (want.empty() || event_type(*it) == want) {
          JsonValue e = std::move(*it);
          l.events.erase(it);
          return JsonValue(JsonValue::Object{{"ok", true}, {"event", std::move(e)}});
        }
      }
      if (l.closed && l.inbound.try_recv().closed())
        return JsonValue(JsonValue::Object{{"closed", true},
                                           {"code", l.closed->code ? JsonValue(*l.closed->code) : JsonValue()},
                                           {"reason", l.closed->reason}});
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return JsonValue(JsonValue::Object{{"error", "timed out"}});
      pump(l, std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                       std::chrono::milliseconds(100)));
    }
  }

  JsonValue take_all(const JsonValue& cmd) {
    Leg& l = leg(cmd);
    while (pump(l, std::chrono::milliseconds(0))) {
    }
    JsonValue::Array out(std::make_move_iterator(l.events.begin()), std::make_move_iterator(l.events.end()));
    l.events.clear();
    return JsonValue(JsonValue::Object{{"ok", true}, {"events", JsonValue(std::move(out))}});
  }

  template <class Fn>
  JsonValue send_with(const JsonValue& cmd, Fn&& fn) {
    Leg& l = leg(cmd);
    auto st = fn(l.session);
    if (!st) throw Fail{"send: " + st.error().text()};
    flush(l);
    return JsonValue(ok_reply());
  }

  JsonValue ack(const JsonValue& cmd) {
    Leg& l = leg(cmd);
    const std::string pane_id = text_of(cmd, "pane_id");
    proto::Ack a;
    a.pane_id = pane_id;
    a.received = u64_of(cmd, "offset").value_or(l.received[pane_id]);
    if (auto* f = l.session.flow(pane_id)) a.epoch = f->epoch;
    return send_with(cmd, [&](yonder::E2eSession& s) { return yonder::e2e_send_message(s, a); });
  }

  JsonValue input(const JsonValue& cmd) {
    std::string data = text_of(cmd, "text");
    if (auto* hex = member(cmd, "hex")) {
      auto raw = hex->as_string() ? from_hex(*hex->as_string()) : std::nullopt;
      if (!raw) throw Fail{"hex must be hex"};
      data = as_text(*raw);
    }
    const std::string pane_id = text_of(cmd, "pane_id");
    if (bool_of(cmd, "seq", false)) {
      Leg& l = leg(cmd);
      auto seq = yonder::e2e_send_input_seq(l.session, pane_id, data);
      if (!seq) throw Fail{"send: " + seq.error().text()};
      flush(l);
      return JsonValue(JsonValue::Object{{"ok", true}, {"seq", *seq}});
    }
    return send_with(cmd, [&](yonder::E2eSession& s) { return yonder::e2e_send_input(s, pane_id, data); });
  }

  JsonValue resend(const JsonValue& cmd, bool tamper) {
    Leg& l = leg(cmd);
    if (l.sent.empty()) throw Fail{"nothing sent yet"};
    const auto index = u64_of(cmd, "index").value_or(l.sent.size() - 1);
    if (index >= l.sent.size()) throw Fail{"no such frame"};
    Bytes frame = l.sent[index];
    if (tamper) frame.back() ^= 0x01;
    push(l, frame);
    return JsonValue(ok_reply());
  }

  JsonValue plaintext(const JsonValue& cmd) {
    Leg& l = leg(cmd);
    auto payload = proto::proto_encode_message(message_of(cmd));
    if (!payload) throw Fail{payload.error().text()};
    Bytes frame;
    yonder::append_frame_header(frame, 0);
    frame.push_back(yonder::kPlaintextMarker);
    frame.insert(frame.end(), payload->begin(), payload->end());
    push(l, frame);
    return JsonValue(ok_reply());
  }

  JsonValue session_info(const JsonValue& cmd) {
    Leg& l = leg(cmd);
    while (pump(l, std::chrono::milliseconds(0))) {
    }
    JsonValue::Array attached;
    for (const auto& p : l.session.attached) attached.emplace_back(p);
    JsonValue::Object o{{"ok", true},
                        {"state", std::string(yonder::state_name(l.session.state))},
                        {"joined", l.session.joined()},
                        {"attached", JsonValue(std::move(attached))},
                        {"last_error", l.last_error},
                        {"closed", l.closed.has_value()}};
    if (l.session.join_ok) o["join_ok"] = body_of(proto::Message{*l.session.join_ok});
    return JsonValue(std::move(o));
  }

  yonder::DeviceIdentity identity_;
  Key32 host_sign_pk_{};
  Key32 host_kx_pk_{};
  Key32 pair_secret_{};
  bool seeded_ = false;
  std::map<std::uint64_t, std::unique_ptr<Leg>> legs_;
  std::uint64_t next_leg_ = 1;
};

void answer(const JsonValue& v) {
  std::cout << v.dump() << "\n" << std::flush;
}

}  // namespace

int main() {
  std::unique_ptr<Device> device;
  try {
    device = std::make_unique<Device>();
  } catch (const Fail& f) {
    std::cerr << f.text << "\n";
    return 1;
  }
  answer(device->hello());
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
      answer(device->run(*cmd));
    } catch (const Fail& f) {
      answer(JsonValue(JsonValue::Object{{"error", f.text}}));
    }
  }
  return 0;
}
