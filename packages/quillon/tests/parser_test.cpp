// The parser's state table, driven through the Processor with a recording
// performer: each row feeds bytes and compares the calls that come out.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "recorder.hpp"
#include "vorn/quillon/processor.hpp"

namespace vorn::quillon {
namespace {

using test::Recorder;
using Calls = std::vector<std::string>;

// One fixed time for every call, so no result depends on the clock.
const MonotonicTime kT0 = MonotonicTime(std::chrono::seconds(1000));

// Uses a fresh Processor and Recorder on every call, so no parser state passes from one input to
// the next.
Calls feed(std::string_view input) {
  Processor proc;
  Recorder rec;
  proc.advance(rec, input, kT0);
  proc.end_sync(rec, kT0);  // what an open update holds comes out at its deadline
  return rec.calls;
}

// One row of the table; name is printed when the row fails.
struct Case {
  const char* name;
  std::string input;
  Calls expected;
};

// Builds a CSI with count parameters, each 1. Example: count 3 gives ESC [ 1;1;1 m.
std::string csi_with_params(int count) {
  std::string s = "\x1b[";
  for (int i = 0; i < count; ++i) {
    if (i) s += ';';
    s += '1';
  }
  return s + "m";
}

// The call that csi_with_params(count) should record. Example: count 3 gives csi:[1;1;1]m.
std::string params_list(int count) {
  std::string s = "csi:[";
  for (int i = 0; i < count; ++i) {
    if (i) s += ';';
    s += '1';
  }
  return s + "]m";
}

// Concatenates piece count times; repeat(":1", 2) is ":1:1".
std::string repeat(std::string_view piece, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += piece;
  return s;
}

// U+FFFD in UTF-8, which invalid or cut input prints as in the rows below.
const std::string kFffd = "\xef\xbf\xbd";

TEST(ParserTable, TransitionsGiveTheExpectedCalls) {
  // The rows show how to read the expected calls. print: carries the text and exec: the control's
  // code in decimal. csi: carries the private marker and intermediates, then the bracketed
  // parameters, then the final byte. esc: carries the intermediates and the final byte. osc:
  // carries the arguments joined by |, then / and the code of the byte that ended the string (7,
  // 24, 26 or 27).
  const std::vector<Case> cases = {
      // ground text and controls
      {"plain text", "hello", {"print:hello"}},
      {"controls split the text", "a\r\nb", {"print:a", "exec:13", "exec:10", "print:b"}},
      {"DEL stays text",
       "a\x7f"
       "b",
       {"print:a\x7f"
        "b"}},
      {"CAN and SUB in text are executed",
       "a\x18"
       "b\x1a",
       {"print:a", "exec:24", "print:b", "exec:26"}},
      // CSI parameters
      {"CSI with two parameters", "\x1b[1;2H", {"csi:[1;2]H"}},
      {"CSI without parameters has one empty group", "\x1b[H", {"csi:[0]H"}},
      {"empty parameters are 0", "\x1b[;5H", {"csi:[0;5]H"}},
      {"parameter saturates", "\x1b[99999m", {"csi:[65535]m"}},
      {"6553 stays", "\x1b[6553x", {"csi:[6553]x"}},
      {"65539 saturates", "\x1b[65539x", {"csi:[65535]x"}},
      {"sub-parameters form one group", "\x1b[38:2::255:0:0m", {"csi:[38:2:0:255:0:0]m"}},
      {"semicolons form separate groups", "\x1b[38;2;255;0;0m", {"csi:[38;2;255;0;0]m"}},
      {"mixed groups", "\x1b[4:3;1m", {"csi:[4:3;1]m"}},
      {"32 parameters are dispatched", csi_with_params(32), {params_list(32)}},
      {"33 parameters are dropped", csi_with_params(33), {}},
      {"33 parameters then text", csi_with_params(33) + "x", {"print:x"}},
      {"32 slots of sub-parameters are dispatched",
       "\x1b[38" + repeat(":1", 31) + "m",
       {"csi:[38" + repeat(":1", 31) + "]m"}},
      {"33 slots of sub-parameters are dropped", "\x1b[38" + repeat(":1", 32) + "m", {}},
      {"33 slots across groups then a sequence", "\x1b[1" + repeat(";1:1", 16) + "m\x1b[5m", {"csi:[5]m"}},
      // controls and aborts inside sequences
      {"C0 inside CSI is executed at once", "\x1b[1\n0H", {"exec:10", "csi:[10]H"}},
      {"ESC ESC [ A", "\x1b\x1b[A", {"csi:[0]A"}},
      {"ESC restarts a sequence", "\x1b[1\x1b[2A", {"csi:[2]A"}},
      {"CAN aborts a CSI",
       "\x1b[1\x18"
       "A",
       {"exec:24", "print:A"}},
      {"SUB aborts an ESC",
       "\x1b\x1a"
       "A",
       {"exec:26", "print:A"}},
      {"C0 in ESC is executed",
       "\x1b\x07"
       "c",
       {"exec:7", "esc:c"}},
      {"high bytes inside CSI are ignored",
       "\x1b[1\xff"
       "2H",
       {"csi:[12]H"}},
      {"DEL inside CSI is ignored",
       "\x1b[1\x7f"
       "2H",
       {"csi:[12]H"}},
      {"high bytes inside ESC are ignored",
       "\x1b\x80"
       "7",
       {"esc:7"}},
      // private markers and intermediates
      {"private marker", "\x1b[?25h", {"csi:?[25]h"}},
      {"marker and intermediate", "\x1b[?1$p", {"csi:?$[1]p"}},
      {"intermediate", "\x1b[1 q", {"csi: [1]q"}},
      {"marker after a parameter drops the CSI", "\x1b[>1;?c", {}},
      {"C0 inside CsiIgnore is executed", "\x1b[1?\nm", {"exec:10"}},
      {"parameter after an intermediate drops the CSI",
       "\x1b[ 1q"
       "A",
       {"print:A"}},
      {"third intermediate drops a CSI", "\x1b[!!!p", {}},
      {"two intermediates", "\x1b[?$p", {"csi:?$[0]p"}},
      // ESC sequences
      {"ESC final",
       "\x1b"
       "7",
       {"esc:7"}},
      {"ESC with intermediate", "\x1b(0", {"esc:(0"}},
      {"ESC with three intermediates keeps two", "\x1b###8", {"esc:##8"}},
      {"ESC backslash alone does nothing", "\x1b\\A", {"print:A"}},
      {"ESC c",
       "\x1b"
       "c",
       {"esc:c"}},
      // OSC
      {"OSC arguments", "\x1b]0;a;b\x07", {"osc:0|a|b/7"}},
      {"OSC with no payload has one empty argument", "\x1b]\x07", {"osc:/7"}},
      {"OSC ended by CAN", "\x1b]2;x\x18", {"osc:2|x/24", "exec:24"}},
      {"OSC ended by SUB", "\x1b]2;x\x1a", {"osc:2|x/26", "exec:26"}},
      {"OSC ended by ESC backslash", "\x1b]2;t\x1b\\A", {"osc:2|t/27", "print:A"}},
      {"OSC ended by ESC and a CSI", "\x1b]2;t\x1b[1m", {"osc:2|t/27", "csi:[1]m"}},
      {"0x9C is OSC data",
       "\x1b]2;a\x9c"
       "b\x07",
       {"osc:2|a\x9c"
        "b/7"}},
      {"C0 inside OSC is ignored",
       "\x1b]2;a\x01"
       "b\x07",
       {"osc:2|ab/7"}},
      {"UTF-8 inside OSC is kept", "\x1b]2;\xc3\xa9\x07", {"osc:2|\xc3\xa9/7"}},
      {"empty arguments", "\x1b]8;;\x07", {"osc:8||/7"}},
      {"20 semicolons give 16 arguments",
       "\x1b]1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17;18;19;20;21\x07",
       {"osc:1|2|3|4|5|6|7|8|9|10|11|12|13|14|15|16/7"}},
      // DCS, SOS, PM, APC
      {"DCS request is dropped", "\x1bP$qm\x1b\\A", {"print:A"}},
      {"DCS ended by 0x9C", "\x1bP1;2|data\x9cX", {"print:X"}},
      {"DCS ended by CAN", "\x1bPq#0\x18X", {"exec:24", "print:X"}},
      {"C0 in DCS header and data is dropped", "\x1bP\n1q\nab\x1b\\Z", {"print:Z"}},
      {"DCS ignore keeps 0x9C as data", "\x1bP1<q\x9cY\x1b\\Z", {"print:Z"}},
      {"SOS is dropped, 0x9C does not end it", "\x1bXhi\x9cstill\x1b\\A", {"print:A"}},
      {"PM is dropped", "\x1b^pm\x1b\\A", {"print:A"}},
      {"BEL does not end APC", "\x1b_apc\x07more\x1b\\B", {"print:B"}},
      {"CAN ends APC",
       "\x1b_apc\x18"
       "B",
       {"exec:24", "print:B"}},
      // UTF-8 and C1
      {"UTF-8 text", "h\xc3\xa9llo \xe4\xb8\xad", {"print:h\xc3\xa9llo \xe4\xb8\xad"}},
      {"two-byte C1 is executed",
       "a\xc2\x85"
       "b",
       {"print:a", "exec:133", "print:b"}},
      {"raw C1 byte is executed",
       "a\x85"
       "b",
       {"print:a", "exec:133", "print:b"}},
      {"lone 0xFF prints U+FFFD", "\xff", {"print:" + kFffd}},
      {"truncated sequence before ESC prints U+FFFD", "\xe2\x82\x1b[m", {"print:" + kFffd, "csi:[0]m"}},
      {"truncated sequence before ASCII",
       "\xe2\x82"
       "A",
       {"print:" + kFffd + "A"}},
      {"surrogate encoding: maximal subparts", "\xed\xa0\x80", {"print:" + kFffd + kFffd, "exec:128"}},
      {"overlong encoding", "\xc0\xaf", {"print:" + kFffd + kFffd}},
      {"four-byte character", "\xf0\x9f\x98\x80", {"print:\xf0\x9f\x98\x80"}},
      // Runs of three-byte characters long enough for the scan's two-at-a-time
      // step, cut by what it must not take: a surrogate, an overlong form, C1,
      // a four-byte character, a sequence cut by the end of the input.
      {"CJK run then a surrogate",
       "\xe4\xb8\xad\xe6\x96\x87\xed\xa0\x80\xe4\xb8\xad\xe6\x96\x87",
       {"print:\xe4\xb8\xad\xe6\x96\x87" + kFffd + kFffd, "exec:128", "print:\xe4\xb8\xad\xe6\x96\x87"}},
      {"CJK run then an overlong form",
       "\xe4\xb8\xad\xe6\x96\x87\xe0\x80\x80\xe4\xb8\xad\xe6\x96\x87",
       {"print:\xe4\xb8\xad\xe6\x96\x87" + kFffd, "exec:128", "exec:128", "print:\xe4\xb8\xad\xe6\x96\x87"}},
      {"overlong form second",
       "\xe4\xb8\xad\xe0\x80\x80\xe4\xb8\xad",
       {"print:\xe4\xb8\xad" + kFffd, "exec:128", "exec:128", "print:\xe4\xb8\xad"}},
      {"surrogate second",
       "\xe4\xb8\xad\xed\xa0\x80\xe4\xb8\xad",
       {"print:\xe4\xb8\xad" + kFffd + kFffd, "exec:128", "print:\xe4\xb8\xad"}},
      {"CJK run then C1",
       "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xc2\x85\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97",
       {"print:\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", "exec:133", "print:\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97"}},
      {"CJK run then emoji and ASCII",
       "\xe4\xb8\xad\xe6\x96\x87\xf0\x9f\x98\x80\xe5\xad\x97\xe7\xac\xa6"
       "ab",
       {"print:\xe4\xb8\xad\xe6\x96\x87\xf0\x9f\x98\x80\xe5\xad\x97\xe7\xac\xa6"
        "ab"}},
      {"CJK run cut by the end",
       "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97\xe7\xac",
       {"print:\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97"}},
      {"above U+10FFFF", "\xf4\x90\x80\x80", {"print:" + kFffd, "exec:144", "exec:128", "exec:128"}},
  };
  // Each row goes through its own feed, so a row left mid-sequence cannot affect the next.
  for (const Case& c : cases) {
    EXPECT_EQ(feed(c.input), c.expected) << c.name;
  }
}

// Texts reach print_text in runs between controls, not character by character.
TEST(ParserText, RunsArriveWhole) {
  Processor proc;
  Recorder rec;
  // With merging off, each text call is kept apart and labelled by its route (ascii:, text: or
  // char:) instead of the print: that feed's rows show.
  rec.merge_text = false;
  proc.advance(rec, std::string_view("hello world\r\n\xe4\xb8\xad\xe6\x96\x87!"), kT0);
  EXPECT_EQ(rec.calls, (Calls{"ascii:hello world", "exec:13", "exec:10", "text:\xe4\xb8\xad\xe6\x96\x87!"}));
}

// Runs of printable ASCII only take the performer's ASCII route; DEL or any
// character beyond ASCII, before or after a 16-byte block, sends the run to
// print_text.
TEST(ParserText, OnlyPrintableAsciiRunsTakeTheAsciiRoute) {
  // 20 bytes, longer than one 16-byte block, so each run crosses a block boundary.
  const std::string block(20, 'x');
  struct Case {
    std::string input;
    Calls expected;
  };
  // In the last row, an invalid byte between two ASCII runs arrives as one char: call with U+FFFD,
  // and both runs keep the ASCII route.
  const Case cases[] = {
      {"a", {"ascii:a"}},
      {block + "\r", {"ascii:" + block, "exec:13"}},
      {"a\x7f"
       "b",
       {"text:a\x7f"
        "b"}},
      {block + "\x7f", {"text:" + block + "\x7f"}},
      {"\x7f" + block, {"text:\x7f" + block}},
      {block + "\r\x7f", {"ascii:" + block, "exec:13", "text:\x7f"}},
      {"\x7f\r" + block, {"text:\x7f", "exec:13", "ascii:" + block}},
      {block + "\xc3\xa9", {"text:" + block + "\xc3\xa9"}},
      {"\xe4\xb8\xad" + block, {"text:\xe4\xb8\xad" + block}},
      {block + "\xff" + block, {"ascii:" + block, "char:" + kFffd, "ascii:" + block}},
  };
  for (const Case& c : cases) {
    // Fresh Processor per row, so no row inherits parser state from another.
    Processor proc;
    Recorder rec;
    rec.merge_text = false;
    proc.advance(rec, std::string_view(c.input), kT0);
    EXPECT_EQ(rec.calls, c.expected) << c.input;
  }
}

// A corpus of every kind of input: feeding it in any split gives the same calls.
const std::string kSplitCorpus =
    "plain \xc3\xa9 text \xe4\xb8\xad\r\n"
    "\x1b[1;2H\x1b[38:2::255:0:0m\x1b[?25h\x1b[>1;?c\x1b[1\n0H"
    "\x1b]0;title;x\x07\x1b]8;id=a;http://x\x1b\\\x1b]2;y\x18"
    "\x1bP$qm\x1b\\\x1bP1|d\x9c\x1bXs\x9cs\x1b\\\x1b_a\x07\x1b\\"
    "\x1b(0q\x1b###8\x1b\x1b[A\x1b[1\x1b[2A"
    "\xff\x85\xc2\x85\xe2\x82\x1b[m\xe2\x82"
    "A\xf0\x9f\x98\x80\xed\xa0\x80"
    "\x1b[99999m\x1b[!!!p\x1b[1\xff"
    "2H tail"
    "\x1b[m\xe2\x96\x80\x1b[m\xe0\x80\x80\x1b[m\xed\xa0\x80\r\xe2\x96\x80\x7f\xe2\x96\x84\n";

// Feeds the input in chunks ending at each cut; cuts must be ascending and at most input.size().
// Example: cuts {2, 5} on 8 bytes give [0,2), [2,5) and [5,8). The remainder is always fed,
// followed by end_sync as in feed.
Calls feed_split(const std::string& input, const std::vector<size_t>& cuts) {
  Processor proc;
  Recorder rec;
  size_t at = 0;
  for (size_t cut : cuts) {
    proc.advance(rec, std::string_view(input).substr(at, cut - at), kT0);
    at = cut;
  }
  proc.advance(rec, std::string_view(input).substr(at), kT0);
  proc.end_sync(rec, kT0);
  return rec.calls;
}

TEST(ParserSplit, EverySplitGivesTheSameCalls) {
  // The reference: the whole corpus in one call.
  const Calls whole = feed(kSplitCorpus);
  // Keeps the comparisons below from passing when both sides record nothing.
  ASSERT_FALSE(whole.empty());
  // One byte per call.
  std::vector<size_t> every;
  // Cuts 1 to size − 1, so each advance gets exactly one byte.
  for (size_t i = 1; i < kSplitCorpus.size(); ++i) every.push_back(i);
  EXPECT_EQ(feed_split(kSplitCorpus, every), whole);
  // Every single cut point, and every pair of neighbouring cut points.
  for (size_t i = 1; i < kSplitCorpus.size(); ++i) {
    ASSERT_EQ(feed_split(kSplitCorpus, {i}), whole) << "cut at " << i;
    if (i + 1 < kSplitCorpus.size()) {
      ASSERT_EQ(feed_split(kSplitCorpus, {i, i + 1}), whole) << "cuts at " << i;
    }
  }
}

// A CSI whose parameters arrive in one chunk is read in one pass; byte by
// byte it goes through the state table. Both give the same calls, for
// numbers of every length (saturating at 65535), any separators, too many
// parameters, and sequences at the end of the chunk or before more text.
TEST(ParserSplit, OnePassParametersMatchTheStateTable) {
  // Edge lists for the one-pass read: empty input, the bound 65535 and its neighbours, long
  // numbers, leading zeros, empty parameters and mixed separators.
  std::vector<std::string> lists = {"",
                                    "0",
                                    "7",
                                    "65535",
                                    "65536",
                                    "99999999",
                                    "100000000",
                                    "00000000065535",
                                    "000000000000000000001",
                                    "12345678;87654321",
                                    "1234567;12345678;123456789",
                                    "38;2;255;128;0",
                                    "38:2::255:128:0",
                                    ";;;",
                                    "1;;2::3:;",
                                    "6553;6554;65535;655350"};
  // Grows by one number per step with alternating separators: "0", "0:37", "0:37;74",
  // "0:37;74;111" and so on, up to 40 numbers, past the 32-slot limit.
  std::string many;
  for (int i = 0; i < 40; ++i) {
    many += std::to_string(i * 37);
    lists.push_back(many);
    many += i % 3 ? ";" : ":";
  }
  // Fixed seed, so the random lists are the same on every run.
  std::mt19937 next(36);
  for (int round = 0; round < 2000; ++round) {
    std::string list;
    // 0 to 11 parameters of 0 to 10 digits each. Each separator is ';' three times in four,
    // otherwise ':'.
    const int params = int(next() % 12);
    for (int k = 0; k < params; ++k) {
      if (k) list += next() % 4 ? ';' : ':';
      const int digits = int(next() % 11);
      for (int d = 0; d < digits; ++d) list += char('0' + next() % 10);
    }
    lists.push_back(list);
  }
  for (const std::string& list : lists) {
    for (const char* final_byte : {"m", "H", "x"}) {
      for (const char* after : {"", "a", "abcdefghij"}) {
        // The leading z puts the CSI after text. The after string is empty, one byte or a longer
        // run, so the sequence either ends the input or precedes more text.
        const std::string input = "z\x1b[" + list + final_byte + after;
        std::vector<size_t> every;
        for (size_t i = 1; i < input.size(); ++i) every.push_back(i);
        // The whole input against one byte per call, which takes the state-table path.
        ASSERT_EQ(feed(input), feed_split(input, every)) << input;
      }
    }
  }
}

// Characters cut between chunks must print as if they were uncut.
TEST(ParserSplit, CharacterCutAcrossChunks) {
  EXPECT_EQ(feed_split("\xc3\xa9", {1}), (Calls{"print:\xc3\xa9"}));
  EXPECT_EQ(feed_split("\xc3\xa9"
                       "A\xc3\xa9",
                       {1}),
            (Calls{"print:\xc3\xa9"
                   "A\xc3\xa9"}));
  // A four-byte character cut after each of its bytes still arrives as one character.
  EXPECT_EQ(feed_split("\xf0\x9f\x98\x80", {1, 2, 3}), (Calls{"print:\xf0\x9f\x98\x80"}));
  // A cut-off start followed by a byte that cannot continue it.
  EXPECT_EQ(feed_split("\xf0\x9f"
                       "A",
                       {2}),
            (Calls{"print:" + kFffd + "A"}));
  // A lead byte alone, then a continuation and a byte that cannot continue the sequence: one
  // U+FFFD for the cut sequence, then A.
  EXPECT_EQ(feed_split("\xe2"
                       "\x82"
                       "A",
                       {1}),
            (Calls{"print:" + kFffd + "A"}));
  // A cut lead byte followed by ESC prints U+FFFD before the sequence is handled.
  EXPECT_EQ(feed_split("\xe2\x1b[m", {1}), (Calls{"print:" + kFffd, "csi:[0]m"}));
}

// Checks last_graphic_char after each row's chunks. No input gives nullopt, controls and sequences
// leave it unchanged, and invalid input leaves U+FFFD.
TEST(ParserState, LastGraphicCharFollowsEveryTextPath) {
  struct Row {
    std::vector<std::string> chunks;
    std::optional<char32_t> expected;
  };
  const std::vector<Row> rows = {
      {{}, std::nullopt},
      {{"ab"}, U'b'},
      {{"x\xe4\xb8\xad"}, U'\u4e2d'},
      {{"x\r\n"}, U'x'},
      {{"x\xff"}, U'\uFFFD'},
      {{"x\x85"}, U'x'},
      {{"x\xc3", "\xa9"}, U'\u00e9'},
      // A C1 control cut across chunks is executed as it is uncut.
      {{"x\xc2", "\x85"}, U'x'},
      {{"x\x1b[1m"}, U'x'},
      // One character alone between two sequences, and forms of three bytes
      // that are none.
      {{"x\x1b[m\xe2\x96\x80\x1b[m"}, U'\u2580'},
      {{"x\x1b[m\xe2\x96\x80\r"}, U'\u2580'},
      {{"x\x1b[m\xed\xa0\x80\x1b[m"}, U'\uFFFD'},
      {{"x\x1b[m\xe0\x9f\xbf\x1b[m"}, U'\uFFFD'},
  };
  for (const Row& row : rows) {
    Processor proc;
    Recorder rec;
    // The chunks are fed in order with no end_sync.
    for (const std::string& chunk : row.chunks) proc.advance(rec, std::string_view(chunk), kT0);
    EXPECT_EQ(proc.last_graphic_char(), row.expected) << (row.chunks.empty() ? "" : row.chunks[0]);
  }
  // The cut C1 control must also reach the performer as one exec:133 after the text, not as
  // U+FFFD.
  Processor proc;
  Recorder rec;
  proc.advance(rec, std::string_view("x\xc2"), kT0);
  proc.advance(rec, std::string_view("\x85"), kT0);
  EXPECT_EQ(rec.calls, (Calls{"print:x", "exec:133"}));
}

TEST(ParserOsc, OverlongStringIsDroppedWhole) {
  Processor proc;
  Recorder rec;
  // The payload alone is 10 bytes over the bound.
  std::string big = "\x1b]52;c;" + std::string(Parser::kOscMaxBytes + 10, 'A') + "\x07";
  proc.advance(rec, std::string_view(big), kT0);
  // The next OSC, in a separate call, must arrive intact, showing that the parser moved past the
  // dropped string.
  proc.advance(rec, std::string_view("\x1b]2;ok\x07z"), kT0);
  EXPECT_EQ(rec.calls, (Calls{"osc:2|ok/7", "print:z"}));
  // Just under the bound still arrives.
  Recorder rec2;
  // 10 bytes under the bound. The same Processor is reused with a new recorder, so the earlier
  // calls don't count.
  std::string fits = "\x1b]52;c;" + std::string(Parser::kOscMaxBytes - 10, 'A') + "\x07";
  proc.advance(rec2, std::string_view(fits), kT0);
  ASSERT_EQ(rec2.calls.size(), 1u);
  // The call's length is the fixed part of the format plus every payload byte, so nothing was cut.
  EXPECT_EQ(rec2.calls[0].size(), std::string("osc:52|c|/7").size() + Parser::kOscMaxBytes - 10);
}

// Parser state after each call shows that an unfinished sequence waits for the next chunk.
TEST(ParserState, SequenceStateSurvivesBetweenCalls) {
  Processor proc;
  Recorder rec;
  proc.advance(rec, std::string_view("\x1b["), kT0);
  EXPECT_EQ(proc.parser().state(), ParserState::CsiEntry);
  proc.advance(rec, std::string_view("1"), kT0);
  EXPECT_EQ(proc.parser().state(), ParserState::CsiParam);
  proc.advance(rec, std::string_view("m"), kT0);
  EXPECT_EQ(proc.parser().state(), ParserState::Ground);
  proc.advance(rec, std::string_view("\x1b]"), kT0);
  EXPECT_EQ(proc.parser().state(), ParserState::OscString);
  // ESC inside the OSC ends it, recorded with terminator 27, and P then opens a DCS.
  proc.advance(rec, std::string_view("\x1bP"), kT0);
  EXPECT_EQ(proc.parser().state(), ParserState::DcsEntry);
  // The DCS is still open, so only two calls have come out.
  EXPECT_EQ(rec.calls, (Calls{"csi:[1]m", "osc:/27"}));
}

}  // namespace
}  // namespace vorn::quillon

