// The "exec" host call: a paired device runs one shell command on the host
// and gets its exit code and output. The command runs as `/bin/sh -c` in a
// process group of its own, with the login shell's PATH, optional input and
// a time limit; at the limit the whole group is killed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"

namespace vorn::yonder_runtime {

inline constexpr std::size_t kExecStdoutLimit = 8 * 1024 * 1024;
inline constexpr std::size_t kExecStderrLimit = 1024 * 1024;
inline constexpr std::chrono::milliseconds kExecDefaultTimeLimit{30'000};
inline constexpr std::chrono::milliseconds kExecMaxTimeLimit{300'000};
// How long output readers may go on after the command ended.
inline constexpr std::chrono::milliseconds kExecReaderGrace{2'000};

// What a HOST_CALL "exec" asks for, read from its params.
struct ExecRequest {
  std::string command;
  std::string stdin_bytes;
  std::optional<std::string> cwd;
  std::chrono::milliseconds timeout = kExecDefaultTimeLimit;
};

// `pane_cwd` is the current directory of the call's pane, when known. The
// errors are the texts the device gets: "exec needs a command", "stdin_b64 is
// not base64".
Result<ExecRequest> parse_exec_request(const JsonValue& params, const std::optional<std::string>& pane_cwd);

// 0, absent or not a non-negative integer: 30 s; above 300 s: 300 s.
std::chrono::milliseconds exec_time_limit(const JsonValue* timeout_ms);

struct ExecResult {
  int exit_code = -1;  // the status byte of a normal exit, else -1
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool truncated = false;
  bool timed_out = false;
};
// {"exit_code", "stderr_b64", "stdout_b64", "timed_out", "truncated"}.
JsonValue exec_result_json(const ExecResult& r);

// An ExecResult, or the error text the device gets.
using ExecOutcome = std::variant<ExecResult, std::string>;

struct ExecOptions {
  // The PATH the command gets; none keeps the daemon's environment.
  std::function<std::optional<std::string>()> login_path;
  std::chrono::milliseconds reader_grace = kExecReaderGrace;
};

// Runs the command to its end (or its time limit) on the calling thread,
// which is the "yonder-exec" worker. Every thread it starts is joined before
// it returns, and the output pipes are closed.
ExecOutcome run_exec(const ExecRequest& request, const ExecOptions& options = {});

// The login shell's PATH, asked once per process (`$SHELL -l -c`); later
// callers get the stored answer, concurrent first ones wait for it.
std::optional<std::string> exec_login_path();
// The probe itself, for a given shell; none when it fails, prints no marker
// or takes longer than 3 seconds.
std::optional<std::string> probe_login_path(const std::optional<std::string>& shell);

// The audit line of one exec: the device, the request and the directory,
// never the command or its data.
std::string exec_audit_text(std::string_view conn, std::string_view device_id, std::uint32_t request_id,
                            const std::optional<std::string>& cwd);

}  // namespace vorn::yonder_runtime
