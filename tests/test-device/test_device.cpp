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
//   share       {"state", "secrets", "code", "pane_id", "pair_id"?}: a share of
//               that pane without a PIN, for an hour, whose guest is this
//               device's pair (seeded with "kind": "guest"; stopped host).
//   role        {"state", "secrets", "role"}: the account's role of this device
//               as the host last heard it (yonder.peer_roles; stopped host).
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
//   sent        {"leg"?, "index"?}: a frame sent before, as {"hex"} (index
//               counts from 0; default: the first, the HELLO).
//   plaintext   {"leg"?, "type", "body"}: the message unsealed, as a
//               plaintext frame (after the handshake the host must refuse it).
//   session     {"leg"?}: {"state", "joined", "attached", "join_ok"?}.
//   drain       {"leg"?, "pane_id", "until", "start"?, "timeout"?,
//               "eager"?}: takes OUTPUT of the pane and acknowledges it,
//               here rather than through the script, as a device does (once
//               more than 65535 bytes are unacknowledged or 500 ms passed
//               since the last ACK; "eager": after every read), until the
//               text "until" arrives (in OUTPUT or a snapshot); the clock
//               starts at "start" when given. Answers {"seconds", "bytes"
//               (OUTPUT from the start), "resyncs"}; other events stay for
//               recv.
//   close       {"leg"?}: closes the WebSocket.
//   seal        {"message": {...}, "wrong_key"?: bool}: the message in the
//               sealed carrier of approval messages, under the pair secret
//               (or a made-up one). Answers {"payload"}.
//   open_sealed {"payload"}: opens a carrier sealed for this device; answers
//               {"message": the JSON inside, "title", "pane_id", "host_name"}.
//   pause, resume {"leg"?}: a direct leg stops (starts again) reading its
//               socket, as a device that takes nothing.
//   tunnel_open {"leg"?, "tunnel_id", "port"}: TUNNEL_OPEN (its TUNNEL_OPENED
//               comes as an event). Tunnel data is kept per tunnel, not as
//               events. tunnel_send {"leg"?, "tunnel_id", "size", "seed"?}:
//               `size` bytes of the pattern in 32 KiB messages.
//               tunnel_read {"leg"?, "tunnel_id", "size", "seed"?,
//               "timeout"?}: waits for `size` bytes in all (default 30 s):
//               {"received", "equal"} (equal: the bytes are the pattern).
//               The pattern: SHA-256 of (seed, block number), each an 8-byte
//               little-endian number, block after block.
//               tunnel_close {"leg"?, "tunnel_id"}.
//   quit
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "vorn/base/base64.hpp"
#include "vorn/base/channel.hpp"
#include "vorn/base/hex.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/overload.hpp"
#include "vorn/session_proto/codec.hpp"
#include "vorn/yonder/session/frame.hpp"
#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder/session/session.hpp"
#include "vorn/yonder/crypto/crypto.hpp"
#include "vorn/yonder/crypto/identity.hpp"
#include "vorn/yonder/notification.hpp"
#include "vorn/yonder/pair_link.hpp"
#include "vorn/yonder_runtime/relay/client.hpp"
#include "vorn/yonder_runtime/relay/inbox.hpp"
#include "vorn/yonder_runtime/approval/relayed_approval.hpp"
#include "vorn/yonder_runtime/state/db.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"
#include "../script/script.hpp"
#include "vorn/yonder_transport/relay/connection.hpp"

