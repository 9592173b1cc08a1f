// Device attributes, status and mode reports as the bytes the shell gets,
// and the reply filter's gate.
#include <gtest/gtest.h>

#include "emu.hpp"

namespace vorn::celerix_vt::testing {
namespace {

// Each case is one stream fed to a fresh terminal and the exact bytes expected back. An empty
// reply means the stream must produce no reply at all.
struct ReplyCase {
  const char* name;
  std::string input;
  std::string reply;
};

// gtest calls this hook to print a failing parameter, so a failure shows the case name instead of
// raw escape bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class Replies : public ::testing::TestWithParam<ReplyCase> {};

// A new Emu per case means no mode or cursor left by another case can change the answer. replies()
// is compared whole, so any extra reply also fails the case.
TEST_P(Replies, BytesForTheShell) {
  Emu e;
  e.feed(GetParam().input);
  EXPECT_EQ(e.replies(), GetParam().reply);
}

const ReplyCase kReplyCases[] = {
    {"da1", "\x1b[c", "\x1b[?62;4;22c"},
    {"da1_zero", "\x1b[0c", "\x1b[?62;4;22c"},
    {"decid", "\x1bZ", "\x1b[?62;4;22c"},
    {"da1_nonzero_nothing", "\x1b[1c", ""},
    {"da2", "\x1b[>c", "\x1b[>0;2600;1c"},
    {"da2_zero", "\x1b[>0c", "\x1b[>0;2600;1c"},
    {"da3_not_term", "\x1b[=c", ""},
    {"da_question_nothing", "\x1b[?c", ""},
    {"dsr_ok", "\x1b[5n", "\x1b[0n"},
    {"cpr_home", "\x1b[6n", "\x1b[1;1R"},
    {"cpr", "\x1b[4;11H\x1b[6n", "\x1b[4;11R"},
    {"cpr_origin_counts_from_screen", "\x1b[6;20r\x1b[?6h\x1b[6n", "\x1b[6;1R"},
    {"dsr_other_nothing", "\x1b[7n", ""},
    {"decrqm_2026", "\x1b[?2026$p", "\x1b[?2026;2$y"},
    {"decrqm_3", "\x1b[?3$p", "\x1b[?3;0$y"},
    {"decrqm_12_default", "\x1b[?12$p", "\x1b[?12;2$y"},
    {"decrqm_25", "\x1b[?25$p", "\x1b[?25;1$y"},
    {"decrqm_1049_on", "\x1b[?1049h\x1b[?1049$p", "\x1b[?1049;1$y"},
    {"decrqm_unknown", "\x1b[?4242$p", "\x1b[?4242;0$y"},
    {"decrqm_5_reported", "\x1b[?5h\x1b[?5$p", "\x1b[?5;1$y"},
    {"rqm_insert", "\x1b[4h\x1b[4$p", "\x1b[4;1$y"},
    {"rqm_newline", "\x1b[20$p", "\x1b[20;2$y"},
    {"rqm_8", "\x1b[8$p", "\x1b[8;2$y"},
    {"rqm_absent", "\x1b[$p", "\x1b[0;0$y"},
    {"two_in_order", "\x1b[5n\x1b[6n", "\x1b[0n\x1b[1;1R"},
    {"bell_title_clipboard_nothing", "\x07\x1b]2;t\x07\x1b]52;c;aGk=\x07\x1b[14t", ""},
};

// Each case name becomes the test's suffix, so names must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Term, Replies, ::testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// reply_allowed rules by the cases: a cursor report passes with two parameters, numeric or empty,
// but not with one, none or a letter. The secondary attribute form passes only with parameters. A
// mode report passes only with a parameter and the $ before y. OSC, DCS and plain text never pass.
TEST(TermReplyFilter, Gate) {
  struct {
    std::string text;
    bool pass;
  } cases[] = {
      {"\x1b[5R", false},
      {"\x1b[1;2R", true},
      {"\x1b[;R", true},
      {"\x1b[R", false},
      {"\x1b[1;xR", false},
      {"\x1b[>c", false},
      {"\x1b[>1;2c", true},
      {"\x1b[?62c", true},
      {"\x1b[=1c", false},
      {"\x1b[0n", true},
      {"\x1b[3n", false},
      {"\x1b[?$y", false},
      {"\x1b[$y", false},
      {"\x1b[?1;2$y", true},
      {"\x1b[4;1$y", true},
      {"\x1b[4;1y", false},
      {"\x1b]11;rgb:0/0/0\x07", false},
      {"\x1bP>|x\x1b\\", false},
      {"ab", false},
  };
  // substr(1) drops the leading ESC so the failure message prints readably.
  for (const auto& c : cases) EXPECT_EQ(reply_allowed(c.text), c.pass) << c.text.substr(1);
}

// Four events go through the filter in order. The primary reply "\x1b[?6c" comes out as the full
// primary answer. The bell leaves nothing, and so does a title whose text looks like a reply. The
// status reply passes unchanged.
TEST(TermReplyFilter, RewritesPrimaryAndDropsNotifications) {
  ReplyBuffer buf;
  term_reply_filter(buf, TermEvent::reply("\x1b[?6c"));
  term_reply_filter(buf, TermEvent::of(TermEventKind::Bell));
  TermEvent title = TermEvent::of(TermEventKind::Title);
  title.text = "\x1b[0n";
  term_reply_filter(buf, title);
  term_reply_filter(buf, TermEvent::reply("\x1b[0n"));
  EXPECT_EQ(buf.take(), "\x1b[?62;4;22c\x1b[0n");
  // take() hands over the collected bytes and leaves the buffer empty.
  EXPECT_TRUE(buf.empty());
}

// The results fit major*10000 + minor*100 + patch: "1.2.3" gives 10203 and "0.26.0-pre" gives
// 2600. In "1.x.+3-pre" the x counts as 0 and "+3" as 3, giving 10003.
TEST(TermReplyFilter, VersionNumber) {
  EXPECT_EQ(da_version_number("0.26.0-pre"), 2600u);
  EXPECT_EQ(da_version_number("1.2.3"), 10203u);
  EXPECT_EQ(da_version_number("1.x.+3-pre"), 10003u);
  EXPECT_EQ(da_version_number(""), 0u);
}

}  // namespace
}  // namespace vorn::celerix_vt::testing
