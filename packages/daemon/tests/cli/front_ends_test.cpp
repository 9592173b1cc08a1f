// The printed forms of `who` and `restart`, the log tail, and the wording of
// a failed daemon start.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vorn/daemon/cli/front_ends.hpp"
#include "vorn/daemon/client/client.hpp"

namespace vorn::daemon {
namespace {

// Helper for literal JSON known to parse; it unwraps the parse result with value().
JsonValue json(std::string_view text) { return JsonValue::parse(text).value(); }

TEST(WhoLine, FieldsMarksAndSessions) {
  // `since` is seconds from the epoch, so 86400 is one day later, 1970-01-02; a session without a
  // name is shown as ?.
  EXPECT_EQ(who_line(json(R"({"client":"term/1.2","platform":"macos","client_id":"abc","via":"ssh","since":86400,)"
                          R"("sessions":[{"name":"work"},{"x":1},{"name":"play"}]})")),
            "term/1.2 (macos, abc) via ssh since 1970-01-02T00:00:00Z: work, ?, play");
  // A non-string or missing field prints ?, a missing since prints the epoch, and an empty session
  // list prints -.
  EXPECT_EQ(who_line(json(R"({"client":7,"sessions":[]})")), "? (?, ?) via ? since 1970-01-01T00:00:00Z: -");
  // A reply that is not an object still yields the placeholder line instead of failing.
  EXPECT_EQ(who_line(json(R"([1,2])")), "? (?, ?) via ? since 1970-01-01T00:00:00Z: -");
  // Control characters from a peer's name cannot reach the terminal.
  EXPECT_EQ(who_line(json(R"({"client":"a\u001b[2Jb"})")).substr(0, 9), "a\\x1b[2Jb");
}

// A fraction, a value too large to convert, and a string all fall back to the epoch.
TEST(WhoLine, SinceOutOfRangeOrFractionIsTheEpoch) {
  for (const char* v : {"1.5", "18446744073709551615", "\"10\""}) {
    JsonValue since = json(v);
    EXPECT_EQ(who_since_text(&since), "1970-01-01T00:00:00Z") << v;
  }
  EXPECT_EQ(who_since_text(nullptr), "1970-01-01T00:00:00Z");
  // 951868799 is the last second of 2000-02-29, so the date arithmetic must treat 2000 as a leap
  // year.
  JsonValue leap = json("951868799");
  EXPECT_EQ(who_since_text(&leap), "2000-02-29T23:59:59Z");
}

// The rotated file is read before the current one, lines are split on LF with a trailing CR
// dropped, and the last n lines are returned.
TEST(LogTail, RotatedFirstCrlfAndLimits) {
  auto dir = std::filesystem::temp_directory_path() / ("log-tail-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "vornd.log.1") << "old1\nold2\r\n";
  std::ofstream(dir / "vornd.log") << "new1\n\nnew3";
  using V = std::vector<std::string>;
  EXPECT_EQ(log_tail(dir, 50), (V{"old1", "old2", "new1", "", "new3"}));
  // The limit counts lines across both files, so 2 keeps only the empty line and "new3".
  EXPECT_EQ(log_tail(dir, 2), (V{"", "new3"}));
  EXPECT_EQ(log_tail(dir, 0), V{});
  // A file that is not valid UTF-8 is dropped entirely, while the current log is still read.
  std::ofstream(dir / "vornd.log.1") << "\xff\xfe bad\n";  // not UTF-8: skipped whole
  EXPECT_EQ(log_tail(dir, 50), (V{"new1", "", "new3"}));
  std::filesystem::remove_all(dir);
  // A missing directory yields no lines rather than an error.
  EXPECT_EQ(log_tail(dir, 50), V{});
}

TEST(ParseLogCount, NumbersAndRefusals) {
  EXPECT_EQ(*parse_log_count("-n", "+7"), 7u);
  // The full uint64 range is accepted; one more (18446744073709551616) overflows and is refused
  // below.
  EXPECT_EQ(*parse_log_count("-n", "18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "x", "18446744073709551616"}) {
    auto r = parse_log_count("--lines", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error_text(), std::string("--lines \"") + bad + "\": expected a number");
  }
}

// Titles are padded to 16 columns plus a space; a longer title is not cut, and only a single space
// follows it.
TEST(RestartListing, PadsTitlesTo16) {
  session_proto::PaneInfo a;
  a.pane_id = "s1";
  a.tab_title = "work";
  session_proto::PaneInfo b;
  b.pane_id = "s2";
  b.tab_title = "a-very-long-session-name";
  EXPECT_EQ(restart_session_listing({a, b}),
            "vornd restart would end 2 session(s):\n"
            "  work             s1\n"
            "  a-very-long-session-name s2\n"
            "\nNothing done. Re-run with --yes to end them and restart.\n");
}

// Surrounding whitespace is trimmed and every leading "vornd: " is removed; an empty result
// becomes "failed", and a prefix that is not at the start stays.
TEST(SpawnFailureText, TrimsAndDropsLeadingPrefixes) {
  EXPECT_EQ(spawn_failure_text("  vornd: vornd: bind /x: Permission denied\n"), "bind /x: Permission denied");
  EXPECT_EQ(spawn_failure_text(" \n"), "failed");
  EXPECT_EQ(spawn_failure_text("\tvornd: vornd: x "), "x");
  EXPECT_EQ(spawn_failure_text("oops vornd: x"), "oops vornd: x");
}

}  // namespace
}  // namespace vorn::daemon