namespace {

using namespace vorn;
namespace yt = vorn::yonder_transport;
namespace yr = vorn::yonder_runtime;
using yonder::Bytes;
using yonder::ByteView;
using yonder::Key32;

using test_script::bool_of;
using test_script::Fail;
using test_script::member;
using test_script::text_of;
using test_script::u64_of;

JsonValue::Object ok_reply() { return {{"ok", true}}; }

std::string as_text(ByteView b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- events as JSON ----

template <class T>
concept ProtoKind = requires { session_proto::MessageInfo<T>::tag; };

JsonValue body_of(const session_proto::Message& msg) {
  auto payload = session_proto::proto_encode_message(msg);
  if (!payload) return JsonValue(payload.error().text());
  std::string_view body = std::string_view(*payload).substr(1);
  auto parsed = JsonValue::parse(body);
  if (parsed) return *parsed;
  return JsonValue(JsonValue::Object{{"hex", to_hex(as_bytes(body))}});
}

JsonValue::Object tagged(std::string_view type) { return {{"type", JsonValue(type)}}; }

JsonValue event_json(const yonder::E2eEvent& event) {
  return std::visit(Overload{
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
                          o["permission"] = e.permission == session_proto::Permission::Type ? "type" : "view";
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
                            auto o = tagged(session_proto::MessageInfo<T>::tag);
                            o["body"] = body_of(session_proto::Message{e});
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

std::optional<session_proto::MessageType> type_named(std::string_view name) {
  std::optional<session_proto::MessageType> found;
  auto check = [&]<class T>(std::type_identity<T>) {
    if constexpr (ProtoKind<T>)
      if (session_proto::MessageInfo<T>::tag == name) found = session_proto::MessageInfo<T>::type;
  };
  [&]<class... Ts>(std::variant<Ts...>*) {
    (check(std::type_identity<Ts>{}), ...);
  }(static_cast<session_proto::Message*>(nullptr));
  return found;
}

session_proto::Message message_of(const JsonValue& cmd) {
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
  auto msg = session_proto::proto_decode_message(payload);
  if (!msg) throw Fail{"bad message: " + msg.error().text()};
  return std::move(*msg);
}

// ---- legs ----

// Holds a leg's reader while paused, so that the socket is not read.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool paused = false;
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return !paused; });
  }
  void set(bool p) {
    {
      std::lock_guard lock(m);
      paused = p;
    }
    cv.notify_all();
  }
};

// The bytes a tunnel test sends and expects: block n is SHA-256(seed, n).
std::string tunnel_pattern(std::uint64_t seed, std::uint64_t from, std::size_t size) {
  std::string out;
  out.reserve(size);
  std::uint64_t block = from / 32;
  std::size_t skip = from % 32;
  while (out.size() < size) {
    unsigned char in[16];
    for (int i = 0; i < 8; ++i) {
      in[i] = static_cast<unsigned char>(seed >> (8 * i));
      in[8 + i] = static_cast<unsigned char>(block >> (8 * i));
    }
    auto h = yonder::sha256(ByteView(in, sizeof in));
    out.append(reinterpret_cast<const char*>(h.data()) + skip, std::min<std::size_t>(32 - skip, size - out.size()));
    skip = 0;
    ++block;
  }
  return out;
}

struct Leg {
  yonder::E2eSession session;
  std::optional<yt::RelaySocket> socket;
  Receiver<yt::RelayEvent> inbound;
  std::deque<JsonValue> events;
  std::vector<Bytes> sent;  // every frame handed to the socket, for replays
  std::map<std::string, std::uint64_t> received;  // OUTPUT bytes per pane id
  std::optional<yt::RelayEvent::Closed> closed;
  std::string last_error;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::map<std::uint32_t, std::string> tunnel_in;  // tunnel data by tunnel id
  std::map<std::uint32_t, std::uint64_t> tunnel_sent;
};

class Device {
 public:
  Device() {
    auto id = yonder::DeviceIdentity::generate();
    if (!id) throw Fail{"no identity: " + id.error_text()};
    identity_ = *id;
  }

  JsonValue hello() const {
    return JsonValue(
        JsonValue::Object{{"device_id", identity_.device_id()}, {"kx_pk", base64url_encode(as_text(identity_.kx_pk))}});
  }

