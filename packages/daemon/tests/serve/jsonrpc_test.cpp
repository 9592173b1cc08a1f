/*
 * Tests the JSON-RPC line server: validation of each line and its exact error responses, the cases
 * that stay quiet, dispatch, stats.subscribe parameters, the error-formatting helpers, the bounded
 * LineReader, and the serve loop over real pipes. ServeFixture holds a ServeState with no output
 * descriptor and its worker disabled, and passes single lines to serve_handle_line, which returns
 * an optional response and an optional diagnostic. The pipe tests feed input from a thread or up
 * front, then read back what serve_loop wrote.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "vorn/daemon/serve/jsonrpc.hpp"
#include "vorn/daemon/serve/server.hpp"

namespace vorn::daemon {
namespace {

struct ServeFixture : ::testing::Test {
  // With start_worker off, subscribe calls record their interval and path without launching the
  // stats worker; worker_started is checked for this later. The -1 output descriptor is never
  // written, because these tests only inspect returned outcomes.
  ServeFixture() { state.start_worker = false; }
  LineOutcome handle(const std::string& line) { return serve_handle_line(state, line); }
  ServeState state{-1};
};

// The cases follow the order of checks: batch, non-object, id type, jsonrpc, method, then params.
// Once the id is valid it is echoed back even if the rest is rejected; a bad id answers null.
// Structural errors are -32600, params errors -32602, unknown methods -32601 and bad UTF-8 -32700.
// Positional params are refused even for an unknown method, so params are checked before lookup,
// and method names are case-sensitive.
TEST_F(ServeFixture, ValidationErrorsAreExactLines) {
  struct Case {
    std::string line;
    std::string response;
  } cases[] = {
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"hello\"}]\n",
       R"({"error":{"code":-32600,"message":"batch requests are not supported; send one request per line"},"id":null,"jsonrpc":"2.0"})"},
      {"5\n", R"({"error":{"code":-32600,"message":"request must be a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {"\"x\"", R"({"error":{"code":-32600,"message":"request must be a JSON object"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":true,"method":"hello"})",
       R"({"error":{"code":-32600,"message":"id must be a string, a number, or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"hello"})",
       R"({"error":{"code":-32600,"message":"id must be a string, a number, or null"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":7,"method":"hello"})",
       R"({"error":{"code":-32600,"message":"jsonrpc must be the string \"2.0\""},"id":7,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":2.0,"id":"a","method":"hello"})",
       R"({"error":{"code":-32600,"message":"jsonrpc must be the string \"2.0\""},"id":"a","jsonrpc":"2.0"})"},
      {R"({"method":"hello"})",  // a notification still hears about validation
       R"({"error":{"code":-32600,"message":"jsonrpc must be the string \"2.0\""},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1})",
       R"({"error":{"code":-32600,"message":"method must be a string"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})",
       R"({"error":{"code":-32600,"message":"method must be a string"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"hello","params":3})",
       R"({"error":{"code":-32602,"message":"params must be an object or an array"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"hello","params":"x"})",
       R"({"error":{"code":-32602,"message":"params must be an object or an array"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"hello","params":[]})",
       R"({"error":{"code":-32602,"message":"params must be an object; positional params are not supported"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"nope","params":[1]})",
       R"({"error":{"code":-32602,"message":"params must be an object; positional params are not supported"},"id":1,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"remote.status"})",
       R"({"error":{"code":-32601,"message":"unknown method: remote.status"},"id":1.5,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"Hello"})",
       R"({"error":{"code":-32601,"message":"unknown method: Hello"},"id":null,"jsonrpc":"2.0"})"},
      {"\xff{}\n",
       R"({"error":{"code":-32700,"message":"input is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},"id":null,"jsonrpc":"2.0"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LineOutcome out = handle(c.line);
    ASSERT_TRUE(out.response);
    EXPECT_EQ(*out.response, c.response);
    EXPECT_FALSE(out.diagnostic);
  }
}

// Truncated text, trailing data, single-quoted keys and a partial literal all become a -32700. Its
// message starts with "invalid JSON: " and gives a line and column.
TEST_F(ServeFixture, InvalidJsonNamesThePosition) {
  for (const char* line : {"{\"jsonrpc\":", "{} {}", "{'a':1}", "nul"}) {
    SCOPED_TRACE(line);
    LineOutcome out = handle(line);
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->rfind(R"({"error":{"code":-32700,"message":"invalid JSON: )", 0), 0u) << *out.response;
    EXPECT_NE(out.response->find(" line 1 column "), std::string::npos) << *out.response;
    EXPECT_NE(out.response->find(R"("id":null)"), std::string::npos);
  }
}

// Lines the handler treats as blank, including one made only of multi-byte sequences, yield
// neither a response nor a diagnostic.
TEST_F(ServeFixture, BlankLinesAndNotificationsStayQuiet) {
  for (const char* line : {"\n", "   \r\n", "\t\n", "", "\xc2\xa0\xe3\x80\x80\n"}) {
    LineOutcome out = handle(line);
    EXPECT_FALSE(out.response);
    EXPECT_FALSE(out.diagnostic);
  }
  // The multi-byte bytes around the object are trimmed before parsing. As a notification for
  // hello, the request succeeds silently.
  LineOutcome ok = handle(
      "\xc2\xa0"
      R"({"jsonrpc":"2.0","method":"hello"})"
      "\xe2\x80\xa8\n");
  EXPECT_FALSE(ok.response);
  EXPECT_FALSE(ok.diagnostic);

  // A failing notification sends nothing on the wire, but it yields a diagnostic line with the
  // method, code and message.
  LineOutcome bad = handle(R"({"jsonrpc":"2.0","method":"x"})");
  EXPECT_FALSE(bad.response);
  ASSERT_TRUE(bad.diagnostic);
  EXPECT_EQ(*bad.diagnostic, "vornd: notification x failed: [-32601] unknown method: x");
}

// The parser keeps the last value of a repeated key, so q-1 and hello win over first and nope.
// Response keys are sorted, which puts id before jsonrpc and result.
TEST_F(ServeFixture, SuccessEchoesTheIdAndTheLastDuplicateMemberWins) {
  LineOutcome out = handle(R"({"id":"first","jsonrpc":"2.0","method":"nope","id":"q-1","method":"hello"})");
  ASSERT_TRUE(out.response);
  EXPECT_EQ(out.response->rfind(R"({"id":"q-1","jsonrpc":"2.0","result":{"addrs":[)", 0), 0u) << *out.response;
  EXPECT_NE(out.response->find(R"("arch":"x86_64","caps":["stats","fs","daemon")"), std::string::npos);
  EXPECT_NE(out.response->find(R"("os":"linux","version":"0.6.0"}})"), std::string::npos);
}

// The interval is clamped into [250, 3600000] ms, except 0, which is kept; null params mean 1000.
// The path "rel" is stored without a check. A fractional number, a negative number, a string
// interval and a non-string path are refused.
TEST_F(ServeFixture, SubscribeClampsAndRefusesBadIntervalsWithoutEffect) {
  struct Case {
    const char* params;
    const char* result;
  } cases[] = {
      {"null", R"({"interval_ms":1000,"ok":true})"},
      {R"({"interval_ms":10})", R"({"interval_ms":250,"ok":true})"},
      {R"({"interval_ms":86400000})", R"({"interval_ms":3600000,"ok":true})"},
      {R"({"interval_ms":0,"path":"rel"})", R"({"interval_ms":0,"ok":true})"},
      {R"({"interval_ms":1000.0})", "interval_ms must be a non-negative integer"},
      {R"({"interval_ms":-5})", "interval_ms must be a non-negative integer"},
      {R"({"interval_ms":"5"})", "interval_ms must be a number"},
      {R"({"interval_ms":300,"path":5})", "path must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    LineOutcome out = handle(std::string(R"({"jsonrpc":"2.0","id":1,"method":"stats.subscribe","params":)") + c.params +
                             "}");
    ASSERT_TRUE(out.response);
    EXPECT_NE(out.response->find(c.result), std::string::npos) << *out.response;
  }
  // The refused calls left the last accepted subscription alone.
  EXPECT_EQ(state.interval_ms->load(), 0u);
  EXPECT_EQ(state.path_slot->path, std::optional<std::string>("rel"));
  EXPECT_FALSE(state.worker_started);
}

// Data keys are sorted (errno, op, path), and the message reads op, path, then the OS text with
// its number. A NUL-path error has no errno, which is written as null rather than left out. The
// too-long response carries id null because the line was never parsed.
TEST(ServeResponses, ErrorDataIsSortedAndNullErrnoKept) {
  EXPECT_EQ(rpc_error_response(JsonValue(3), rpc_io_error("stat", "/x", 2)),
            R"({"error":{"code":-32000,"data":{"errno":2,"op":"stat","path":"/x"},)"
            R"j("message":"stat /x: No such file or directory (os error 2)"},"id":3,"jsonrpc":"2.0"})j");
  EXPECT_NE(rpc_error_response(std::nullopt, rpc_io_error_nul_path("read", "/a")).find(R"("errno":null)"),
            std::string::npos);
  EXPECT_EQ(serve_line_too_long_response(),
            R"({"error":{"code":-32700,"message":"request line exceeds 4194304 bytes"},"id":null,"jsonrpc":"2.0"})");
}

// Feeds `input` through a pipe from another thread and collects the reader's items.
std::vector<LineReader::Item> read_all(const std::string& input, size_t limit) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of any child the process starts.
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::write(fds[1], input.data() + off, std::min<size_t>(input.size() - off, 7));
      // A failed write ends the loop rather than retrying forever.
      if (n <= 0) break;
      off += static_cast<size_t>(n);
      // Small pieces, apart in time, so lines straddle reads.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ::close(fds[1]);
  });
  LineReader reader(fds[0], limit);
  std::vector<LineReader::Item> items;
  // The loop reads until End, which arrives once the writer has closed its end and the data is
  // drained. A failed next() is flagged by EXPECT_TRUE and also ends the loop.
  for (;;) {
    auto item = reader.next();
    EXPECT_TRUE(item);
    if (!item || item->kind == LineReader::Kind::End) break;
    items.push_back(*item);
  }
  writer.join();
  ::close(fds[0]);
  return items;
}

// The limit counts the newline. "0123456789\n" is exactly 11 bytes and passes, while eleven digits
// plus a newline, 12 bytes, is TooLong. After an overlong line the reader drops bytes up to the
// next newline, so "ok\n" arrives whole.
TEST(LineReader, BoundCountsTheNewlineAndTheNextLineSurvives) {
  using K = LineReader::Kind;
  auto items = read_all(
      "0123456789\n"
      "01234567890\n"
      "ok\n" +
          std::string(40, 'x') + "\nlast",
      11);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].kind, K::Line);  // exactly 11 bytes with its newline
  EXPECT_EQ(items[0].line, "0123456789\n");
  EXPECT_EQ(items[1].kind, K::TooLong);
  EXPECT_EQ(items[2].line, "ok\n");
  EXPECT_EQ(items[3].kind, K::TooLong);  // dropped while scanning
  EXPECT_EQ(items[4].line, "last");      // no newline at the end

  // Thirty bytes with no newline exceed the limit and end as TooLong at end of input. Empty input
  // yields no items.
  auto tail = read_all("a\n" + std::string(30, 'y'), 11);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[1].kind, K::TooLong);
  EXPECT_TRUE(read_all("", 11).empty());
}

// Both requests are answered in input order, each followed by a newline, and the blank line
// between them produces nothing. The input end is closed before serve_loop runs, so the loop
// reaches end of input and returns true.
TEST(ServeLoop, AnswersInOrderAndEndsAtEndOfInput) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"nope"})"
                      "\n\n"
                      R"({"jsonrpc":"2.0","id":2,"method":"nope"})";
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  ServeState state(out[1]);
  state.start_worker = false;
  EXPECT_TRUE(serve_loop(state, in[0]));
  ::close(out[1]);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, R"({"error":{"code":-32601,"message":"unknown method: nope"},"id":1,"jsonrpc":"2.0"})"
                 "\n"
                 R"({"error":{"code":-32601,"message":"unknown method: nope"},"id":2,"jsonrpc":"2.0"})"
                 "\n");
  ::close(in[0]);
  ::close(out[0]);
}

// The output read end is closed first, so writing the response fails with EPIPE. SIGPIPE is
// ignored for the call so the test process survives, and serve_loop still returns true.
TEST(ServeLoop, ABrokenPipeIsSuccess) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ::close(out[0]);
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"nope"})"
                      "\n";
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(in[1]);
  ServeState state(out[1]);
  state.start_worker = false;
  auto prev = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_TRUE(serve_loop(state, in[0]));
  ::signal(SIGPIPE, prev);
  ::close(in[0]);
  ::close(out[1]);
}

TEST(ServeDispatch, ClampAndAddressFilter) {
  // 0 is kept as is; other values are clamped into [250, 3600000].
  EXPECT_EQ(clamp_tick_interval(0), 0u);
  EXPECT_EQ(clamp_tick_interval(1), 250u);
  EXPECT_EQ(clamp_tick_interval(250), 250u);
  EXPECT_EQ(clamp_tick_interval(4000000), 3600000u);

  // Only the family and address are filled in; the port stays zero.
  auto v4 = [](const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return shareable_address_text(reinterpret_cast<sockaddr*>(&a));
  };
  auto v6 = [](const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return shareable_address_text(reinterpret_cast<sockaddr*>(&a));
  };
  EXPECT_EQ(v4("192.168.1.5"), "192.168.1.5");
  EXPECT_EQ(v4("0.0.0.0"), "");
  EXPECT_EQ(v4("127.3.0.1"), "");
  EXPECT_EQ(v4("224.0.0.1"), "");
  EXPECT_EQ(v4("239.255.255.250"), "");
  EXPECT_EQ(v4("240.0.0.1"), "240.0.0.1");
  EXPECT_EQ(v6("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1");  // RFC 5952 form
  EXPECT_EQ(v6("2001:db8:0:1:1:1:1:1"), "2001:db8:0:1:1:1:1:1");
  // ::, ::1, fe80::1 through febf::1 and the multicast ff02::1 are dropped, while fec0::1, just
  // past febf, is kept. A null sockaddr gives empty text.
  EXPECT_EQ(v6("::"), "");
  EXPECT_EQ(v6("::1"), "");
  EXPECT_EQ(v6("fe80::1"), "");
  EXPECT_EQ(v6("febf::1"), "");
  EXPECT_EQ(v6("fec0::1"), "fec0::1");
  EXPECT_EQ(v6("ff02::1"), "");
  EXPECT_EQ(shareable_address_text(nullptr), "");
}

}  // namespace
}  // namespace vorn::daemon
