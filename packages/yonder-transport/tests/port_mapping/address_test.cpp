// The route-table reader and the private-address test.
#include "vorn/yonder_transport/port_mapping/address.hpp"

#include <gtest/gtest.h>

namespace vorn::yonder_transport {
namespace {

// This is the column header of /proc/net/route. Every case puts it first, because the first line
// is skipped.
constexpr const char* header = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

TEST(DefaultGateway, ReadsTheFirstDefaultRouteWithTheGatewayFlag) {
  struct Case {
    const char* name;
    std::string rows;
    std::optional<Ipv4> want;
  };
  // Fields are hex in byte-reversed order, so 0101A8C0 gives 192.168.1.1. Flags 0003 carry the
  // gateway bit that 0001 lacks. A gateway that is not hex or is longer than eight digits skips
  // only its own row. A row with just four columns is still read.
  const Case cases[] = {
      {"plain", "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", Ipv4{192, 168, 1, 1}},
      {"leading plus", "eth0\t+00000000\t+0101A8C0\t0003\t0\t0\t0\t0\t0\t0\t0\n", Ipv4{192, 168, 1, 1}},
      {"no gateway flag", "eth0\t00000000\t0101A8C0\t0001\t0\t0\t0\t0\t0\t0\t0\n", std::nullopt},
      {"zero gateway", "eth0\t00000000\t00000000\t0003\t0\t0\t0\t0\t0\t0\t0\n", std::nullopt},
      {"not default", "eth0\t0000A8C0\t0101A8C0\t0003\t0\t0\t0\t0\t0\t0\t0\n", std::nullopt},
      {"bad line skipped",
       "eth0\t00000000\tzz\t0003\t0\t0\t0\t0\t0\t0\t0\n"
       "eth1\t00000000\t123456789\t0003\t0\t0\t0\t0\t0\t0\t0\n"
       "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t0\t0\t0\t0\n",
       Ipv4{10, 0, 0, 1}},
      {"first of two", "a\t00000000\t0200000A\t0003\nb\t00000000\t0100000A\t0003\n", Ipv4{10, 0, 0, 2}},
      {"empty", "", std::nullopt},
  };
  // The expected gateway is the first row whose destination is all zero, whose gateway flag is set
  // and whose gateway is nonzero.
  for (const auto& c : cases) EXPECT_EQ(parse_default_gateway(header + c.rows), c.want) << c.name;
  // The header line is never read as a route.
  EXPECT_EQ(parse_default_gateway("x 00000000 0101A8C0 0003\n"), std::nullopt);
  // A route file that cannot be read gives nullopt, not an error.
  EXPECT_EQ(default_gateway("/nonexistent/route"), std::nullopt);
}

TEST(PrivateAddress, TheRangesTheInternetCannotReach) {
  const std::pair<Ipv4, bool> cases[] = {
      {{10, 1, 2, 3}, true},        {{127, 0, 0, 1}, true},       {{169, 254, 9, 9}, true},
      {{172, 16, 0, 1}, true},      {{172, 31, 255, 255}, true},  {{172, 32, 0, 1}, false},
      {{192, 168, 0, 1}, true},     {{100, 64, 0, 1}, true},      {{100, 127, 255, 255}, true},
      {{100, 128, 0, 1}, false},    {{100, 63, 255, 255}, false}, {{224, 0, 0, 1}, true},
      {{239, 255, 255, 250}, true}, {{240, 0, 0, 1}, false},      {{0, 0, 0, 0}, true},
      {{255, 255, 255, 255}, true}, {{203, 0, 113, 7}, false},    {{8, 8, 8, 8}, false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(is_private_ipv4(ip), want) << ipv4_text(ip);
}

TEST(LocalAddress, LoopbackTargetGivesALoopbackAddress) {
  // Aiming at a loopback target picks loopback as the local source address.
  EXPECT_EQ(local_address_toward(SocketAddress::v4({127, 0, 0, 1}, 9)), (Ipv4{127, 0, 0, 1}));
  EXPECT_EQ(parse_ipv4("1.2.3.4"), (Ipv4{1, 2, 3, 4}));
  // Three octets do not make an address.
  EXPECT_EQ(parse_ipv4("1.2.3"), std::nullopt);
}

}  // namespace
}  // namespace vorn::yonder_transport
