// The line protocol of `vornd serve`: bounded request lines in, one compact
// JSON response per line out, validation in the fixed order of checks, the
// shared ServeState and the stats.tick worker.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/daemon/serve/host_stats.hpp"
#include "vorn/daemon/sys/rpc_error.hpp"

namespace vorn::daemon {

// A request line may hold this many bytes, its newline included.
inline constexpr size_t serve_line_max = 4194304;

// Where lines go: one descriptor behind one mutex, so a notification never
// lands inside a response.
struct ServeOutput {
  explicit ServeOutput(int fd) : fd(fd) {}
  std::mutex mu;
  int fd;
};

// What the dispatcher and the tick worker share. The worker holds its own
// handles to output, interval and path slot; the process owns them until exit.
struct ServeState {
  explicit ServeState(int out_fd = 1) : output(std::make_shared<ServeOutput>(out_fd)) {}

  std::shared_ptr<ServeOutput> output;
  std::shared_ptr<std::atomic<uint64_t>> interval_ms = std::make_shared<std::atomic<uint64_t>>(0);
  struct PathSlot {
    std::mutex mu;
    std::optional<std::string> path;
  };
  std::shared_ptr<PathSlot> path_slot = std::make_shared<PathSlot>();
  bool worker_started = false;   // main thread only
  CpuBaseline cpu_baseline;      // stats.get only (main thread)
  StatsEnv stats_env;            // where readings come from
  bool start_worker = true;      // logic tests keep the worker thread off
};

// Writes text and "\n" under the output mutex, whole.
// A failed write of serve's output: the reader went away (EPIPE), which ends
// serve quietly, or any other error.
struct ServeWriteError {
  bool reader_gone = false;
  std::string text;
};
Result<void, ServeWriteError> serve_write_line(ServeOutput& output, std::string_view text);

// {"error":{...},"id":id,"jsonrpc":"2.0"}; an absent id is written as null.
std::string rpc_error_response(const std::optional<JsonValue>& id, const RpcError& error);
std::string rpc_success_response(const JsonValue& id, const JsonValue& result);

// What one request line produces: a line for standard output, a diagnostic
// for standard error, or neither.
struct LineOutcome {
  std::optional<std::string> response;
  std::optional<std::string> diagnostic;
};

// Checks 2 to 11 on one line (its length already checked).
LineOutcome serve_handle_line(ServeState& state, std::string_view line);
// The answer to a line longer than serve_line_max.
std::string serve_line_too_long_response();

// Reads lines of at most `limit` bytes from a descriptor. Longer lines are
// discarded while scanning for their newline, so memory stays bounded.
class LineReader {
 public:
  enum class Kind { Line, TooLong, End };
  struct Item {
    Kind kind = Kind::End;
    std::string line;  // Kind::Line, newline included when there was one
  };

  explicit LineReader(int fd, size_t limit = serve_line_max) : fd_(fd), limit_(limit) {}
  // The next line, an over-long line, end of input, or a read error.
  Result<Item> next();

 private:
  Status fill();

  int fd_;
  size_t limit_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// Body of the stats.tick thread: runs until a write of a tick fails.
void stats_tick_worker(std::shared_ptr<std::atomic<uint64_t>> interval_ms,
                       std::shared_ptr<ServeState::PathSlot> path_slot, std::shared_ptr<ServeOutput> output,
                       StatsEnv env);

// The line loop on standard input and output until end of input; an I/O
// error that ended it is returned (a broken pipe on output is success).
Status serve_main();
// The same loop on given descriptors.
Status serve_loop(ServeState& state, int in_fd);

}  // namespace vorn::daemon