  JsonValue run(const JsonValue& cmd) {
    const std::string name = text_of(cmd, "cmd");
    if (name == "seed") return seed(cmd);
    if (name == "share") return share(cmd);
    if (name == "role") return role(cmd);
    if (name == "direct") return open_direct(cmd);
    if (name == "relay") return open_relay(cmd);
    if (name == "claim") return claim(cmd);
    if (name == "learn") return learn(cmd);
    if (name == "recv") return recv(cmd);
    if (name == "events") return take_all(cmd);
    if (name == "send")
      return send_with(cmd, [&](yonder::E2eSession& s) { return yonder::e2e_send_message(s, message_of(cmd)); });
    if (name == "attach") {
      session_proto::Attach a;
      a.pane_id = text_of(cmd, "pane_id");
      a.from = u64_of(cmd, "from");
      return send_with(cmd, [&](yonder::E2eSession& s) { return yonder::e2e_send_message(s, a); });
    }
    if (name == "ack") return ack(cmd);
    if (name == "input") return input(cmd);
    if (name == "viewport")
      return send_with(cmd, [&](yonder::E2eSession& s) {
        return yonder::e2e_send_viewport(
            s, text_of(cmd, "pane_id"), static_cast<std::uint16_t>(u64_of(cmd, "cols").value_or(80)),
            static_cast<std::uint16_t>(u64_of(cmd, "rows").value_or(24)), bool_of(cmd, "visible", true));
      });
    if (name == "bye")
      return send_with(cmd, [&](yonder::E2eSession& s) {
        return yonder::e2e_send_message(s, session_proto::Bye{text_of(cmd, "reason", "bye")});
      });
    if (name == "raw") {
      auto raw = from_hex(text_of(cmd, "hex"));
      if (!raw) throw Fail{"hex must be hex"};
      push(leg(cmd), *raw);
      return JsonValue(ok_reply());
    }
    if (name == "replay" || name == "tamper") return resend(cmd, name == "tamper");
    if (name == "sent") {
      Leg& l = leg(cmd);
      const auto index = u64_of(cmd, "index").value_or(0);
      if (index >= l.sent.size()) throw Fail{"no such frame"};
      return JsonValue(JsonValue::Object{{"ok", true}, {"hex", to_hex(l.sent[index])}});
    }
    if (name == "plaintext") return plaintext(cmd);
    if (name == "session") return session_info(cmd);
    if (name == "seal") return seal(cmd);
    if (name == "open_sealed") return open_sealed(cmd);
    if (name == "drain") return drain(cmd);
    if (name == "close") {
      leg(cmd).socket.reset();  // the loop closes once its last sender is gone
      return JsonValue(ok_reply());
    }
    if (name == "pause" || name == "resume") {
      leg(cmd).gate->set(name == "pause");
      return JsonValue(ok_reply());
    }
    if (name == "tunnel_open") return tunnel_open(cmd);
    if (name == "tunnel_send") return tunnel_send(cmd);
    if (name == "tunnel_read") return tunnel_read(cmd);
    if (name == "tunnel_close")
      return send_with(cmd, [&](yonder::E2eSession& s) { return yonder::e2e_send_tunnel_close(s, tunnel_of(cmd)); });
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
      if (!secrets->put("identity", yonder::identity_to_secret(*host)))
        throw Fail{"could not store the host's identity"};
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

  JsonValue share(const JsonValue& cmd) {
    auto secrets = std::make_shared<yr::FileSecretStore>(text_of(cmd, "secrets"));
    auto store = yr::state_open(text_of(cmd, "state"), yr::StateFormat::Json, secrets);
    if (!store) throw Fail{"state: " + store.error_text()};
    yr::Share s;
    s.code = text_of(cmd, "code");
    s.pane_id = text_of(cmd, "pane_id");
    s.created_at = store->now();
    s.expires_at = s.created_at + 3600;
    s.pair_ids.push_back(text_of(cmd, "pair_id", "pair-test-device"));
    s.pinned = false;
    auto shares = yr::state_get_shares(*store);
    shares.push_back(std::move(s));
    if (auto saved = yr::state_put_shares(*store, shares); !saved.ok())
      return JsonValue(JsonValue::Object{{"error", saved.error_text()}});
    return JsonValue(ok_reply());
  }

  JsonValue role(const JsonValue& cmd) {
    auto secrets = std::make_shared<yr::FileSecretStore>(text_of(cmd, "secrets"));
    auto store = yr::state_open(text_of(cmd, "state"), yr::StateFormat::Json, secrets);
    if (!store) throw Fail{"state: " + store.error_text()};
    yr::PeerRoles roles;
    if (auto known = yr::state_get_kv(*store, yr::kKeyPeerRoles))
      if (auto map = JsonValue::parse(*known); map && map->is_object())
        for (const auto& [id, r] : *map->as_object())
          if (r.as_string()) roles.insert_or_assign(id, *r.as_string());
    roles.insert_or_assign(identity_.device_id(), text_of(cmd, "role", "device"));
    yr::state_put_peer_roles(*store, roles);
    return JsonValue(ok_reply());
  }

  JsonValue seal(const JsonValue& cmd) {
    if (!seeded_) throw Fail{"seed first"};
    const JsonValue* message = member(cmd, "message");
    if (!message) throw Fail{"message is required"};
    Key32 key = pair_secret_;
    if (bool_of(cmd, "wrong_key", false) && !yonder::random_bytes(key)) throw Fail{"no randomness"};
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto sealed = yr::seal_approval_message(key, *message, "Test Device", now);
    if (!sealed) throw Fail{"seal: " + sealed.error().text()};
    return JsonValue(JsonValue::Object{{"ok", true}, {"payload", sealed.value()}});
  }

  JsonValue open_sealed(const JsonValue& cmd) {
    if (!seeded_) throw Fail{"seed first"};
    auto opened = yonder::open_notification(pair_secret_, text_of(cmd, "payload"));
    if (!opened) throw Fail{"open: " + opened.error().text()};
    auto inner = JsonValue::parse(opened.value().body);
    return JsonValue(JsonValue::Object{{"ok", true},
                                       {"message", inner ? *inner : JsonValue(opened.value().body)},
                                       {"title", opened.value().title},
                                       {"pane_id", opened.value().pane_id},
                                       {"host_name", opened.value().host_name}});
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
    if (host.device_id != link->host_device_id || *kx_pk != link->key ||
        yonder::device_id_of(*sign_pk) != host.device_id)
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
  static yt::RelayEventHandler gated(yt::RelayEventHandler next, std::shared_ptr<Gate> gate) {
    return [next = std::move(next), gate = std::move(gate)](yt::RelayEvent e) mutable {
      gate->wait();
      return next(std::move(e));
    };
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
    std::thread([ws = std::move(*ws), outbox = std::move(outbox), tx = std::move(tx), gate = leg->gate]() mutable {
      yt::relay_loop(std::move(ws), std::move(outbox), {}, gated(forward(std::move(tx)), std::move(gate)));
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
    if (auto* failed = std::get_if<yr::PeerLegFailed>(&*first.value))
      throw Fail{"relay leg: " + failed->code + ": " + failed->message};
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
        std::string id = out->pane_id.value_or(out->pane < l.session.attached.size() ? l.session.attached[out->pane]
                                                                                     : std::to_string(out->pane));
        l.received[id] += out->data.size();
      }
      if (auto* td = std::get_if<yonder::ev::TunnelData>(&e)) {
        l.tunnel_in[td->tunnel_id] += td->data;
        continue;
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
    session_proto::Ack a;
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
    auto payload = session_proto::proto_encode_message(message_of(cmd));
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
    if (l.session.join_ok) o["join_ok"] = body_of(session_proto::Message{*l.session.join_ok});
    return JsonValue(std::move(o));
  }

  std::uint32_t tunnel_of(const JsonValue& cmd) {
    auto id = u64_of(cmd, "tunnel_id");
    if (!id || *id > 0xFFFFFFFFu) throw Fail{"tunnel_id must be a 32-bit number"};
    return static_cast<std::uint32_t>(*id);
  }

  JsonValue tunnel_open(const JsonValue& cmd) {
    const std::uint32_t id = tunnel_of(cmd);
    const auto port = u64_of(cmd, "port").value_or(0);
    if (port > 65535) throw Fail{"port must be a 16-bit number"};
    return send_with(cmd, [&](yonder::E2eSession& s) {
      return yonder::e2e_send_tunnel_open(s, id, static_cast<std::uint16_t>(port));
    });
  }

  // Sends in 32 KiB messages and takes what arrives in between, so that an
  // echo never waits on a full socket of ours.
  JsonValue tunnel_send(const JsonValue& cmd) {
    Leg& l = leg(cmd);
    const std::uint32_t id = tunnel_of(cmd);
    const std::uint64_t seed = u64_of(cmd, "seed").value_or(0);
    const std::uint64_t size = u64_of(cmd, "size").value_or(0);
    constexpr std::size_t kChunk = 32768;
    std::uint64_t& sent = l.tunnel_sent[id];
    const std::uint64_t end = sent + size;
    while (sent < end) {
      const std::string chunk = tunnel_pattern(seed, sent,
                                               static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, end - sent)));
      if (auto st = yonder::e2e_send_tunnel_data(l.session, id, chunk); !st) throw Fail{"send: " + st.error().text()};
      flush(l);
      sent += chunk.size();
      while (pump(l, std::chrono::milliseconds(0))) {
      }
    }
    return JsonValue(JsonValue::Object{{"ok", true}, {"sent", sent}});
  }

  JsonValue tunnel_read(const JsonValue& cmd) {
    Leg& l = leg(cmd);
    const std::uint32_t id = tunnel_of(cmd);
    const std::uint64_t size = u64_of(cmd, "size").value_or(0);
    const double timeout = member(cmd, "timeout") ? cmd.get("timeout")->as_f64().value_or(30) : 30;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<std::int64_t>(timeout * 1000));
    std::string& got = l.tunnel_in[id];
    while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
      if (l.closed && l.inbound.try_recv().closed()) break;
      pump(l, std::chrono::milliseconds(50));
    }
    const bool equal = got == tunnel_pattern(u64_of(cmd, "seed").value_or(0), 0, got.size());
    return JsonValue(JsonValue::Object{{"ok", true}, {"received", got.size()}, {"equal", equal}});
  }

