/*
 * Tests the exec host call: parse_exec_request turns JSON params into an ExecRequest, run_exec
 * runs its command in a shell with the given stdin, directory, time limit and ExecOptions and
 * answers with an ExecResult or an error string, and exec_result_json encodes the result. Real
 * shell commands are run, so captured bytes, exit codes, truncation and killed background children
 * are checked as the host sees them.
 */
#include "vorn/yonder_runtime/host_call/exec.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vorn/base/base64.hpp"

namespace vorn::yonder_runtime {
namespace {

using namespace std::chrono_literals;

// The login_path hook here yields no value; WorkingDirectoryAndPath shows that a value it does
// yield becomes the command's $PATH.
ExecOptions test_options() {
  ExecOptions o;
  o.login_path = [] { return std::optional<std::string>(); };
  return o;
}

// Records a failure with the error text if run_exec answered with a string, then returns a default
// ExecResult so the test can go on.
ExecResult run_ok(std::string command, std::chrono::milliseconds limit = 10s, std::string in = {}) {
  ExecRequest r;
  r.command = std::move(command);
  r.timeout = limit;
  r.stdin_bytes = std::move(in);
  auto outcome = run_exec(r, test_options());
  EXPECT_TRUE(std::holds_alternative<ExecResult>(outcome)) << std::get<std::string>(outcome);
  return std::holds_alternative<ExecResult>(outcome) ? std::get<ExecResult>(outcome) : ExecResult{};
}

TEST(ExecRequestTest, ReadsParams) {
  auto p = JsonValue::parse(R"({"command":"ls","stdin_b64":"aGk=","timeout_ms":500,"cwd":"/tmp"})").value();
  auto r = parse_exec_request(p, "/pane");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command, "ls");
  EXPECT_EQ(r->stdin_bytes, "hi");
  EXPECT_EQ(r->timeout, 500ms);
  EXPECT_EQ(r->cwd, "/tmp");

  // An empty cwd falls back to the pane directory given as the second argument; a non-string
  // stdin_b64 is ignored, leaving stdin empty.
  auto from_pane = parse_exec_request(JsonValue::parse(R"({"command":"ls","cwd":""})").value(), "/pane");
  EXPECT_EQ(from_pane->cwd, "/pane");
  auto none = parse_exec_request(JsonValue::parse(R"({"command":"ls","stdin_b64":5})").value(), std::nullopt);
  EXPECT_FALSE(none->cwd);
  EXPECT_TRUE(none->stdin_bytes.empty());

  for (const char* bad : {R"({})", R"({"command":""})", R"({"command":7})"})
    EXPECT_EQ(parse_exec_request(JsonValue::parse(bad).value(), std::nullopt).error_text(), "exec needs a command");
  EXPECT_EQ(
      parse_exec_request(JsonValue::parse(R"({"command":"x","stdin_b64":"!!"})").value(), std::nullopt).error_text(),
      "stdin_b64 is not base64");
}

TEST(ExecRequestTest, TimeLimits) {
  // Only positive integer milliseconds count, capped at 300 s: zero, negative, fractional, quoted
  // and missing values all give 30 s, so 1000000 becomes 300s while 1 stays 1ms.
  struct Case {
    const char* json;
    std::chrono::milliseconds want;
  } cases[] = {{"0", 30s},   {"500", 500ms}, {"1000000", 300s}, {"-4", 30s},
               {"2.5", 30s}, {"\"9\"", 30s}, {"300000", 300s},  {"1", 1ms}};
  for (const auto& c : cases) {
    auto v = JsonValue::parse(c.json).value();
    EXPECT_EQ(exec_time_limit(&v), c.want) << c.json;
  }
  EXPECT_EQ(exec_time_limit(nullptr), 30s);
}

TEST(ExecTest, ExitCodeOutputAndInput) {
  auto r = run_ok("printf out; printf err >&2; exit 3");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_bytes, "out");
  EXPECT_EQ(r.stderr_bytes, "err");
  EXPECT_FALSE(r.truncated);
  EXPECT_FALSE(r.timed_out);

  auto cat = run_ok("cat", 10s, std::string("a\0b\n", 4));
  EXPECT_EQ(cat.stdout_bytes, std::string("a\0b\n", 4));
  EXPECT_EQ(cat.exit_code, 0);

  // Keys are dumped in sorted order, with both streams as base64.
  auto json = exec_result_json(r);
  EXPECT_EQ(json.dump(),
            R"({"exit_code":3,"stderr_b64":"ZXJy","stdout_b64":"b3V0","timed_out":false,"truncated":false})");
}

