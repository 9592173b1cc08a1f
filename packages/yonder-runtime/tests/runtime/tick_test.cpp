// What the tick does to host connections: the idle limit ends the sessions
// that have been quiet for longer than it, on the ticks that check it.
#include <gtest/gtest.h>

#include "../host/host_fixture.hpp"
#include "vorn/yonder_runtime/runtime/tick.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::Device;
using testing::Wire;

struct TickTest : testing::HostFixture {
  std::vector<std::string> workers;
  MonotonicTime base = MonotonicTime(std::chrono::hours(1));

  void SetUp() override {
    HostFixture::SetUp();
    // Workers are counted, never run.
    state->deps.start_thread = [this](std::string name, std::function<void()>) -> Result<std::thread> {
      workers.push_back(std::move(name));
      return std::thread();
    };
  }
  void tick_at(std::uint32_t counter_before, MonotonicTime at) {
    state->tick_count = counter_before;
    runtime_tick(*state, msg::Tick{1'700'000'000u, at});
  }
  void quiet_since(std::uint64_t number, MonotonicTime at) {
    host_connection(*state, ConnId::direct(number))->last_activity = at;
  }
  bool open(std::uint64_t number) { return host_connection(*state, ConnId::direct(number)) != nullptr; }
};

TEST_F(TickTest, TheIdleLimitEndsSessionsQuietForLongerThanIt) {
  Device a = pair_device("p-a", "Phone");
  Device b = pair_device("p-b", "Tablet");
  Device c = pair_device("p-c", "Laptop");
  Wire wa = Wire::make(), wb = Wire::make(), wc = Wire::make();
  open_direct(1, wa, a);
  open_direct(2, wb, b);
  open_direct(3, wc, c);
  ASSERT_TRUE(open(1) && open(2) && open(3));
  state->options.session_timeout_minutes = 2;
  const MonotonicTime at = base + std::chrono::minutes(2) + std::chrono::seconds(1);
  quiet_since(1, base);                                   // 2 min 1 s quiet: past the limit
  quiet_since(2, base + std::chrono::seconds(1));         // exactly 2 min: not past it
  quiet_since(3, at + std::chrono::seconds(5));           // active "later than now": no quiet time

  // Only every 30th tick checks.
  tick_at(30, at);
  EXPECT_TRUE(open(1));
  tick_at(29, at);
  EXPECT_FALSE(open(1));
  EXPECT_TRUE(open(2));
  EXPECT_TRUE(open(3));
  EXPECT_TRUE(logged("direct/1: ending Phone's session — idle past the 2 minute limit"));
  EXPECT_TRUE(logged("direct/1: Phone [" + yonder_transport::short_id(a.identity.device_id()) + "] gone (timeout)"));
  // The peer is told.
  a.receive(wa);
  ASSERT_NE(a.event<yonder::ev::Bye>(), nullptr);
  EXPECT_EQ(a.event<yonder::ev::Bye>()->reason, "timeout");

  // Without a limit nobody is ended, however long the quiet.
  state->options.session_timeout_minutes = 0;
  tick_at(59, at + std::chrono::hours(5));
  EXPECT_TRUE(open(2));
  EXPECT_TRUE(open(3));
}

}  // namespace
}  // namespace vorn::yonder_runtime