namespace vorn::quillon {
namespace {

// Random input drawn from the bytes that drive the state machine, with
// synchronized-update sequences mixed in: any split of it gives the same
// calls as feeding it whole.
TEST(ParserSplit, RandomInputIsSplitIndependent) {
  // Bytes that steer the parser, with ESC three times and several others twice so they are drawn
  // more often. The second part adds UTF-8 lead and continuation bytes that combine into valid,
  // cut and invalid sequences. The 48 is the first literal's whole length.
  const std::string alphabet =
      std::string("\x1b\x1b\x1b[[]]PX^_\\;;::0123456789?>$ !#(hqmHJ\x07\x18\x1a\x9c\x85\x7f\r\nab", 48) +
      "\xc2\xc3\xa9\xe2\x82\xac\xe4\xb8\xad\xf0\x9f\x98\x80\xed\xa0\xff\x80\xbf";
  // xorshift64 with a fixed seed, so every round is the same on each run.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 200; ++round) {
    std::string input;
    for (int i = 0; i < 400; ++i) {
      uint64_t r = next();
      // About one draw in 25 opens or closes a synchronized update instead of adding a byte.
      if (r % 50 == 0) {
        input += "\x1b[?2026h";
      } else if (r % 50 == 1) {
        input += "\x1b[?2026l";
      } else {
        input += alphabet[r % alphabet.size()];
      }
    }
    // Fed whole; end_sync flushes an update still open at the end.
    const Calls whole = feed(input);
    std::vector<size_t> cuts;
    // The first cut falls at 1 to 7 and each next one 1 to 9 bytes later, always below
    // input.size(), so cuts ascend and every chunk holds at least one byte.
    for (size_t at = next() % 7 + 1; at < input.size(); at += next() % 9 + 1) cuts.push_back(at);
    ASSERT_EQ(feed_split(input, cuts), whole) << "round " << round;
  }
}

}  // namespace
}  // namespace vorn::quillon
