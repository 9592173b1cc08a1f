// A private network for the port-mapping tests: two namespaces joined by a
// veth pair, the fake gateway (10.27.0.1 and 10.27.0.2) in one, and the test
// thread moved into the other (10.27.0.10, default route via 10.27.0.1).
// Nothing reaches the machine's own network. Without CAP_NET_ADMIN the tests
// skip.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/base/unique_fd.hpp"

// Passed to posix_spawnp so the fake gateway inherits the test's environment.
extern char** environ;

namespace vorn::yonder_transport::testing {

class NetnsTest : public ::testing::Test {
 protected:
  // The names come from the process id so that concurrent test processes do not collide; pid 4321
  // gives vpm4321g, vpm4321c and /tmp/vorn-portmap-4321.log.
  std::string gw_ns, client_ns, log_path;
  pid_t gateway_pid = -1;
  // The thread's original network namespace, opened before setns so TearDown can return to it.
  UniqueFd home_ns;

  // Output is discarded; true only when the command exits with status 0.
  static bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

  void SetUp() override {
    const auto tag = std::to_string(::getpid());
    gw_ns = "vpm" + tag + "g";
    client_ns = "vpm" + tag + "c";
    log_path = "/tmp/vorn-portmap-" + tag + ".log";
    // Clears a stale log so that entries() sees only this run's lines.
    std::remove(log_path.c_str());
    // A non-root user is skipped before any ip command runs.
    if (::geteuid() != 0 || !sh("ip netns add " + gw_ns)) {
      GTEST_SKIP() << "port-mapping namespace tests need CAP_NET_ADMIN (ip netns add failed)";
    }
    // Set as soon as the first namespace exists, so TearDown deletes the namespaces even if a
    // later step fails.
    created_ = true;
    const bool ok = sh("ip netns add " + client_ns) &&
                    sh("ip -n " + client_ns + " link add vc type veth peer name vg netns " + gw_ns) &&
                    sh("ip -n " + gw_ns + " addr add 10.27.0.1/24 dev vg") &&
                    sh("ip -n " + gw_ns + " addr add 10.27.0.2/24 dev vg") && sh("ip -n " + gw_ns + " link set vg up") &&
                    sh("ip -n " + gw_ns + " link set lo up") && sh("ip -n " + client_ns + " addr add 10.27.0.10/24 dev vc") &&
                    sh("ip -n " + client_ns + " link set vc up") && sh("ip -n " + client_ns + " link set lo up") &&
                    sh("ip -n " + client_ns + " route add default via 10.27.0.1");
    ASSERT_TRUE(ok) << "could not build the test network";
    // thread-self, not self: setns moves only the calling thread, so the thread's own namespace is
    // the one to restore.
    home_ns = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    UniqueFd target(::open(("/run/netns/" + client_ns).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(home_ns && target);
    ASSERT_EQ(::setns(target.get(), CLONE_NEWNET), 0) << "setns into the client namespace";
  }

  void TearDown() override {
    // The gateway is stopped and reaped before its namespace is deleted.
    if (gateway_pid > 0) {
      ::kill(gateway_pid, SIGTERM);
      ::waitpid(gateway_pid, nullptr, 0);
    }
    // Return to the home namespace before deleting the ones this thread was using.
    if (home_ns) (void)::setns(home_ns.get(), CLONE_NEWNET);
    if (created_) {
      sh("ip netns del " + client_ns);
      sh("ip netns del " + gw_ns);
    }
    std::remove(log_path.c_str());
  }

  // Starts the fake gateway with these extra arguments and waits until it listens.
  void start_gateway(std::vector<std::string> extra) {
    const char* src = std::getenv("VORND_TEST_SOURCE_DIR");
    // The script is found from VORND_TEST_SOURCE_DIR, or from the working directory when that is
    // unset.
    std::string script = std::string(src ? src : ".") + "/packages/yonder-transport/tests/portmap/fake_gateway.py";
    std::vector<std::string> argv{"ip", "netns", "exec", gw_ns, "/usr/bin/python3", script, "--log", log_path,
                                  "--addrs", "10.27.0.1,10.27.0.2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> cargv;
    // execve-style argv needs char*, taken from the strings in argv, which stay alive through the
    // spawn.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // ip netns exec starts python inside the gateway namespace, although the spawning thread is
    // already in the client namespace.
    ASSERT_EQ(::posix_spawnp(&gateway_pid, "ip", nullptr, nullptr, cargv.data(), environ), 0);
    // A "ready" entry in the log is taken as the sign that the gateway listens; it gets 10
    // seconds.
    ASSERT_TRUE(wait_for([&] { return !entries("ready").empty(); }, std::chrono::seconds(10)))
        << "the fake gateway did not start";
  }

  // The gateway's log entries of one kind ("pcp", "natpmp", "soap", "ssdp", ...).
  std::vector<JsonValue> entries(const std::string& kind) const {
    std::vector<JsonValue> out;
    std::ifstream f(log_path);
    for (std::string line; std::getline(f, line);) {
      auto v = JsonValue::parse(line);
      if (!v.ok()) continue;  // a line still being written
      if (auto* k = v->get("kind"); k && k->as_string() && *k->as_string() == kind) out.push_back(std::move(*v));
    }
    return out;
  }

  static std::string text(const JsonValue& v, const char* key) {
    auto* f = v.get(key);
    // A missing or non-string field gives an empty string.
    return f && f->as_string() ? *f->as_string() : std::string();
  }
  // A "t" that is not a number reads as 0.
  static double time_of(const JsonValue& v) { return v.get("t")->as_f64().value_or(0); }

  static bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the limit, so a condition met during the final sleep still counts.
    return cond();
  }

 private:
  bool created_ = false;
};

}  // namespace vorn::yonder_transport::testing
