// Output scanner: the events it reports, the pane state they write, input
// split at every position, and the text rendering for busy markers.
#include "vorn/daemon/session/scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::daemon {
namespace {

const std::string ESC = "\x1b";
const std::string BEL = "\x07";
const std::string ST = ESC + "\\";
const std::string CSI = ESC + "[";
const std::string OSC = ESC + "]";

// Events as short words, Text bytes run together: "T:ab", "LB", "CF3", ...
class Recorder final : public ScanSink {
 public:
  // Consecutive Text events are merged into one "T:" word, so a run of text compares as a single
  // string. Other kinds become short tags with their count or text.
  void on_event(const ScanEvent& e) override {
    if (e.kind == ScanEventKind::Text) {
      // rfind("T:", 0) != 0 means the last word is not a text run, so a new one is started.
      if (words.empty() || words.back().rfind("T:", 0) != 0) words.push_back("T:");
      words.back().push_back(static_cast<char>(e.byte));
      return;
    }
    switch (e.kind) {
      case ScanEventKind::LineBreak: words.push_back("LB"); break;
      case ScanEventKind::CursorForward: words.push_back("CF" + std::to_string(e.count)); break;
      case ScanEventKind::Reposition: words.push_back("RP"); break;
      case ScanEventKind::PromptStart: words.push_back("PS"); break;
      case ScanEventKind::BracketedPaste: words.push_back(e.on ? "BP+" : "BP-"); break;
      case ScanEventKind::Title: words.push_back("TI:" + e.text); break;
      case ScanEventKind::WorkingDirectory: words.push_back("WD:" + e.text); break;
      // Kinds not listed here are not recorded, so an expected {} means only that none of the
      // listed kinds appeared.
      default: break;
    }
  }
  std::vector<std::string> words;
};

// Uses a fresh scanner per call, so no parser state carries over between cases.
std::vector<std::string> scan_all(const std::string& input) {
  OutputScanner s;
  Recorder r;
  scan_feed(s, input, r);
  return r.words;
}

using Words = std::vector<std::string>;

struct EventCase {
  const char* name;
  std::string input;
  Words events;
};

const std::vector<EventCase>& event_cases() {
  // Built once and shared by the Events and split tests. A tab is drawn as a space. CR, LF, VT and
  // FF each give a line break. Cursor forward with no count or a count of 0 is 1, and 65536 is
  // also 1 while 65535 is kept. A CSI of exactly 64 bytes is parsed but 70 bytes is dropped.
  // Invalid UTF-8 in a title becomes EF BF BD.
  static const std::vector<EventCase> cases = {
      {"plain text and breaks", "ab\tc\r\nd\x0b\x0c", {"T:ab c", "LB", "LB", "T:d", "LB", "LB"}},
      {"controls and DEL give nothing",
       std::string("a\x01\x7f"
                   "b"),
       {"T:ab"}},
      {"high bytes are text", "\xc3\xa9", {"T:\xc3\xa9"}},
      {"title by BEL", OSC + "0;abc" + BEL, {"TI:abc"}},
      {"title by ST", OSC + "2;x" + ST, {"TI:x"}},
      {"empty title", OSC + "0" + BEL, {"TI:"}},
      {"OSC 1 is not a title", OSC + "1;x" + BEL, {}},
      {"OSC 02 is not a title", OSC + "02;x" + BEL, {}},
      {"invalid UTF-8 in a title",
       OSC +
           "0;a\xff"
           "b" +
           BEL,
       {"TI:a\xef\xbf\xbd"
        "b"}},
      {"cwd", OSC + "7;file://any-host.local/home/u/My%20Dir" + BEL, {"WD:/home/u/My Dir"}},
      {"cwd without a URL", OSC + "7;/home/u" + BEL, {}},
      {"prompt start", OSC + "133;A" + BEL, {"PS"}},
      {"prompt start with options", OSC + "133;A;cl=m" + BEL, {"PS"}},
      {"133;B is no prompt start", OSC + "133;B" + BEL, {}},
      {"133;AB is no prompt start", OSC + "133;AB" + BEL, {}},
      {"bracketed paste on among modes", CSI + "?1049;2004h", {"BP+"}},
      {"bracketed paste off", CSI + "?2004l", {"BP-"}},
      {"no question mark", CSI + "2004h", {}},
      {"a longer private number", CSI + "?20041h", {}},
      {"full reset turns paste off", ESC + "c" + "x", {"BP-", "T:x"}},
      {"cursor forward counts",
       CSI + "C" + CSI + "0C" + CSI + "1C" + CSI + "7C" + CSI + "65535C" + CSI + "65536C",
       {"CF1", "CF1", "CF1", "CF7", "CF65535", "CF1"}},
      {"cursor forward with a non-digit", CSI + "1;2C" + CSI + "?3C", {}},
      {"repositions", CSI + "A" + CSI + "2;3H" + CSI + ";5f" + CSI + "J" + CSI + "4d", {"RP", "RP", "RP", "RP", "RP"}},
      {"private reposition forms", CSI + "?1J" + CSI + ">H", {}},
      {"other CSI finals", CSI + "1m" + CSI + "K", {}},
      {"CSI ignores controls inside",
       CSI + "1\x01"
             "0C",
       {"CF10"}},
      {"CAN inside an OSC discards it",
       OSC +
           "0;abc\x18"
           "def" +
           BEL,
       {"T:def"}},
      {"SUB inside a CSI discards it",
       CSI + "2\x1a"
             "C",
       {"T:C"}},
      {"OSC ended by ESC [ starts a CSI", OSC + "0;t" + ESC + "[3C", {"TI:t", "CF3"}},
      {"OSC ended by ESC ESC", OSC + "0;t" + ESC + ESC + "c", {"TI:t", "BP-"}},
      {"ignored strings skip everything", ESC + "P1;2" + BEL + "abc" + ST + "d", {"T:d"}},
      {"ignored string ended by another escape", ESC + "_x" + ESC + "]0;t" + BEL, {"TI:t"}},
      {"SOS and PM are ignored", ESC + "Xa" + ST + ESC + "^b" + ST, {}},
      {"escape intermediates", ESC + "(B" + "x" + ESC + "#8y", {"T:xy"}},
      {"unknown escape returns to ground", ESC + "7z", {"T:z"}},
      {"CSI overflow gives nothing, next is fine", CSI + std::string(70, '1') + "C" + CSI + "2C", {"CF2"}},
      {"CSI of exactly 64 bytes", CSI + std::string(63, '0') + "5C", {"CF5"}},
      {"OSC overflow gives nothing, next is fine",
       OSC + "0;" + std::string(5000, 'x') + BEL + OSC + "0;ok" + BEL,
       {"TI:ok"}},
  };
  return cases;
}

TEST(OutputScanner, Events) {
  for (const auto& c : event_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_all(c.input), c.events);
  }
}

