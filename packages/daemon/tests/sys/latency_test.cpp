// The short slice is the calling thread's alone: what it starts afterwards
// (VT workers, session shells) runs with the system's default.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "vorn/daemon/sys/latency.hpp"

namespace vorn::daemon {
namespace {

std::optional<long long> own_slice_ns() {
  std::ifstream in("/proc/thread-self/sched");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("se.slice", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::stoll(line.substr(colon + 1));
  }
  return std::nullopt;
}

TEST(Latency, TheSliceIsNotInherited) {
  std::optional<long long> mine, inner;
  std::thread t([&] {
    sched_prefer_latency();
    mine = own_slice_ns();
    std::thread([&] { inner = own_slice_ns(); }).join();
  });
  t.join();
  const long long wanted = std::chrono::nanoseconds(latency_slice).count();
  if (!mine || *mine != wanted) GTEST_SKIP() << "this kernel keeps no custom slice";
  ASSERT_TRUE(inner);
  EXPECT_NE(*inner, wanted);
}

}  // namespace
}  // namespace vorn::daemon
