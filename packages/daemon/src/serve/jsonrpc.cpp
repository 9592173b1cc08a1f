// The serve line loop: read a bounded line, validate it in the fixed order of
// checks, dispatch, and write one compact response line. Also the writer
// shared with the stats.tick worker and the worker itself.
#include "vorn/daemon/serve/jsonrpc.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/serve/server.hpp"
#include "vorn/quillon/unicode.hpp"

namespace vorn::daemon {

namespace {


// Builds the JSON-RPC error member. The message and path go through utf8_lossy, so invalid bytes
// cannot reach the dump, and data is added only when the error carries it.
JsonValue error_object(const RpcError& error) {
  JsonValue::Object e;
  e["code"] = JsonValue(error.code);
  e["message"] = JsonValue(utf8_lossy(error.message));
  if (error.data) {
    JsonValue::Object d;
    d["op"] = JsonValue(error.data->op);
    d["path"] = JsonValue(utf8_lossy(error.data->path));
    // A missing errno is written as JSON null rather than left out, so data always has the op,
    // path and errno keys.
    d["errno"] = error.data->os_errno ? JsonValue(static_cast<int64_t>(*error.data->os_errno)) : JsonValue(nullptr);
    e["data"] = JsonValue(std::move(d));
  }
  return JsonValue(std::move(e));
}

// Example: valid_up_to 5 with error_len 2 gives "invalid utf-8 sequence of 2 bytes from index 5".
// With no error_len, the input ended partway through a sequence.
std::string utf8_fault(const Utf8Error& e) {
  if (e.error_len) return vorn::format("invalid utf-8 sequence of {} bytes from index {}", *e.error_len, e.valid_up_to);
  return vorn::format("incomplete utf-8 byte sequence from index {}", e.valid_up_to);
}

LineOutcome answer_error(const std::optional<JsonValue>& id, const RpcError& error) {
  return LineOutcome{rpc_error_response(id, error), std::nullopt};
}

// nanosleep writes the time still remaining back into left, so each retry after EINTR sleeps only
// what is left. Example: 1500 ms becomes 1 s plus 500000000 ns.
void sleep_ms(uint64_t ms) {
  struct timespec left {
    static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)
  };
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// Best-effort write to fd 2. A short write resumes from the offset; any error other than EINTR, or
// a zero-byte write, silently drops the rest.
void write_stderr(const std::string& line) {
  std::string text = line + "\n";
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(2, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

// The newline is appended before the lock is taken, and the mutex is held for the whole write
// loop. A response and a stats.tick notification therefore never mix within one line. EPIPE is
// flagged as reader_gone so the caller can treat a closed reader as a normal end.
Result<void, ServeWriteError> serve_write_line(ServeOutput& output, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(output.mu);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(output.fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return ServeWriteError{err == EPIPE, os_error_text(err)};
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

// When there is no id, for example on parse failures or an invalid id, the id is written as null.
std::string rpc_error_response(const std::optional<JsonValue>& id, const RpcError& error) {
  JsonValue::Object o;
  o["error"] = error_object(error);
  o["id"] = id ? *id : JsonValue(nullptr);
  o["jsonrpc"] = JsonValue("2.0");
  return JsonValue(std::move(o)).dump();
}

std::string rpc_success_response(const JsonValue& id, const JsonValue& result) {
  JsonValue::Object o;
  o["id"] = id;
  o["jsonrpc"] = JsonValue("2.0");
  o["result"] = result;
  return JsonValue(std::move(o)).dump();
}

std::string serve_line_too_long_response() {
  return rpc_error_response(std::nullopt,
                            rpc_error(rpc_parse_error, vorn::format("request line exceeds {} bytes", serve_line_max)));
}

// Checks run in a fixed order: UTF-8, blank line, JSON syntax, batch, object, id, jsonrpc, method,
// then params. The first failure decides the answer. Failures found before the id has been read
// answer with a null id; later ones echo the request's id.
LineOutcome serve_handle_line(ServeState& state, std::string_view line) {
  if (auto bad = utf8_validate(line))
    return answer_error(std::nullopt, rpc_error(rpc_parse_error, "input is not valid UTF-8: " + utf8_fault(*bad)));
  // Unicode White_Space, so a line of only, say, no-break spaces counts as blank.
  std::string_view text = quillon::trim_white_space(line);
  // A blank line yields an empty outcome, with neither a response nor a diagnostic.
  if (text.empty()) return {};

  auto parsed = JsonValue::parse(text);
  if (!parsed) return answer_error(std::nullopt, rpc_error(rpc_parse_error, "invalid JSON: " + parsed.error_text()));
  const JsonValue& request = *parsed;
  if (request.is_array())
    return answer_error(std::nullopt,
                        rpc_error(rpc_invalid_request, "batch requests are not supported; send one request per line"));
  if (!request.is_object())
    return answer_error(std::nullopt, rpc_error(rpc_invalid_request, "request must be a JSON object"));

  std::optional<JsonValue> id;
  if (const JsonValue* v = request.get("id")) {
    // The invalid id is not echoed; the error response carries a null id instead.
    if (!(v->is_string() || v->is_number() || v->is_null()))
      return answer_error(std::nullopt, rpc_error(rpc_invalid_request, "id must be a string, a number, or null"));
    id = *v;
  }
  const JsonValue* version = request.get("jsonrpc");
  if (!version || !version->is_string() || *version->as_string() != "2.0")
    return answer_error(id, rpc_error(rpc_invalid_request, "jsonrpc must be the string \"2.0\""));
  const JsonValue* method = request.get("method");
  if (!method || !method->is_string())
    return answer_error(id, rpc_error(rpc_invalid_request, "method must be a string"));
  JsonValue params(nullptr);
  // An explicit null params is treated like an absent one, so the dispatcher receives JSON null.
  if (const JsonValue* p = request.get("params"); p && !p->is_null()) {
    if (!p->is_object() && !p->is_array())
      return answer_error(id, rpc_error(rpc_invalid_params, "params must be an object or an array"));
    params = *p;
  }

  const std::string& name = *method->as_string();
  auto result = serve_dispatch(state, name, params);
  // Only a request with an id member gets a response, and "id": null counts as present. A
  // notification gets no reply; its failure becomes a stderr diagnostic instead.
  if (id) {
    if (result) return LineOutcome{rpc_success_response(*id, *result), std::nullopt};
    return answer_error(id, result.error());
  }
  if (result) return {};
  return LineOutcome{std::nullopt, vorn::format("vornd: notification {} failed: {}", name, result.error().text())};
}

// Bytes before pos_ have already been handed out. Erasing them stops the buffer growing across
// lines and moves the unread tail to index 0. One read then follows; a zero-byte read sets eof_
// but still returns ok, so next() can drain what is buffered.
Status LineReader::fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error(os_error_text(errno));
    }
    if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, static_cast<size_t>(n));
    }
    return ok_status();
  }
}

// Returns one line including its newline, TooLong for a line longer than limit_ (newline counted),
// or End. scan_from lets the search skip bytes that were already checked for a newline.
Result<LineReader::Item> LineReader::next() {
  size_t scan_from = pos_;
  bool discarding = false;  // inside a line already known to be too long
  for (;;) {
    size_t nl = buf_.find('\n', scan_from);
    if (nl != std::string::npos) {
      size_t len = nl + 1 - pos_;
      // Example: with limit_ 10, "abcdefghij\n" has len 11 and is reported TooLong, although its
      // text is only 10 bytes.
      Item item = discarding || len > limit_ ? Item{Kind::TooLong, {}} : Item{Kind::Line, buf_.substr(pos_, len)};
      pos_ = nl + 1;
      return item;
    }
    // Once more than limit_ unread bytes hold no newline, the line cannot fit. The buffer is
    // dropped to keep memory bounded, and discarding stays set until the newline finally arrives.
    if (discarding || buf_.size() - pos_ > limit_) {
      // Too long already: drop the bytes and keep scanning for the newline.
      discarding = true;
      buf_.clear();
      pos_ = 0;
    }
    // A last line with no trailing newline is still returned as a Line. pos_ then equals the size,
    // so the next call reports End.
    if (eof_) {
      if (discarding) return Item{Kind::TooLong, {}};
      if (pos_ == buf_.size()) return Item{Kind::End, {}};
      Item item{Kind::Line, buf_.substr(pos_)};
      pos_ = buf_.size();
      return item;
    }
    size_t unread = buf_.size() - pos_;
    VORN_TRY(fill());
    // fill() erased the consumed prefix, so the previously unread bytes now occupy [0, unread).
    // The newline search restarts just past them.
    scan_from = unread;  // fill() moved the unread bytes to the front
  }
}

// Runs detached for the life of the process and reads its interval and path from slots shared with
// stats.subscribe. An interval of 0 means paused; the worker polls every 200 ms until a nonzero
// value is stored.
void stats_tick_worker(std::shared_ptr<std::atomic<uint64_t>> interval_ms,
                       std::shared_ptr<ServeState::PathSlot> path_slot, std::shared_ptr<ServeOutput> output,
                       StatsEnv env) {
  CpuBaseline baseline;  // the worker's own, apart from stats.get's
  for (;;) {
    uint64_t ms = interval_ms->load();
    if (ms == 0) {
      sleep_ms(200);
      continue;
    }
    sleep_ms(ms);
    // The interval is checked again after the sleep, so a change to 0 during the sleep cancels the
    // pending tick.
    if (interval_ms->load() == 0) continue;
    std::optional<std::string> path;
    {
      std::lock_guard<std::mutex> lock(path_slot->mu);
      // The path is copied under the lock so that collection runs without holding it.
      path = path_slot->path;
    }
    auto stats = collect_host_stats(path, baseline, env);
    if (!stats) {
      write_stderr(vorn::format("vornd: stats.tick failed: {}", stats.error().text()));
      continue;
    }
    JsonValue::Object note;
    note["jsonrpc"] = JsonValue("2.0");
    note["method"] = JsonValue("stats.tick");
    note["params"] = host_stats_json(*stats);
    // Any write failure, including a closed reader, ends the worker, and no further ticks are
    // sent.
    if (!serve_write_line(*output, JsonValue(std::move(note)).dump())) return;
  }
}

// Loops until End, a read error or a failed write. A closed reader ends the loop with success,
// while other write errors are returned. A diagnostic is written to stderr before its line's
// response.
Status serve_loop(ServeState& state, int in_fd) {
  LineReader reader(in_fd);
  for (;;) {
    auto item = reader.next();
    if (!item) return std::move(item).error();
    LineOutcome outcome;
    switch (item->kind) {
      case LineReader::Kind::End: return ok_status();
      case LineReader::Kind::TooLong: outcome.response = serve_line_too_long_response(); break;
      case LineReader::Kind::Line: outcome = serve_handle_line(state, item->line); break;
    }
    if (outcome.diagnostic) write_stderr(*outcome.diagnostic);
    if (outcome.response) {
      auto written = serve_write_line(*state.output, *outcome.response);
      if (!written) {
        if (written.error().reader_gone) return ok_status();
        return make_error(std::move(written).error().text);
      }
    }
  }
}

Status serve_main() {
  ServeState state(1);
  return serve_loop(state, 0);
}

}  // namespace vorn::daemon
