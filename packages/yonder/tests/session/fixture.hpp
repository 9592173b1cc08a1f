// A host and a client session wired in memory, with deterministic keys and
// randomness, and helpers to move frames between them and read events.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/hex.hpp"
#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder/session/session.hpp"

namespace vorn::yonder::testing {

inline Key32 fill32(std::uint8_t start, std::uint8_t step = 1) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i * step);
  return k;
}

// Hands out the given chunks in order, then fails.
inline RandomSource scripted_random(std::vector<Bytes> chunks) {
  auto queue = std::make_shared<std::deque<Bytes>>(chunks.begin(), chunks.end());
  return [queue](std::span<std::uint8_t> out) -> Status {
    if (queue->empty() || queue->front().size() != out.size()) return make_error("no more randomness");
    std::copy(queue->front().begin(), queue->front().end(), out.begin());
    queue->pop_front();
    return {};
  };
}

inline Bytes bytes32(const Key32& k) { return Bytes(k.begin(), k.end()); }

struct Peers {
  DeviceIdentity client_id;
  DeviceIdentity host_id;
  Key32 pair_key = fill32(0x81);
  std::optional<E2eSession> client;
  std::optional<E2eSession> host;

  Peers() {
    client_id = *DeviceIdentity::from_keys(fill32(0x01), fill32(0x21));
    host_id = *DeviceIdentity::from_keys(fill32(0x41), fill32(0x61));
  }

  static E2eOptions host_options() {
    E2eOptions o;
    o.role = E2eRole::Host;
    o.host_name = "box";
    o.permission = session_proto::Permission::Type;
    o.unacked_limit = kHostUnackedLimit;
    o.resume = true;
    o.tunnels = true;
    o.sizing = session_proto::Sizing::Shared;
    o.host_calls = {"exec", "agent.outline"};
    return o;
  }
  static E2eOptions client_options() {
    E2eOptions o;
    o.role = E2eRole::Client;
    o.auto_join = true;
    return o;
  }

  void start(E2eOptions host_opts = host_options(), E2eOptions client_opts = client_options()) {
    auto c = e2e_session_new(client_opts, client_id, host_id.sign_pk, host_id.kx_pk, pair_key,
                             scripted_random({bytes32(fill32(0xA1)), bytes32(fill32(0xC1))}));
    auto h = e2e_session_new(host_opts, host_id, client_id.sign_pk, client_id.kx_pk, pair_key,
                             scripted_random({bytes32(fill32(0xE1)), bytes32(fill32(0x10, 3))}));
    ASSERT_TRUE(c.ok() && h.ok());
    client = std::move(c).value();
    host = std::move(h).value();
  }

  // Delivers every queued frame of `from` to `to`; every frame must be accepted.
  static void deliver(E2eSession& from, E2eSession& to) {
    for (Bytes& f : from.take_outbound()) {
      auto r = e2e_receive_frame(to, f);
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
  }
  // Moves frames both ways until both queues are empty.
  void pump() {
    while (!client->outbound.empty() || !host->outbound.empty()) {
      deliver(*client, *host);
      deliver(*host, *client);
    }
  }
  // HELLO both ways, the automatic JOIN and JOIN_OK.
  void join(E2eOptions host_opts = host_options(), E2eOptions client_opts = client_options()) {
    start(std::move(host_opts), std::move(client_opts));
    pump();
  }
};

template <class T>
std::vector<T> events_of(E2eSession& s) {
  std::vector<T> out;
  for (E2eEvent& e : s.take_events())
    if (auto* v = std::get_if<T>(&e)) out.push_back(std::move(*v));
  return out;
}

template <class T>
T only_event(E2eSession& s) {
  auto all = events_of<T>(s);
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? T{} : std::move(all.front());
}

}  // namespace vorn::yonder::testing
