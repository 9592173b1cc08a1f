// A host RuntimeState with paired devices, and the devices' side: a client
// session whose frames travel through the same writer queues the runtime
// uses, so a test plays both ends on one thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../state/state_fixture.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/yonder/session/session.hpp"
#include "vorn/yonder_runtime/host/connection.hpp"
#include "vorn/yonder_runtime/host/hosting.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"

namespace vorn::yonder_runtime::testing {

namespace yt = yonder_transport;

// One writer queue as a transport thread would drain it.
struct Wire {
  // `socket` is the end handed to the runtime, and `outbox` is the end tests read, as a transport
  // thread would.
  yt::RelaySocket socket;
  yt::RelayOutbox outbox;

  static Wire make() {
    auto [s, o] = yt::relay_outbox_new();
    return Wire{std::move(s), std::move(o)};
  }
  // Polls with try_recv until it fails, returning everything queued so far in order and leaving
  // the queue empty.
  std::vector<yt::RelayOutgoing> drain() {
    std::vector<yt::RelayOutgoing> out;
    for (;;) {
      auto r = outbox.rx.try_recv();
      if (!r.ok()) return out;
      out.push_back(std::move(*r.value));
    }
  }
};

// The device's side. `secret` is shared with the host through the pair record, `events` gathers
// what the session decoded, and `sent` keeps every frame taken so that tests can replay them.
struct Device {
  yonder::DeviceIdentity identity;
  Key32 secret{};
  std::string pair_id;
  std::optional<yonder::E2eSession> session;
  std::vector<yonder::E2eEvent> events;
  std::vector<Bytes> sent;

  // Starts a new client session (its HELLO queued).
  void connect(const yonder::DeviceIdentity& host) {
    // A client session with auto_join and resume, pinned to the host's signing and key-exchange
    // keys.
    yonder::E2eOptions o;
    o.role = yonder::E2eRole::Client;
    o.auto_join = true;
    o.resume = true;
    auto s = yonder::e2e_session_new(o, identity, host.sign_pk, host.kx_pk, secret);
    ASSERT_TRUE(s.ok());
    session = std::move(*s);
    // Old events are dropped so that a reconnect starts with an empty event list.
    events.clear();
  }
  // The session's queued frames, kept for replays.
  std::vector<Bytes> take_frames() {
    auto frames = session->take_outbound();
    sent.insert(sent.end(), frames.begin(), frames.end());
    return frames;
  }
  // Everything the host queued on `wire`: frames into the session; the
  // other items (close orders, text) are returned.
  std::vector<yt::RelayOutgoing> receive(Wire& wire) {
    std::vector<yt::RelayOutgoing> rest;
    // Non-binary items go back to the caller. Binary ones go into the session, whose result is
    // discarded, so a rejected frame shows up only as a missing event.
    for (auto& item : wire.drain()) {
      if (item.kind != yt::RelayOutgoing::Kind::Binary) {
        rest.push_back(std::move(item));
        continue;
      }
      (void)yonder::e2e_receive_frame(*session, yonder::bytes_of(item.data));
      for (auto& e : session->take_events()) events.push_back(std::move(e));
    }
    return rest;
  }
  // Returns the first gathered event of type T, or nullptr if there is none.
  template <class T>
  const T* event() const {
    for (const auto& e : events)
      if (auto* v = std::get_if<T>(&e)) return v;
    return nullptr;
  }
};

// The host state is opened from a JSON file in a temporary directory with a file secret store and
// a manual clock. Its sink appends every `RuntimeEvent` to `events`, which `logs` reads.
struct HostFixture : ::testing::Test {
  TestDir dir;
  ManualClock clock;
  std::shared_ptr<FileSecretStore> secrets = std::make_shared<FileSecretStore>(dir / "yonder-secrets.json");
  std::unique_ptr<RuntimeState> state;
  std::vector<RuntimeEvent> events;
  MonotonicTime now{};
  std::vector<std::string> controllers;

  void SetUp() override {
    auto store = state_open(dir / "yonder-state.json", StateFormat::Json, secrets, clock);
    ASSERT_TRUE(store.ok());
    state = std::make_unique<RuntimeState>(std::move(*store));
    auto id = yonder::DeviceIdentity::generate();
    ASSERT_TRUE(id.ok());
    state->identity = *id;
    state->device_id = id->device_id();
    state->deps.clock = &clock;
    state->sink = [this](RuntimeEvent e) { events.push_back(std::move(e)); };
    state->options.device_name = "host-one";
    // Hosting starts on, with takeover Always, two published panes s1 and s2, and a stored account
    // with role "host" and trust "trusted".
    state->options.takeover = Takeover::Always;
    state->hosting = true;
    state->published_panes = {pane("s1"), pane("s2")};
    Account account;
    account.role = "host";
    account.trust = "trusted";
    ASSERT_TRUE(state_put_kv(state->store, kKeyAccount, account_to_json(account)).ok());
  }

