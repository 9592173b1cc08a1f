#include "vorn/daemon/sys/latency.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vorn::daemon {

namespace {

// The kernel's struct sched_attr, first version; glibc has no wrapper.
struct SchedAttr {
  uint32_t size = sizeof(SchedAttr);
  uint32_t policy = SCHED_OTHER;
  uint64_t flags = 0;
  int32_t nice = 0;
  uint32_t priority = 0;
  uint64_t runtime = 0;  // under the normal policy: the slice wanted, in ns
  uint64_t deadline = 0;
  uint64_t period = 0;
};
static_assert(sizeof(SchedAttr) == 48);

constexpr uint64_t reset_on_fork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

}  // namespace

void sched_prefer_latency() {
  if (::sched_getscheduler(0) != SCHED_OTHER) return;  // a policy the user chose stays
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno != 0) return;
  SchedAttr attr;
  attr.flags = reset_on_fork;
  attr.nice = nice;
  attr.runtime = static_cast<uint64_t>(std::chrono::nanoseconds(latency_slice).count());
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0U);
}

}  // namespace vorn::daemon