TEST(ExecTest, SignalEndsWithMinusOne) {
  // Death by a signal gives -1 with timed_out false, which is what tells it apart from a time-out.
  auto r = run_ok("kill -TERM $$");
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_FALSE(r.timed_out);
}

TEST(ExecTest, LargeOutputIsTruncatedAtTheLimit) {
  // Each stream overflows its limit, so each limit must stay at or below the amount written here;
  // exit code 4, not -1, shows the command still reached its own exit.
  auto r = run_ok("head -c 10485760 /dev/zero; head -c 2000000 /dev/zero >&2; exit 4", 60s);
  EXPECT_EQ(r.stdout_bytes.size(), kExecStdoutLimit);
  EXPECT_EQ(r.stderr_bytes.size(), kExecStderrLimit);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.exit_code, 4);
}

TEST(ExecTest, InputLargerThanThePipeTheCommandNeverReads) {
  // 1 MiB of stdin that the command never reads must not keep the run from ending.
  auto r = run_ok("exit 0", 10s, std::string(1 << 20, 'x'));
  EXPECT_EQ(r.exit_code, 0);
}

TEST(ExecTest, TimeLimitKillsTheWholeGroup) {
  auto pidfile = std::filesystem::temp_directory_path() / ("vorn-exec-" + std::to_string(::getpid()));
  const auto started = std::chrono::steady_clock::now();
  auto r = run_ok("printf early; (sleep 60; echo late) & echo $! > " + pidfile.string() + "; sleep 60", 500ms);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.stdout_bytes.substr(0, 5), "early");
  EXPECT_LT(took, 20s);

  std::ifstream f(pidfile);
  pid_t child = 0;
  f >> child;
  std::filesystem::remove(pidfile);
  ASSERT_GT(child, 0);
  // Killed with its group: gone, or at most a zombie of its reaper for a moment.
  bool gone = false;
  // Polls for up to 500 × 10 ms = 5 s; a missing stat file or state Z right after the
  // parenthesised command name counts as ended.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    std::getline(stat, line);
    gone = line.empty() || line.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(ExecTest, BackgroundChildHoldingThePipeEndsAfterTheGrace) {
  ExecRequest req;
  req.command = "printf before; (sleep 30) & exit 0";
  req.timeout = 20s;
  ExecOptions o = test_options();
  // The shell exits at once while its background sleep keeps the output pipe open; the grace
  // bounds reading after the exit, so the run ends long before the sleep does.
  o.reader_grace = 300ms;
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run_exec(req, o);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(std::holds_alternative<ExecResult>(outcome));
  const auto& r = std::get<ExecResult>(outcome);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stdout_bytes, "before");
  EXPECT_LT(took, 15s);
}

TEST(ExecTest, Errors) {
  ExecRequest r;
  r.command = "true";
  r.cwd = "/etc/passwd";
  EXPECT_EQ(std::get<std::string>(run_exec(r, test_options())), "no such directory: /etc/passwd");
  r.cwd = "/nonexistent-dir";
  EXPECT_EQ(std::get<std::string>(run_exec(r, test_options())), "no such directory: /nonexistent-dir");
}

TEST(ExecTest, WorkingDirectoryAndPath) {
  ExecRequest r;
  r.command = "pwd; printf %s \"$PATH\" >&2";
  r.cwd = "/tmp";
  ExecOptions o;
  o.login_path = [] { return std::optional<std::string>("/usr/bin:/bin:/login"); };
  auto res = std::get<ExecResult>(run_exec(r, o));
  EXPECT_EQ(res.stdout_bytes, "/tmp\n");
  EXPECT_EQ(res.stderr_bytes, "/usr/bin:/bin:/login");
}

TEST(ExecTest, ProbesTheLoginPath) {
  // No shell, an empty path or a missing shell give no PATH; a real shell gives one non-empty
  // line.
  EXPECT_FALSE(probe_login_path(std::nullopt));
  EXPECT_FALSE(probe_login_path(std::string()));
  EXPECT_FALSE(probe_login_path(std::string("/nonexistent/shell")));
  auto path = probe_login_path(std::string("/bin/sh"));
  ASSERT_TRUE(path);
  EXPECT_FALSE(path->empty());
  EXPECT_EQ(path->find('\n'), std::string::npos);
}

TEST(ExecTest, AuditLineNamesNoCommand) {
  // Only the first eight characters of the id appear, with an ellipsis, and no command text.
  auto text = exec_audit_text("relay/3", "abcdefghijklmnop", 7, std::string("/srv"));
  EXPECT_EQ(text, "relay/3: exec by abcdefgh… (request 7) in /srv");
}

}  // namespace
}  // namespace vorn::yonder_runtime