  static session_proto::PaneInfo pane(std::string id) {
    session_proto::PaneInfo p;
    p.pane_id = std::move(id);
    p.title = "sh";
    p.cols = 80;
    p.rows = 24;
    return p;
  }

  // Each paired device gets a fresh identity and a random secret written with its pair record.
  // `typing` becomes `allow_typing`. The device is added to `controllers` and the whole list is
  // rewritten, so earlier paired devices stay in it.
  Device pair_device(std::string pair_id, std::string name, bool typing = true) {
    Device d;
    auto id = yonder::DeviceIdentity::generate();
    EXPECT_TRUE(id.ok());
    d.identity = *id;
    EXPECT_TRUE(yonder::random_bytes(d.secret).ok());
    d.pair_id = pair_id;
    PairView v;
    v.pair_id = std::move(pair_id);
    v.peer_device_id = id->device_id();
    v.peer_name = std::move(name);
    v.peer_platform = "ios";
    v.peer_sign_pk = id->device_id();
    // The key-exchange key is stored base64url-encoded from its raw bytes.
    v.peer_kx_pk = base64url_encode(std::string(id->kx_pk.begin(), id->kx_pk.end()));
    v.allow_typing = typing;
    v.kind = PairKind::Account;
    EXPECT_TRUE(state_write_pair_with_secret(state->store, v, d.secret));
    controllers.push_back(id->device_id());
    state_put_controllers(state->store, controllers);
    return d;
  }

  // Settles effects into `events`, then gives the log texts seen so far.
  std::vector<std::string> logs() {
    // Effects are settled first, so log events still queued are included.
    settle_pending(*state);
    std::vector<std::string> out;
    for (const auto& e : events)
      if (auto* l = std::get_if<ev::Log>(&e)) out.push_back(l->text);
    return out;
  }
  bool logged(std::string_view needle) {
    for (const auto& l : logs())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  // A direct socket from the listener's report through the first frames, as
  // far as the handshake and the JOIN get.
  void open_direct(std::uint64_t number, Wire& wire, Device& d) {
    // The host is told of direct socket `number` before the device connects, so the device's first
    // frames have a socket to arrive on.
    yt::DirectOpened opened{number, "127.0.0.1:5000", wire.socket};
    handle_direct_opened(*state, opened);
    d.connect(state->identity);
    exchange_direct(number, wire, d);
  }
  // Frames both ways until neither side has more.
  void exchange_direct(std::uint64_t number, Wire& wire, Device& d) {
    // At most 8 rounds. The loop stops once the device had nothing to send and its session has
    // nothing more queued after reading the host's replies.
    for (int i = 0; i < 8; ++i) {
      auto frames = d.take_frames();
      for (auto& f : frames) {
        // Each frame is wrapped as an event of socket `number`, with 0 as the frame's stream.
        yt::DirectEvent e{number, yt::RelayEvent{yt::RelayEvent::Frame{0, std::string(f.begin(), f.end())}}};
        handle_direct_event(*state, e);
      }
      d.receive(wire);
      if (frames.empty() && d.session->outbound.empty()) return;
    }
  }
  void feed_relay(std::uint32_t stream, Device& d, Wire& inbox) {
    for (int i = 0; i < 8; ++i) {
      auto frames = d.take_frames();
      for (auto& f : frames) {
        std::string bytes(f.begin(), f.end());
        // Bytes 2 to 5 are overwritten with the stream id, big-endian. For example, stream 258
        // gives 0, 0, 1, 2. Each frame must be at least 6 bytes long.
        bytes[2] = static_cast<char>(stream >> 24);
        bytes[3] = static_cast<char>(stream >> 16);
        bytes[4] = static_cast<char>(stream >> 8);
        bytes[5] = static_cast<char>(stream);
        yt::RelayEvent e{yt::RelayEvent::Frame{stream, bytes}};
        host_handle_inbox_event(*state, e);
      }
      d.receive(inbox);
      if (frames.empty() && d.session->outbound.empty()) return;
    }
  }
  void attach_relay(std::uint32_t stream, const Device& d) {
    JsonValue::Object device{{"device_id", d.identity.device_id()}};
    // A "client.attached" control message naming the stream and the device id.
    yt::RelayEvent e{yt::RelayEvent::Control{JsonValue(
        JsonValue::Object{{"t", "client.attached"}, {"stream_id", stream}, {"device", JsonValue(std::move(device))}})}};
    host_handle_inbox_event(*state, e);
  }
};

}  // namespace vorn::yonder_runtime::testing