// The scanner keeps its state between reads, so any split gives the same events.
TEST(OutputScanner, SplitInputGivesTheSameEvents) {
  for (const auto& c : event_cases()) {
    SCOPED_TRACE(c.name);
    // These longer cases are too costly for the split-at-every-cut loop; the byte-by-byte loop
    // below still feeds them.
    if (c.input.size() > 200) continue;  // the long ones are covered byte by byte below
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      OutputScanner s;
      Recorder r;
      scan_feed(s, std::string_view(c.input).substr(0, cut), r);
      scan_feed(s, std::string_view(c.input).substr(cut), r);
      ASSERT_EQ(r.words, c.events) << "cut at " << cut;
    }
  }
  for (const auto& c : event_cases()) {
    SCOPED_TRACE(c.name);
    OutputScanner s;
    Recorder r;
    // Feeds one byte per call, the smallest split, so every state must survive a call boundary.
    for (char b : c.input) scan_feed(s, std::string_view(&b, 1), r);
    EXPECT_EQ(r.words, c.events);
  }
}

// The host part is dropped and %XX is decoded in either letter case. A malformed escape is kept as
// written. Decoded bytes that are not valid UTF-8 are replaced. A non-file URL, a bare path or a
// URL with no path after the host gives nullopt.
TEST(OutputScanner, FileUrls) {
  struct Case {
    std::string payload;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"file:///", "/"},
      {"file://h/a%2fb", "/a/b"},
      {"file://h/a%2Fb", "/a/b"},
      {"file://h/50%", "/50%"},          // % at the end
      {"file://h/x%4", "/x%4"},          // % with one byte after it
      {"file://h/x%zz", "/x%zz"},        // not hexadecimal
      {"file://h/x%+a", "/x\n"},         // the hex parse takes a leading '+'
      {"file://h/%ff", "/\xef\xbf\xbd"},  // invalid UTF-8 after decoding
      {"file://", std::nullopt},          // too short
      {"file://host", std::nullopt},      // no path
      {"http://h/x", std::nullopt},
      {"/home/u", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    EXPECT_EQ(scan_file_url(c.payload), c.path);
  }
}

// With the overflow flag set, a valid title payload gives no event. An empty payload gives none
// either.
TEST(OutputScanner, OverflowFlagSuppressesOsc) {
  Recorder r;
  scan_osc_event("0;title", true, r);
  scan_osc_event("", false, r);
  EXPECT_TRUE(r.words.empty());
  scan_osc_event("0;title", false, r);
  EXPECT_EQ(r.words, Words{"TI:title"});
}

