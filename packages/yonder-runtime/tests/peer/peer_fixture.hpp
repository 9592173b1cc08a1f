// Shared by the driver tests: keys of a paired device and host, a leg whose
// far end is a host-role engine, and readers of what a driver queued.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder_runtime/peer/peer_driver.hpp"

namespace vorn::yonder_runtime::testing {

namespace yt = yonder_transport;
using yonder::E2eSession;

// Fills a key with consecutive bytes: fill(0x01) gives 0x01..0x20 and fill(0x21) gives 0x21..0x40,
// so the starts used below give five keys with no byte ranges in common.
inline Key32 fill(std::uint8_t start) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

struct Keys {
  // Dereferenced without a check, so the fixture relies on from_keys accepting these fixed keys.
  yonder::DeviceIdentity device = *yonder::DeviceIdentity::from_keys(fill(0x01), fill(0x21));
  yonder::DeviceIdentity host = *yonder::DeviceIdentity::from_keys(fill(0x41), fill(0x61));
  Key32 pair = fill(0x81);

  // The pair p1 as this device holds it: the host's public keys plus the shared secret.
  PairKeys pair_keys() const {
    PairKeys k;
    k.view.pair_id = "p1";
    k.peer_sign_pk = host.sign_pk;
    k.peer_kx_pk = host.kx_pk;
    k.pair_secret = pair;
    return k;
  }
};

// A host-role engine that offers a single pane, s1, with type permission and shared sizing, and
// limits unacked output to the host limit.
inline yonder::E2eOptions host_options() {
  yonder::E2eOptions o;
  o.role = yonder::E2eRole::Host;
  o.host_name = "box";
  o.permission = session_proto::Permission::Type;
  o.sizing = session_proto::Sizing::Shared;
  o.open_panes = true;
  o.unacked_limit = yonder::kHostUnackedLimit;
  session_proto::PaneInfo pane;
  pane.pane_id = "s1";
  o.panes = {pane};
  return o;
}

inline session_proto::DirectInfo loopback_direct() {
  session_proto::DirectInfo info;
  info.port = 7000;
  info.addrs = {"127.0.0.1"};
  info.candidates = {session_proto::Candidate{
      session_proto::CandidateKind::Mapped, session_proto::CandidateProto::Tcp, "203.0.113.7:7000", {}}};
  return info;
}

inline std::string text_of(const yonder::Bytes& b) { return std::string(b.begin(), b.end()); }

// The far end of one leg: a host-role engine and the queue the driver writes to.
struct FakeHost {
  E2eSession session;
  // The driver's write end of the queue; outbox is the read end that receive() drains.
  RelaySocket socket;
  yt::RelayOutbox outbox;
  LegKey key;
  // Set once a Close has come through the queue.
  bool closed = false;
  std::vector<yonder::E2eEvent> events;

  static FakeHost make(const Keys& k, LegKey key, yonder::E2eOptions options = host_options()) {
    auto [socket, outbox] = yt::relay_outbox_new();
    // The engine is built from the host identity, the device's public keys and the pair secret, so
    // it accepts only this device.
    auto s = yonder::e2e_session_new(options, k.host, k.device.sign_pk, k.device.kx_pk, k.pair);
    EXPECT_TRUE(s.ok());
    return FakeHost{std::move(s).value(), std::move(socket), std::move(outbox), key};
  }

  // Takes what the driver queued; false when nothing was there.
  bool receive() {
    // Close items only set closed. Every other item is parsed as a frame, and the events it yields
    // are appended to events.
    bool any = false;
    for (;;) {
      auto item = outbox.rx.try_recv();
      if (!item.ok()) return any;
      any = true;
      if (item.value->kind == yt::RelayOutgoing::Kind::Close) {
        closed = true;
        continue;
      }
      const std::string& f = item.value->data;
      auto st = yonder::e2e_receive_frame(session, yonder::bytes_of(f));
      EXPECT_TRUE(st.ok()) << st.error().text();
      for (auto& e : session.take_events()) events.push_back(std::move(e));
    }
  }

  std::vector<std::string> byes() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (auto* b = std::get_if<yonder::ev::Bye>(&e)) out.push_back(b->reason);
    return out;
  }
  template <class T>
  std::vector<T> seen() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
};

// Moves frames both ways until both ends are quiet.
inline void pump(PeerDriver& d, FakeHost& h) {
  for (;;) {
    bool moved = h.receive();
    for (const auto& frame : h.session.take_outbound()) {
      moved = true;
      // Host frames go straight to the driver through peer_handle_relay_message, with no driver
      // table involved.
      peer_handle_relay_message(d, h.key, RelayEvent{RelayEvent::Frame{0, text_of(frame)}});
    }
    if (!moved) return;
  }
}

// A probe that joined on its own, as the probe thread hands it over.
struct JoinedProbe {
  FakeHost host;
  DirectProbeConnected connected;
};
// Runs the whole handshake in memory between a client session made for the driver and a host
// engine, with no socket, as a probe thread would before handing over.
inline JoinedProbe joined_probe(const Keys& k, const PeerDriver& d, LegKey key, std::string addr) {
  FakeHost h = FakeHost::make(k, key);
  auto client = peer_session_new(d, false);
  EXPECT_TRUE(client.ok());
  E2eSession c = std::move(client).value();
  // Swaps outbound frames both ways until neither side has anything left to send.
  for (bool moved = true; moved;) {
    moved = false;
    for (const auto& f : c.take_outbound()) {
      moved = true;
      EXPECT_TRUE(yonder::e2e_receive_frame(h.session, f).ok());
    }
    for (const auto& f : h.session.take_outbound()) {
      moved = true;
      EXPECT_TRUE(yonder::e2e_receive_frame(c, f).ok());
    }
  }
  // Handshake events are cleared, so the driver and the test see only what comes after the join.
  c.events.clear();
  h.session.events.clear();
  // Copied before h is moved into the result, so the probe holds the host's socket.
  RelaySocket socket = h.socket;
  return JoinedProbe{std::move(h), DirectProbeConnected{std::move(c), std::move(socket), std::move(addr)}};
}

// What a driver queued, split the way the runtime reads it.
struct Drained {
  std::vector<PeerEvent> events;
  std::vector<PeerDriverAction> actions;  // everything but the requester's events
  std::vector<std::string> logs;

  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
  template <class T>
  std::vector<T> actions_of() const {
    std::vector<T> out;
    for (const auto& a : actions)
      if (auto* v = std::get_if<T>(&a)) out.push_back(*v);
    return out;
  }
  bool logged(std::string_view text) const { return std::find(logs.begin(), logs.end(), text) != logs.end(); }
};

// ToWorker actions carry the requester's events. Log events go to events and have their text
// copied into logs as well; every other action goes to actions.
inline Drained drain(PeerDriver& d) {
  Drained out;
  for (auto& a : d.take_actions()) {
    if (auto* w = std::get_if<peer_action::ToWorker>(&a)) {
      if (auto* l = std::get_if<peer_ev::Log>(&w->event)) out.logs.push_back(l->text);
      out.events.push_back(std::move(w->event));
    } else {
      out.actions.push_back(std::move(a));
    }
  }
  return out;
}

}  // namespace vorn::yonder_runtime::testing
