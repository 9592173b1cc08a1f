// Terminal query replies: the worker's query scanner and answers, their order
// among the Term's replies, and the raw-attach query filter.
#include "vorn/daemon/session/replies.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::daemon {
namespace {

const std::string ESC = "\x1b";
const std::string CSI = ESC + "[";
const std::string DCS = ESC + "P";
const std::string ST = ESC + "\\";

// A Term stand-in: each feed of n bytes replies "<n>", so the tests can see
// where the worker's answers land among the Term's replies.
class FakeTerm final : public QueryTerm {
 public:
  void feed(std::string_view bytes) override {
    fed += bytes;
    if (!bytes.empty()) pending += "<" + std::to_string(bytes.size()) + ">";
  }
  std::string take_replies() override { return std::exchange(pending, {}); }
  QueryFacts facts() override { return facts_; }

  std::string fed;
  std::string pending;
  QueryFacts facts_;
};

std::string answer(const std::string& input, QueryFacts facts = {}) {
  QueryScanner s;
  FakeTerm term;
  term.facts_ = facts;
  std::string out = replies_answer_output(s, input, term);
  EXPECT_EQ(term.fed, input);  // every byte reaches the Term, once, in order
  return out;
}

TEST(QueryReplies, WhichQueriesTheWorkerAnswers) {
  const std::string xtversion = DCS + ">|vorn(0.6.0)" + ST;
  QueryFacts facts;
  facts.line = 4;
  facts.column = 11;
  facts.unit_id = 0x00ABCDEF;
  // Each case is fed as one request: the Term replies once, then the worker.
  struct Case {
    std::string input;
    std::string worker_answer;
  };
  const std::vector<Case> cases = {
      {CSI + ">q", xtversion},
      {CSI + ">0q", xtversion},
      {CSI + ">1q", ""},
      {CSI + "?6n", CSI + "?4;11R"},
      {CSI + "6n", ""},  // the Term's own cursor report
      {CSI + "=c", DCS + "!|00ABCDEF" + ST},
      {CSI + "=0c", DCS + "!|00ABCDEF" + ST},
      {CSI + "=1c", ""},
      {DCS + "$qm" + ST, DCS + "0$r" + ST},
      {DCS + "$q" + ST, DCS + "0$r" + ST},
      {DCS + "+q" + ST, ""},
      {CSI + "?6\x18n", ""},                     // CAN abandons it
      {CSI + "?" + ESC + "[>q", xtversion},      // ESC restarts inside a CSI
      {DCS + "$q" + ESC + "[>q", xtversion},     // and inside a DCS
      {ESC + ESC + "[>q", xtversion},
      {CSI + std::string(70, '1') + ">q", ""},  // overflow
      {DCS + "$q" + std::string(70, 'm') + ST, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(answer(c.input, facts), "<" + std::to_string(c.input.size()) + ">" + c.worker_answer);
  }
  EXPECT_EQ(answer(""), "");
}

TEST(QueryReplies, CursorStyleReport) {
  struct Case {
    CursorShape shape;
    bool blinking;
    std::string code;
  };
  const std::vector<Case> cases = {
      {CursorShape::Block, false, "2"},    {CursorShape::Block, true, "1"}, {CursorShape::Underline, false, "4"},
      {CursorShape::Underline, true, "3"}, {CursorShape::Bar, false, "6"},  {CursorShape::Bar, true, "5"},
      {CursorShape::Other, false, "2"},
  };
  for (const auto& c : cases) {
    QueryFacts f;
    f.shape = c.shape;
    f.blinking = c.blinking;
    EXPECT_EQ(answer(DCS + "$q q" + ST, f), "<8>" + DCS + "1$r" + c.code + " q" + ST);
  }
}

TEST(QueryReplies, RepliesLeaveInStreamOrder) {
  // Two queries: each answer after the Term's replies to everything before it.
  EXPECT_EQ(answer("ab" + CSI + ">q" + "cde" + CSI + "?6n" + "f"),
            "<6>" + DCS + ">|vorn(0.6.0)" + ST + "<8>" + CSI + "?1;1R" + "<1>");
}

TEST(QueryReplies, QuerySplitAcrossRequestsIsAnsweredOnce) {
  QueryScanner s;
  FakeTerm term;
  EXPECT_EQ(replies_answer_output(s, "x" + CSI + ">", term), "<4>");
  EXPECT_EQ(replies_answer_output(s, "qyz", term), "<1>" + DCS + ">|vorn(0.6.0)" + ST + "<2>");
  EXPECT_EQ(replies_answer_output(s, "q", term), "<1>");
}

TEST(QueryReplies, UnitIdIsStableFnv1a) {
  // FNV-1a of no bytes at all is the offset basis; check the known vectors by
  // hashing "a" then the uid bytes by hand.
  uint32_t h = 0x811C9DC5u;
  for (uint8_t b : {uint8_t('a'), uint8_t(0), uint8_t(0), uint8_t(0x03), uint8_t(0xE8)}) {
    h ^= b;
    h *= 0x01000193u;
  }
  EXPECT_EQ(replies_unit_id("a", 1000), h);
  EXPECT_EQ(replies_unit_id("host", 1000), replies_unit_id("host", 1000));
  EXPECT_NE(replies_unit_id("host", 1000), replies_unit_id("host", 1001));
  EXPECT_NE(replies_unit_id("host", 1000), replies_unit_id("hosu", 1000));
  QueryFacts f;
  f.unit_id = 0x1;
  EXPECT_EQ(replies_answer({0, QueryKind::TertiaryDa, {}}, f), DCS + "!|00000001" + ST);
}

std::string filter_all(const std::string& input) {
  QueryFilter f;
  return replies_filter_queries(f, input);
}

TEST(QueryFilter, RemovesAnsweredQueries) {
  const std::vector<std::string> removed = {
      CSI + "c",       CSI + "0c", CSI + ">c",  CSI + "=c",       CSI + ">0c",
      CSI + "=0c",     CSI + "5n", CSI + "6n",  CSI + "?6n",      CSI + "25$p",
      CSI + "?2004$p", CSI + ">q", CSI + ">0q", DCS + "$qm" + ST, DCS + "$q q" + ST,
  };
  for (const auto& q : removed) {
    SCOPED_TRACE(q);
    EXPECT_EQ(filter_all("a" + q + "b"), "ab");
  }
}

TEST(QueryFilter, PassesEverythingElse) {
  const std::vector<std::string> passed = {
      CSI + "1c",
      CSI + "?5n",
      CSI + "$p",
      CSI + "?$p",
      CSI + ">1q",
      CSI + "6;1n",
      DCS + "+q" + ST,
      CSI + "1;31m",
      CSI + "?1049h",
      ESC + "]0;title\x07",
      ESC + "7",
      CSI + "6\x18n",  // CAN breaks the CSI; it is released as received
      DCS + "$q\x1a",  // SUB breaks the DCS
      CSI + std::string(70, '1') + "c",
      DCS + std::string(100, 'x') + ST,
      DCS + std::string(62, 'x') + ESC + ESC + ESC + ST,
      "plain text \xc3\xa9",
  };
  for (const auto& p : passed) {
    SCOPED_TRACE(p);
    EXPECT_EQ(filter_all(p), p);
  }
}

TEST(QueryFilter, LongDecrqssAtTheLimitIsStillRemoved) {
  // 62 bytes after ESC P: the terminator's ESC is the 65th held byte.
  EXPECT_EQ(filter_all(DCS + "$q" + std::string(60, 'm') + ST), "");
}

TEST(QueryFilter, SplitAtEveryPosition) {
  const std::string input = "ab" + CSI + "?6n" + "c" + DCS + "$qm" + ST + "d" + CSI + "1m" + "e";
  const std::string want = "abcd" + CSI + "1m" + "e";
  for (size_t cut = 0; cut <= input.size(); ++cut) {
    QueryFilter f;
    std::string out = replies_filter_queries(f, input.substr(0, cut));
    out += replies_filter_queries(f, input.substr(cut));
    ASSERT_EQ(out, want) << "cut at " << cut;
  }
  QueryFilter f;
  EXPECT_EQ(replies_filter_queries(f, "x" + ESC), "x");
  EXPECT_EQ(replies_filter_queries(f, "[6ny"), "y");
}

TEST(QueryFilter, EscapeRuns) {
  // The first ESC is written, the query after the second is removed.
  EXPECT_EQ(filter_all(ESC + ESC + "[6n"), ESC);
  // An ESC that abandons a CSI is itself the start of a query.
  EXPECT_EQ(filter_all(CSI + "1" + ESC + "[6n"), CSI + "1");
  // An ESC at the very end stays held.
  QueryFilter f;
  EXPECT_EQ(replies_filter_queries(f, "end" + ESC), "end");
  EXPECT_EQ(f.held, ESC);
}

TEST(QueryFilter, HoldsAtMostOneDcsWorth) {
  QueryFilter f;
  std::string out = replies_filter_queries(f, DCS + std::string(10000, '\x1b'));
  EXPECT_LE(f.held.size(), filter_held_max + 1);
  out += replies_filter_queries(f, "\\z");
  EXPECT_EQ(out, DCS + std::string(10000, '\x1b') + "\\z");
}

}  // namespace
}  // namespace vorn::daemon
