// The remote-access front-ends without a daemon: the link read from stdin,
// the host fingerprint, the device-code timing, the calls the `devices` and
// `shares` arguments ask for, and the terminal QR drawing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vorn/daemon/cli/yonder_cli.hpp"

namespace vorn::daemon {
namespace {

// Unwraps the parse result at once; every text passed here is a JSON literal written in the test.
JsonValue json(std::string_view text) { return JsonValue::parse(text).value(); }

// The link read from a pipe holding `input`, and what stays in the pipe.
std::pair<std::string, std::string> read_from(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  auto got = read_link_line(fds[0]);
  // Whatever read_link_line left unread, up to 8192 bytes. That is enough for every case here.
  std::string rest(8192, '\0');
  ssize_t n = ::read(fds[0], rest.data(), rest.size());
  // A read of 0 (end of file) or -1 (error) leaves the rest empty.
  rest.resize(n > 0 ? static_cast<size_t>(n) : 0);
  ::close(fds[0]);
  // Failures become "error: " plus their text, so both outcomes compare as one string.
  return {got ? *got : "error: " + got.error_text(), rest};
}

// Only the first line counts, so a blank first line is an error even when a link follows. CR,
// tabs, spaces, the ideographic space and the no-break space are trimmed. At most 4096 bytes are
// allowed: 4096 bytes ending at end of file pass, but 4096 plus a newline do not. For 5000 bytes
// the reader has consumed 4097 before refusing, so 903 stay in the pipe.
TEST(ReadLinkLine, TrimsLimitsAndStopsAtTheLineEnd) {
  struct Case {
    std::string input, result, rest;
  } cases[] = {
      {"", "error: no pairing link on stdin", ""},
      {" \t \n", "error: no pairing link on stdin", ""},
      {"\n  vorn://late\n", "error: no pairing link on stdin", "  vorn://late\n"},
      {"  vorn://yonder/pair?v=1  \r\n", "vorn://yonder/pair?v=1", ""},
      {"\u3000link\u00a0\n", "link", ""},
      {"first\nsecond\n", "first", "second\n"},
      {"no line end", "no line end", ""},
      {std::string(4095, 'a') + "\n", std::string(4095, 'a'), ""},
      {std::string(4096, 'a'), std::string(4096, 'a'), ""},
      {std::string(4096, 'a') + "\n", "error: pairing link is too long", ""},
      {std::string(5000, 'a'), "error: pairing link is too long", std::string(5000 - 4097, 'a')},
      {"bad \xff byte\n", "error: read link: stream did not contain valid UTF-8", ""},
  };
  for (const auto& c : cases) {
    auto [result, rest] = read_from(c.input);
    EXPECT_EQ(result, c.result) << c.input.substr(0, 40);
    EXPECT_EQ(rest, c.rest) << c.input.substr(0, 40);
  }
}

// Descriptor -1 fails with EBADF, and the error carries the system's text and errno 9 in the "(os
// error N)" form.
TEST(ReadLinkLine, AReadErrorIsTheSystemsDescription) {
  auto got = read_link_line(-1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error_text(), "read link: Bad file descriptor (os error 9)");
}

// A 43-character id is accepted and hashed. An id that is absent, not a string, or whose device is
// null or not an object is "missing". An id that is a string but too short or empty is "invalid".
TEST(HostFingerprint, FromTheStatusDeviceId) {
  struct Case {
    const char* status;
    const char* result;
  } cases[] = {
      {R"({"device":{"id":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})",
       "SHA256:Zmh6rfhivXdsj8GLjp-OIAiXFIVu4jOzkCpZHQ1fKSU"},
      {R"({"device":{}})", "error: host identity missing"},
      {R"({"device":{"id":7}})", "error: host identity missing"},
      {R"({"device":null})", "error: host identity missing"},
      {R"([])", "error: host identity missing"},
      {R"({"device":{"id":"AAAA"}})", "error: invalid host identity"},
      {R"({"device":{"id":""}})", "error: invalid host identity"},
  };
  for (const auto& c : cases) {
    auto got = host_fingerprint(json(c.status));
    EXPECT_EQ(got ? *got : "error: " + got.error_text(), c.result) << c.status;
  }
  // Padding and the standard alphabet are the decoder's own refusals.
  for (const char* id :
       {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "+AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    auto got = host_fingerprint(json(std::string(R"({"device":{"id":")") + id + "\"}}"));
    ASSERT_FALSE(got) << id;
    EXPECT_TRUE(got.error_text().starts_with("invalid base64")) << got.error_text();
  }
}

// Only trust "trusted" together with role "host" counts. A missing account or a missing field
// gives false, not an error.
TEST(AccountJoinedAsHost, NeedsTrustedAndHost) {
  struct Case {
    const char* status;
    bool joined;
  } cases[] = {
      {R"({"account":{"trust":"trusted","role":"host"}})", true},
      {R"({"account":{"trust":"trusted","role":"device"}})", false},
      {R"({"account":{"trust":"pending","role":"host"}})", false},
      {R"({"account":{"role":"host"}})", false},
      {R"({"account":null})", false},
      {R"({})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(account_joined_as_host(json(c.status)), c.joined) << c.status;
}

// With no value, or one that is not a non-negative integer (a string, -1, 2.5, null), the interval
// is 5. Zero is raised to 1 and anything above 30 is capped at 30.
TEST(DeviceCode, IntervalAndExpiry) {
  struct Case {
    const char* value;  // nullptr: absent
    std::uint64_t interval;
  } intervals[] = {{nullptr, 5}, {"0", 1},     {"1", 1},  {"7", 7},   {"30", 30}, {"120", 30},
                   {"300", 30},  {"\"7\"", 5}, {"-1", 5}, {"2.5", 5}, {"null", 5}};
  for (const auto& c : intervals) {
    JsonValue v = c.value ? json(c.value) : JsonValue();
    EXPECT_EQ(device_code_interval(c.value ? &v : nullptr), c.interval) << (c.value ? c.value : "absent");
  }
  // With now = 100, an integer expiry is kept as an absolute time, even one in the past (5). An
  // absent, negative or string expiry gives now plus 600, so 700.
  JsonValue at = json("1700000000"), past = json("5"), negative = json("-5"), text = json("\"9\"");
  EXPECT_EQ(device_code_expiry(&at, 100), 1700000000u);
  EXPECT_EQ(device_code_expiry(&past, 100), 5u);
  EXPECT_EQ(device_code_expiry(nullptr, 100), 700u);
  EXPECT_EQ(device_code_expiry(&negative, 100), 700u);
  EXPECT_EQ(device_code_expiry(&text, 100), 700u);
}

// The complete URI wins when given. Otherwise the reply's verification_uri is used, and a
// non-string one gives nullopt.
TEST(DeviceCode, VerificationUriPrefersTheCompleteOne) {
  std::string complete = "vorn://yonder/device?code=AB";
  JsonValue reply = json(R"({"verification_uri":"https://r/device"})");
  EXPECT_EQ(json_verification_uri(&complete, reply), complete);
  EXPECT_EQ(json_verification_uri(nullptr, reply), "https://r/device");
  EXPECT_EQ(json_verification_uri(nullptr, json(R"({"verification_uri":5})")), std::nullopt);
}

// Renders a call as "method params-json", or a failure as "error: text", for one-string
// comparison.
std::string call_text(const Result<RemoteCall>& call) {
  return call ? call->method + " " + call->params.dump() : "error: " + call.error_text();
}

// With no arguments the call lists devices. Exactly two arguments, a pair id and a lowercase
// "view" or "type", set the permission. Any other count or word gives the usage error.
TEST(RemoteCalls, DevicesArguments) {
  const std::string usage = "error: usage: vornd devices [<pair-id> view|type]";
  struct Case {
    Args args;
    std::string call;
  } cases[] = {
      {{}, "remote.devices.list {}"},
      {{"acct:x", "view"}, R"(remote.devices.setPermission {"pairId":"acct:x","permission":"view"})"},
      {{"p1", "type"}, R"(remote.devices.setPermission {"pairId":"p1","permission":"type"})"},
      {{"p1"}, usage},
      {{"p1", "TYPE"}, usage},
      {{"p1", "write"}, usage},
      {{"p1", "view", "x"}, usage},
  };
  for (const auto& c : cases) EXPECT_EQ(call_text(devices_call(c.args)), c.call);
}

// The revoke code passes through untouched, space included. "new <id> view|type" starts a share
// pairing that always requires a PIN, with allowTyping true only for "type". The words are
// case-sensitive, extra arguments are refused, and "list" is not a subcommand.
TEST(RemoteCalls, SharesArguments) {
  const std::string usage = "error: usage: vornd shares [new <session-id> view|type | revoke <code>]";
  struct Case {
    Args args;
    std::string call;
  } cases[] = {
      {{}, "remote.share.list {}"},
      {{"revoke", "C 1"}, R"(remote.share.revoke {"code":"C 1"})"},
      {{"new", "s1", "view"},
       R"(remote.pair.start {"allowTyping":false,"kind":"share","paneId":"s1","requirePin":true})"},
      {{"new", "s1", "type"},
       R"(remote.pair.start {"allowTyping":true,"kind":"share","paneId":"s1","requirePin":true})"},
      {{"revoke"}, usage},
      {{"REVOKE", "c"}, usage},
      {{"new", "s1"}, usage},
      {{"New", "s1", "view"}, usage},
      {{"new", "s1", "View"}, usage},
      {{"new", "s1", "view", "x"}, usage},
      {{"list"}, usage},
  };
  for (const auto& c : cases) EXPECT_EQ(call_text(shares_call(c.args)), c.call);
}

// Splits text into lines without their '\n'. A final newline adds no empty last line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// 21 modules plus a 4-module quiet zone on each side gives 29 columns and 29 rows. Two rows per
// text line gives 15 lines. Light is drawn as a full block and dark as a space.
TEST(QrDrawing, TwoRowsALineWithAQuietZone) {
  // A 21-module code, all dark but for its last row.
  auto lines = lines_of(qr_drawing(21, [](int, int y) { return y != 20; }));
  ASSERT_EQ(lines.size(), 15u);
  const std::string light = repeat("\u2588", 29);
  for (size_t i : {0u, 1u, 13u, 14u}) EXPECT_EQ(lines[i], light) << i;
  const std::string edge = repeat("\u2588", 4);
  EXPECT_EQ(lines[2], edge + std::string(21, ' ') + edge);
  // Rows 18 and 19 dark; row 20 light like the quiet zone's row 21 below it.
  EXPECT_EQ(lines[11], edge + std::string(21, ' ') + edge);
  EXPECT_EQ(lines[12], light);
  auto last_code_line = lines_of(qr_drawing(21, [](int, int y) { return y != 19; }))[11];
  EXPECT_EQ(last_code_line, edge + repeat("\u2584", 21) + edge);

  // An odd total height: the last line's lower row lies past the quiet zone.
  auto one = lines_of(qr_drawing(1, [](int, int) { return true; }));
  ASSERT_EQ(one.size(), 5u);
  EXPECT_EQ(one[2], edge + "\u2584" + edge);
  EXPECT_EQ(one[4], repeat("\u2588", 9));
  auto upper = lines_of(qr_drawing(2, [](int, int y) { return y == 1; }));
  EXPECT_EQ(upper[2], edge + "\u2580\u2580" + edge);
}

}  // namespace
}  // namespace vorn::daemon
