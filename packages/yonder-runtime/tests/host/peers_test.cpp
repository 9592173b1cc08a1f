// Grouping connected peers by attached pane for remote.status.
#include "vorn/yonder_runtime/host/peers.hpp"

#include <gtest/gtest.h>

namespace vorn::yonder_runtime {
namespace {

// Builds a joined device whose id and name are both the given string, on the relay unless another
// transport is passed.
JoinedDevice peer(std::string device, Transport t = Transport::Relay) {
  JoinedDevice d;
  d.pair_id = "pair-" + device;
  d.device_id = device;
  d.name = device;
  d.transport = t;
  return d;
}

// Renders each shared pane as "id: device/transport …", with /d for direct and /r for relay, in
// the order returned.
std::vector<std::string> layout(const std::vector<SharedPane>& panes) {
  std::vector<std::string> out;
  for (const auto& p : panes) {
    std::string line = p.pane_id + ":";
    for (const auto& d : p.devices) line += " " + d.device_id + (d.transport == Transport::Direct ? "/d" : "/r");
    out.push_back(line);
  }
  return out;
}

TEST(StatusGroupPeers, PanesSortedRowsInConnectionOrder) {
  struct Case {
    std::vector<PeerAttachments> conns;
    std::vector<std::string> expect;
  };
  // An empty input and a peer with no panes both give no rows. Pane ids are sorted, with "P0"
  // before "p1" in byte order, and each row lists devices in connection order.
  const Case cases[] = {
      {{}, {}},
      {{{peer("a"), {}}}, {}},
      {{{peer("a"), {"p2", "p1"}}}, {"p1: a/r", "p2: a/r"}},
      // The same device over the relay and directly: two rows.
      {{{peer("a"), {"p1"}}, {peer("a", Transport::Direct), {"p1"}}, {peer("b"), {"P0", "p1"}}},
       {"P0: b/r", "p1: a/r a/d b/r"}},
  };
  for (const auto& c : cases) EXPECT_EQ(layout(status_group_peers(c.conns)), c.expect);
}

}  // namespace
}  // namespace vorn::yonder_runtime
