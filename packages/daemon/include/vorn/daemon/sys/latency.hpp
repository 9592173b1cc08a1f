// Scheduling for the threads that carry keystrokes and their echo.
#pragma once

#include <chrono>

namespace vorn::daemon {

// The slice the calling thread asks the scheduler for: short, so that on a
// full machine it runs soon after it wakes rather than behind a thread that
// computes. It gets no more CPU time than before.
inline constexpr std::chrono::microseconds latency_slice{300};

// Asks for latency_slice for the calling thread when it runs under the
// normal policy; threads and processes started from it afterwards get the
// system's default again. Kernels without custom slices refuse, and the
// thread goes on as it was.
void sched_prefer_latency();

}  // namespace vorn::daemon
