// A private network for the port-mapping tests: two namespaces joined by a
// veth pair, the fake gateway (10.27.0.1 and 10.27.0.2) in one, and the test
// thread moved into the other (10.27.0.10, default route via 10.27.0.1).
// Threads the test starts from then on live there too. Nothing reaches the
// machine's own network. Without CAP_NET_ADMIN the tests skip.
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/base/unique_fd.hpp"

extern char** environ;

namespace vorn::testing {

class TestNetwork {
 public:
  std::string gw_ns, client_ns, log_path;

  // Builds the network and moves this thread into the client namespace. A
  // text when the tests must skip; a broken build is a test failure.
  std::optional<std::string> network_up() {
    const auto tag = std::to_string(::getpid());
    gw_ns = "vpm" + tag + "g";
    client_ns = "vpm" + tag + "c";
    log_path = "/tmp/vorn-portmap-" + tag + ".log";
    std::remove(log_path.c_str());
    if (::geteuid() != 0 || !sh("ip netns add " + gw_ns))
      return "port-mapping namespace tests need CAP_NET_ADMIN (ip netns add failed)";
    created_ = true;
    const bool ok = sh("ip netns add " + client_ns) &&
                    sh("ip -n " + client_ns + " link add vc type veth peer name vg netns " + gw_ns) &&
                    sh("ip -n " + gw_ns + " addr add 10.27.0.1/24 dev vg") &&
                    sh("ip -n " + gw_ns + " addr add 10.27.0.2/24 dev vg") &&
                    sh("ip -n " + gw_ns + " link set vg up") && sh("ip -n " + gw_ns + " link set lo up") &&
                    sh("ip -n " + client_ns + " addr add 10.27.0.10/24 dev vc") &&
                    sh("ip -n " + client_ns + " link set vc up") && sh("ip -n " + client_ns + " link set lo up") &&
                    sh("ip -n " + client_ns + " route add default via 10.27.0.1");
    EXPECT_TRUE(ok) << "could not build the test network";
    home_ns_ = UniqueFd(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    UniqueFd target(::open(("/run/netns/" + client_ns).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(ok && home_ns_ && target);
    if (ok && home_ns_ && target) {
      EXPECT_EQ(::setns(target.get(), CLONE_NEWNET), 0) << "setns into the client namespace";
    }
    return std::nullopt;
  }

  void network_down() {
    if (gateway_pid_ > 0) {
      ::kill(gateway_pid_, SIGTERM);
      ::waitpid(gateway_pid_, nullptr, 0);
      gateway_pid_ = -1;
    }
    if (home_ns_) (void)::setns(home_ns_.get(), CLONE_NEWNET);
    if (created_) {
      sh("ip netns del " + client_ns);
      sh("ip netns del " + gw_ns);
      created_ = false;
    }
    std::remove(log_path.c_str());
  }

  static bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

  // Starts the fake gateway with these extra arguments and waits until it listens.
  void start_gateway(std::vector<std::string> extra) {
    const char* src = std::getenv("VORND_TEST_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/fake-gateway/fake_gateway.py";
    std::vector<std::string> argv{"ip",   "netns", "exec",   gw_ns,     "/usr/bin/python3",
                                  script, "--log", log_path, "--addrs", "10.27.0.1,10.27.0.2"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ASSERT_EQ(::posix_spawnp(&gateway_pid_, "ip", nullptr, nullptr, cargv.data(), environ), 0);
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
    return f && f->as_string() ? *f->as_string() : std::string();
  }
  static double time_of(const JsonValue& v) { return v.get("t")->as_f64().value_or(0); }
  // The requested lifetime of a PCP request in hex.
  static std::uint64_t pcp_lifetime(const std::string& hex) { return std::stoull(hex.substr(8, 8), nullptr, 16); }

  static bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
  }

 private:
  pid_t gateway_pid_ = -1;
  UniqueFd home_ns_;
  bool created_ = false;
};

// The plain fixture: the network around every test of the suite.
class NetnsTest : public ::testing::Test, public TestNetwork {
 protected:
  void SetUp() override {
    if (auto skip = network_up()) GTEST_SKIP() << *skip;
  }
  void TearDown() override { network_down(); }
};

}  // namespace vorn::testing
