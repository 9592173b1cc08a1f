// A runtime state on the test's thread with one paired device connected:
// the device is a real client session whose frames go through
// host_feed_frame, and whose inbound frames are read off the connection's
// writer queue. Time moves only when the test says so.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../state/state_fixture.hpp"
#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder/crypto/identity.hpp"
#include "vorn/yonder_runtime/host/pane_data.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime::pane_testing {

using testing::read_file;
using testing::TestDir;

inline Key32 key_from(std::uint8_t start) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

inline session_proto::PaneInfo pane_info(std::string id, std::uint32_t tab = 0) {
  session_proto::PaneInfo p;
  p.pane_id = std::move(id);
  p.tab_index = tab;
  p.title = "shell";
  p.cols = 80;
  p.rows = 24;
  p.cwd = "/home/me";
  return p;
}

// One device: its identity, the client end of its session, and the
// transport queue the host writes to.
struct Device {
  yonder::DeviceIdentity identity;
  std::string device_id;
  std::string name;
  ConnId conn = ConnId::direct(0);
  std::optional<yonder::E2eSession> session;
  std::optional<yonder_transport::RelayOutbox> outbox;  // the host's writes to it
};

struct PaneFixture : ::testing::Test {
  TestDir dir;
  ManualClock clock;
  std::shared_ptr<FileSecretStore> secrets = std::make_shared<FileSecretStore>(dir / "yonder-secrets.json");
  std::unique_ptr<RuntimeState> state;
  yonder::DeviceIdentity host_identity;
  Key32 pair_key = key_from(0x81);
  std::uint64_t next_direct = 1;
  std::uint8_t next_key = 0x01;

  void SetUp() override {
    auto store = state_open(dir / "yonder-state.json", StateFormat::Json, secrets, clock);
    ASSERT_TRUE(store.ok());
    state = std::make_unique<RuntimeState>(std::move(*store));
    state->deps.clock = &clock;
    host_identity = *yonder::DeviceIdentity::from_keys(key_from(0x41), key_from(0x61));
    state->identity = host_identity;
    state->options.device_name = "box";
    state->options.takeover = Takeover::Always;
    state->options.state_path = dir / "yonder-state.json";
    state->options.inbox_path = dir / "inbox";
    state->host_calls = {"daemon.sessions", "queue.add"};
    state->now_mono = clock.monotonic();
    publish({pane_info("p1"), pane_info("p2", 1)});
  }

