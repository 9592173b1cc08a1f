// The usage text and each verb's part of it, which `<verb> --help` prints.
#include <gtest/gtest.h>

#include "vorn/daemon/cli/verbs.hpp"

namespace vorn::daemon {
namespace {

// The expected part of each verb: the first line after the "USAGE:" header and the text that part
// ends with. The aliases list, pair and unpair expect exactly the lines of ls, join and leave.
TEST(VerbUsage, EachVerbGetsItsOwnLinesOfTheUsageText) {
  struct Case {
    const char* verb;
    const char* first_line;  // after "USAGE:"
    const char* last_line;
  } cases[] = {
      {"run", "    vornd run [--detach]", "into the background once it is listening\n"},
      {"connect", "    vornd connect ", "client over `ssh -T`; starts the daemon\n"},
      {"attach", "    vornd attach [--raw]", "session is created; an existing session ignores it.\n"},
      {"ls", "    vornd ls [--json]", "Sessions\n"},
      {"list", "    vornd ls [--json]", "Sessions\n"},
      {"new", "    vornd new [<name>]", "session is created; an existing session ignores it.\n"},
      {"kill", "    vornd kill <name|id>", "Hang a session's shell up\n"},
      {"who", "    vornd who [--json]", "Connected clients and their sessions\n"},
      {"log", "    vornd log [-n N]", "The audit log\n"},
      {"serve", "    vornd serve ", "(host stats, read-only file browsing)\n"},
      {"install", "    vornd install --from <path>", "session ends\n"},
      {"restart", "    vornd restart [--yes]", "ends every session, so it asks first\n"},
      {"uninstall", "    vornd uninstall [--yes]", "remove with --yes\n"},
      {"join", "    vornd join ", "shell history)\n"},
      {"pair", "    vornd join ", "shell history)\n"},
      {"leave", "    vornd leave ", "Sign the live daemon out of Yonder\n"},
      {"unpair", "    vornd leave ", "Sign the live daemon out of Yonder\n"},
      {"devices", "    vornd devices ", "List devices or update permission\n"},
      {"shares", "    vornd shares [new <id>", "revoke <code>]\n"},
      {"quic-bootstrap", "    vornd quic-bootstrap ", "SSH-authenticated QUIC connection offer\n"},
  };
  // Each verb's part must open with the header and its own usage line, end with the expected text,
  // come from the shared usage text, and hold no second verb's usage line.
  for (const auto& c : cases) {
    auto usage = verb_usage(c.verb);
    ASSERT_TRUE(usage) << c.verb;
    EXPECT_TRUE(usage->starts_with(std::string("USAGE:\n") + c.first_line)) << *usage;
    EXPECT_TRUE(usage->ends_with(c.last_line)) << *usage;
    // Lines of the usage text itself, and of no other verb.
    std::string_view body = std::string_view(*usage).substr(7);
    EXPECT_NE(usage_text().find(
                  body.substr(0, body.find("\n\n") == std::string_view::npos ? body.size() : body.find("\n\n") + 1)),
              std::string_view::npos)
        << c.verb;
    // The body begins with its own "    vornd " line at offset 0, so the search starts at 1 and
    // must find no later verb line.
    EXPECT_EQ(body.find("    vornd ", 1), std::string_view::npos) << *usage;
  }
}

// Version and help flags, the empty word, an unknown verb, the prefix "l" and the wrongly cased
// "Ls" all give no usage part, so lookup needs the exact verb.
TEST(VerbUsage, WordsWithoutUsageLines) {
  for (const char* word : {"version", "-V", "--version", "help", "-h", "--help", "", "frobnicate", "l", "Ls"})
    EXPECT_FALSE(verb_usage(word)) << word;
}

}  // namespace
}  // namespace vorn::daemon