  // Looks for the markers across chunk edges without keeping the stream.
  struct MarkerScan {
    std::string marker;
    std::string tail;
    bool seen(std::string_view chunk) {
      if (marker.empty()) return true;
      std::string joined = tail;
      joined += chunk;
      if (joined.find(marker) != std::string::npos) return true;
      tail = joined.substr(joined.size() > marker.size() ? joined.size() - marker.size() : 0);
      return false;
    }
  };

  JsonValue drain(const JsonValue& cmd) {
    Leg& l = leg(cmd);
    const std::string pane_id = text_of(cmd, "pane_id");
    MarkerScan start{text_of(cmd, "start")}, until{text_of(cmd, "until")};
    if (until.marker.empty()) throw Fail{"until must name a text"};
    bool started = start.marker.empty();
    auto t0 = std::chrono::steady_clock::now();
    const auto deadline = t0 + std::chrono::milliseconds(static_cast<std::int64_t>(
                                   (member(cmd, "timeout") ? cmd.get("timeout")->as_f64().value_or(60) : 60) * 1000));
    std::uint64_t bytes = 0, resyncs = 0;
    const bool eager = bool_of(cmd, "eager", false);
    std::uint64_t acked = l.received[pane_id];
    auto acked_at = std::chrono::steady_clock::now();
    auto see = [&](std::string_view text) {
      if (!started && start.seen(text)) {
        started = true;
        t0 = std::chrono::steady_clock::now();
        return false;
      }
      return started && until.seen(text);
    };
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) throw Fail{"timed out (" + std::to_string(bytes) + " bytes)"};
      auto got = l.inbound.recv_timeout(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                                                 std::chrono::milliseconds(100)));
      bool done = false, progress = false;
      // Due by count, or by time (the device's once-a-second tick sends what
      // the time alone makes due).
      auto ack_due = [&] {
        const std::uint64_t received = l.received[pane_id];
        if (received == acked) return false;
        if (eager || received < acked || received - acked > 65535) return true;
        return std::chrono::steady_clock::now() - acked_at >= std::chrono::milliseconds(500);
      };
      auto send_ack = [&] {
        session_proto::Ack a;
        a.pane_id = pane_id;
        a.received = acked = l.received[pane_id];
        acked_at = std::chrono::steady_clock::now();
        if (auto* fl = l.session.flow(pane_id)) a.epoch = fl->epoch;
        if (auto st = yonder::e2e_send_message(l.session, a); !st) throw Fail{"send: " + st.error().text()};
      };
      if (!got.ok()) {
        if (got.closed()) throw Fail{"the leg closed"};
        if (ack_due()) {
          send_ack();
          flush(l);
        }
        continue;
      }
      if (auto* f = std::get_if<yt::RelayEvent::Frame>(&got.value->v)) {
        if (auto st = yonder::e2e_receive_frame(l.session, as_bytes(f->frame)); !st)
          l.last_error = std::string(st.error().code_text());
      } else if (auto* c = std::get_if<yt::RelayEvent::Closed>(&got.value->v)) {
        l.closed = *c;
        throw Fail{"the leg closed: " + c->reason};
      }
      for (auto& e : l.session.take_events()) {
        if (auto* out = std::get_if<yonder::ev::Output>(&e); out && out->pane_id.value_or(pane_id) == pane_id) {
          l.received[pane_id] += out->data.size();
          if (started) bytes += out->data.size();
          done = see(out->data) || done;
          progress = true;
        } else if (auto* rs = std::get_if<yonder::ev::Resync>(&e); rs && rs->pane_id == pane_id) {
          l.received[pane_id] = rs->offset.value_or(0);
          ++resyncs;
          done = see(rs->snapshot) || done;
          progress = true;
        } else if (auto* ok = std::get_if<yonder::ev::AttachOk>(&e); ok && ok->pane_id == pane_id) {
          l.received[pane_id] = ok->offset.value_or(0);
          done = see(ok->snapshot) || done;
          progress = true;
        } else {
          l.events.push_back(event_json(e));
        }
      }
      if (progress && ack_due()) send_ack();
      flush(l);
      if (done) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return JsonValue(JsonValue::Object{{"ok", true}, {"seconds", seconds}, {"bytes", bytes}, {"resyncs", resyncs}});
  }

  yonder::DeviceIdentity identity_;
  Key32 host_sign_pk_{};
  Key32 host_kx_pk_{};
  Key32 pair_secret_{};
  bool seeded_ = false;
  std::map<std::uint64_t, std::unique_ptr<Leg>> legs_;
  std::uint64_t next_leg_ = 1;
};

}  // namespace

int main() {
  std::unique_ptr<Device> device;
  try {
    device = std::make_unique<Device>();
  } catch (const Fail& f) {
    std::cerr << f.text << "\n";
    return 1;
  }
  test_script::answer(device->hello());
  test_script::serve_lines([&](const JsonValue& cmd) { return device->run(cmd); });
  return 0;
}