  MonotonicTime now() const { return state->now_mono; }
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    state->now_mono = clock.monotonic();
  }

  void publish(std::vector<session_proto::PaneInfo> panes) {
    msg::DaemonPaneList m{std::move(panes)};
    handle_daemon_pane_list(*state, m);
  }

  PairKeys keys_for(const Device& d, bool typing) {
    PairKeys k;
    k.view.pair_id = "pair-" + d.name;
    k.view.peer_device_id = d.device_id;
    k.view.peer_name = d.name;
    k.view.peer_platform = "ios";
    k.view.allow_typing = typing;
    k.peer_sign_pk = d.identity.sign_pk;
    k.peer_kx_pk = d.identity.kx_pk;
    k.pair_secret = pair_key;
    return k;
  }

  // A joined device on a direct connection.
  Device connect(std::string name, bool typing = true, std::optional<ShareAccess> share = std::nullopt) {
    Device d;
    d.identity = *yonder::DeviceIdentity::from_keys(key_from(next_key), key_from(next_key + 0x20));
    next_key += 0x02;
    d.device_id = "dev-" + name;
    d.name = std::move(name);
    d.conn = ConnId::direct(next_direct++);
    auto keys = keys_for(d, typing);
    keys.share = share;
    auto host = host_new_session(*state, false, 0, keys);
    EXPECT_TRUE(host.ok());
    auto [writer, outbox] = yonder_transport::relay_outbox_new();
    d.outbox.emplace(std::move(outbox));
    state->host.connections.insert_or_assign(
        d.conn, host_connection_new(std::move(*host), std::move(writer), keys, ConnTransport::Direct, now()));
    yonder::E2eOptions co;
    co.role = yonder::E2eRole::Client;
    co.auto_join = true;
    auto client = yonder::e2e_session_new(co, d.identity, host_identity.sign_pk, host_identity.kx_pk, pair_key);
    EXPECT_TRUE(client.ok());
    d.session = std::move(*client);
    exchange(d);
    EXPECT_TRUE(d.session->joined());
    return d;
  }

  // Frames the host wrote for the device, fed to its session.
  void to_device(Device& d) {
    for (;;) {
      auto item = d.outbox->rx.try_recv();
      if (!item.ok()) return;
      if (item.value->kind != yonder_transport::RelayOutgoing::Kind::Binary) {
        closed_seen = true;
        continue;
      }
      d.outbox->in_flight->fetch_sub(item.value->data.size());
      const auto& data = item.value->data;
      auto r = yonder::e2e_receive_frame(
          *d.session, yonder::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
      EXPECT_TRUE(r.ok()) << r.error().text();
    }
  }
  // Frames the device queued, fed to the host.
  void to_host(Device& d) {
    for (auto& f : d.session->take_outbound()) host_feed_frame(*state, d.conn, f, now());
  }
  void exchange(Device& d) {
    for (int i = 0; i < 8; ++i) {
      to_host(d);
      to_device(d);
      if (d.session->outbound.empty()) break;
    }
  }

  // Device events of one kind, in order, taken out of its queue.
  template <class T>
  std::vector<T> device_events(Device& d) {
    std::vector<T> out;
    auto& q = d.session->events;
    for (auto it = q.begin(); it != q.end();) {
      if (auto* v = std::get_if<T>(&*it)) {
        out.push_back(std::move(*v));
        it = q.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  // Queued daemon events of one kind, taken off the effect list.
  template <class T>
  std::vector<T> daemon_events() {
    std::vector<T> out;
    for (auto it = state->effects.begin(); it != state->effects.end();) {
      auto* e = std::get_if<effect::Event>(&*it);
      if (e && std::holds_alternative<T>(e->event)) {
        out.push_back(std::get<T>(std::move(e->event)));
        it = state->effects.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  std::vector<std::string> logs(LogLevel level) {
    std::vector<std::string> out;
    for (const auto& e : state->effects)
      if (auto* ev = std::get_if<effect::Event>(&e))
        if (auto* l = std::get_if<ev::Log>(&ev->event); l && l->level == level) out.push_back(l->text);
    return out;
  }
  bool logged(std::string_view part) {
    for (auto level : {LogLevel::Error, LogLevel::Warning, LogLevel::Info, LogLevel::Debug})
      for (const auto& l : logs(level))
        if (l.find(part) != std::string::npos) return true;
    return false;
  }

  // Answers the oldest waiting snapshot request for the pane.
  bool answer_snapshot(std::string_view pane, std::string snapshot = "SCREEN") {
    for (auto& [id, w] : state->host_panes.snapshot_waiters) {
      if (w.pane_id != pane) continue;
      msg::SnapshotReply r{std::move(snapshot), id, 80, 24};
      handle_snapshot_reply(*state, r);
      return true;
    }
    return false;
  }

  void output(std::string_view pane, std::string bytes) {
    msg::PaneOutput m{std::string(pane), std::move(bytes)};
    handle_pane_output(*state, m);
  }

  // ATTACH from the device, answered from a snapshot when one is asked for.
  void attach(Device& d, std::string_view pane, std::optional<std::uint64_t> from = std::nullopt) {
    session_proto::Attach a{std::string(pane), from, std::nullopt};
    ASSERT_TRUE(yonder::e2e_send_message(*d.session, a).ok());
    to_host(d);
    answer_snapshot(pane);
    to_device(d);
  }

  bool closed_seen = false;
};

}  // namespace vorn::yonder_runtime::pane_testing