// Makes a new PaneSink on every call, but the scanner is passed in, so parse state carries across
// calls while each sink writes into the same pane.
void feed_pane(PaneState& pane, OutputScanner& s, const std::string& bytes) {
  PaneSink sink(pane);
  scan_feed(s, bytes, sink);
}

TEST(PaneSink, TitleCwdAndChangeFlag) {
  PaneState pane;
  OutputScanner s;
  feed_pane(pane, s, OSC + "0;ti");
  EXPECT_EQ(pane.title, "");
  feed_pane(pane, s, "tle" + BEL);
  EXPECT_EQ(pane.title, "title");
  EXPECT_TRUE(pane.pane_changed);

  pane.pane_changed = false;
  feed_pane(pane, s, OSC + "2;title" + ST);  // the same title again
  EXPECT_FALSE(pane.pane_changed);

  feed_pane(pane, s, OSC + "7;file://h/tmp" + BEL);
  EXPECT_EQ(pane.cwd, "/tmp");
  EXPECT_TRUE(pane.pane_changed);
  pane.pane_changed = false;
  feed_pane(pane, s, OSC + "7;file://other/tmp" + BEL);
  EXPECT_FALSE(pane.pane_changed);

  feed_pane(pane, s, CSI + "?2004h");
  EXPECT_TRUE(pane.bracketed_paste);
  EXPECT_FALSE(pane.pane_changed);  // paste mode is not published
  // A full reset (ESC c) also turns bracketed paste off.
  feed_pane(pane, s, ESC + "c");
  EXPECT_FALSE(pane.bracketed_paste);
}

// PaneState itself serves as the sink here, with no scanner involved. A payload flagged as
// overflowed leaves the title unchanged.
TEST(PaneSink, OscPayloadAppliedDirectly) {
  PaneState pane;
  scan_osc_event("2;vim", false, pane);
  EXPECT_EQ(pane.title, "vim");
  EXPECT_TRUE(pane.pane_changed);
  scan_osc_event("2;other", true, pane);  // collected with overflow
  EXPECT_EQ(pane.title, "vim");
}

// 300 two-byte characters are cut to 256 characters, which is 512 bytes, so the cut falls on
// character boundaries rather than at byte 256.
TEST(PaneSink, TitleIsCutAt256Characters) {
  PaneState pane;
  OutputScanner s;
  std::string long_title;
  for (int i = 0; i < 300; ++i) long_title += "\xc3\xa9";  // two bytes each
  feed_pane(pane, s, OSC + "0;" + long_title + BEL);
  EXPECT_EQ(pane.title, long_title.substr(0, 512));
  pane.pane_changed = false;
  // A different long title with the same first 256 characters changes nothing.
  feed_pane(pane, s, OSC + "0;" + long_title + "x" + BEL);
  EXPECT_FALSE(pane.pane_changed);
}

TEST(PaneSink, PromptStartResetsQueueStateAndClearsAgent) {
  PaneState pane;
  // Every field starts opposite to what a prompt start sets, so each assertion below shows a real
  // reset. Delivery ends up Armed.
  pane.prompt = {false, true, true, AgentHintState::Busy, PendingDelivery::None};
  pane.agent = PaneAgent{"claude", session_proto::AgentState::Processing, std::nullopt};
  OutputScanner s;
  feed_pane(pane, s, OSC + "133;A" + BEL);
  EXPECT_TRUE(pane.prompt.at_prompt);
  EXPECT_FALSE(pane.prompt.typed_since_prompt);
  EXPECT_FALSE(pane.prompt.agent_hinted);
  EXPECT_EQ(pane.prompt.agent_state, AgentHintState::None);
  EXPECT_EQ(pane.prompt.pending, PendingDelivery::Armed);
  EXPECT_FALSE(pane.agent.has_value());
  EXPECT_TRUE(pane.pane_changed);

  // Without agent information a prompt start does not need publishing.
  pane.pane_changed = false;
  // A second prompt start finds no agent to clear and state that is already reset, so nothing is
  // published.
  feed_pane(pane, s, OSC + "133;A" + BEL);
  EXPECT_FALSE(pane.pane_changed);
}

// Each CR or LF draws as a newline. Cursor home and clear-screen discard earlier text. Cursor
// forward draws spaces, capped at 256. OSC contents are never drawn.
TEST(TextRendering, DrawnTextSinceLastJump) {
  struct Case {
    std::string input;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ab\r\ncd", "ab\n\ncd"},
      {"old" + CSI + "H" + "new", "new"},
      {"old" + CSI + "2J" + "x" + CSI + "3C" + "y", "x   y"},
      {"a" + CSI + "1000C" + "b", "a" + std::string(256, ' ') + "b"},
      {OSC + "0;title" + BEL + "t", "t"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_render_text(c.input), c.text);
}

}  // namespace
}  // namespace vorn::daemon
