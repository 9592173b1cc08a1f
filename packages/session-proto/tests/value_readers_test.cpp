// Reading sub-records out of parsed JSON values: errors without positions.
#include <gtest/gtest.h>

#include "vorn/session_proto/readers.hpp"

namespace vorn::session_proto {
namespace {

// Parses a literal and takes its value; every text passed here is valid JSON.
JsonValue parse(const char* text) { return JsonValue::parse(text).value(); }

// These readers take an already parsed value, and their errors carry no position. Null gives an
// empty optional; an object or a positional array gives the record. AgentInfo as an array needs 2
// or 3 elements, since its third is optional: 1 is too short and 4 too many. Unknown keys such as
// "x" are ignored and a missing list reads as empty, but an explicit null list is an error.
TEST(ValueReaders, RecordsFromValues) {
  EXPECT_FALSE(value_to_agent_info(JsonValue()).value().has_value());
  EXPECT_EQ(value_to_agent_info(parse("{}")).error_text(), "missing field `name`");
  auto two = value_to_agent_info(parse(R"(["claude","idle"])"));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, (AgentInfo{"claude", AgentState::Idle, std::nullopt}));
  EXPECT_EQ(value_to_agent_info(parse(R"(["a","idle","s","x"])")).error_text(),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(value_to_agent_info(parse(R"(["a"])")).error_text(),
            "invalid length 1, expected struct AgentInfo with 3 elements");
  EXPECT_EQ(value_to_agent_info(parse("5")).error_text(), "invalid type: integer `5`, expected struct AgentInfo");
  EXPECT_EQ(value_to_pane_sidebar(parse("true")).error_text(),
            "invalid type: boolean `true`, expected struct PaneSidebar");
  EXPECT_EQ(value_to_pane_sidebar(parse(R"({"section_id":"s","markers":null})")).error_text(),
            "invalid type: null, expected a sequence");
  auto sidebar = value_to_pane_sidebar(parse(R"({"section_id":"s","trailing":[["i","k","t"]],"x":1})"));
  ASSERT_TRUE(sidebar.ok());
  EXPECT_TRUE((*sidebar)->markers.empty());
  EXPECT_EQ((*sidebar)->trailing, (std::vector<SidebarMarker>{{"i", "k", "t"}}));
  EXPECT_EQ(value_to_marker_list(parse("null")).error_text(), "invalid type: null, expected a sequence");
  // Ranges are checked per field: percent 255 fits a u8 and 256 does not, and tasks reads from a
  // two-element array.
  auto activity = value_to_pane_activity(parse(R"({"progress":{"state":"s","percent":255},"tasks":[1,2]})"));
  ASSERT_TRUE(activity.ok()) << activity.error_text();
  EXPECT_EQ((*activity)->progress->percent, 255);
  EXPECT_EQ((*activity)->tasks, (TaskCount{1, 2}));
  EXPECT_EQ(value_to_pane_progress(parse(R"({"state":"s","percent":256})")).error_text(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(value_to_program_status(parse("[]")).error_text(),
            "invalid length 0, expected struct PaneProgramStatus with 6 elements");
  EXPECT_EQ(value_to_task_count(parse(R"({"done":-1,"total":1})")).error_text(),
            "invalid value: integer `-1`, expected u32");
}

// A state is a lowercase word, given either as a string or as a map with that one key and a null
// value. Two keys, no key, a non-null value, a number or a capitalised word all fail.
TEST(ValueReaders, AgentStateWords) {
  EXPECT_EQ(value_to_agent_state(parse(R"("completed")")).value(), AgentState::Completed);
  EXPECT_EQ(value_to_agent_state(parse(R"({"completed":null})")).value(), AgentState::Completed);
  EXPECT_EQ(value_to_agent_state(parse(R"({"completed":null,"idle":null})")).error_text(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_to_agent_state(parse("{}")).error_text(), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_to_agent_state(parse(R"({"idle":1})")).error_text(), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(value_to_agent_state(parse("3")).error_text(), "invalid type: integer `3`, expected string or map");
  EXPECT_EQ(value_to_agent_state(parse(R"("Idle")")).error_text(),
            "unknown variant `Idle`, expected one of `idle`, `processing`, `awaiting-input`, `completed`");
}

// Integers are range-checked for their width, and neither 24.0 nor the string "5" is coerced to an
// integer.
TEST(ValueReaders, Numbers) {
  EXPECT_EQ(value_to_u16(parse("65535")).value(), 65535);
  EXPECT_EQ(value_to_u16(parse("65536")).error_text(), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(value_to_u16(parse("-1")).error_text(), "invalid value: integer `-1`, expected u16");
  EXPECT_EQ(value_to_u16(parse("24.0")).error_text(), "invalid type: floating point `24.0`, expected u16");
  EXPECT_EQ(value_to_u32(parse("\"5\"")).error_text(), "invalid type: string \"5\", expected u32");
  EXPECT_FALSE(value_to_optional_u8(JsonValue()).value().has_value());
  EXPECT_EQ(value_to_optional_u8(parse("255")).value(), 255);
  EXPECT_FALSE(value_to_optional_u8(parse("256")).ok());
}

// Stream readers work on a JsonReader and report errors at the line and column the reader had
// reached. Column 17 is the closing brace of the 17-character object, and column 4 is the last
// letter of null.
TEST(Readers, AtTheReaderPosition) {
  JsonReader r(R"([{"port":22,"addrs":["a"]},null])");
  std::optional<DirectInfo> a, b;
  // read_seq calls the lambda once per element. The mutable counter sends the first element to a
  // and the second, null, to b, which stays empty.
  bool ok = r.read_seq([&, n = 0]() mutable { return read_direct_info(r, n++ == 0 ? a : b); });
  ASSERT_TRUE(ok && r.finish()) << r.error_text();
  EXPECT_EQ(a->port, 22);
  EXPECT_FALSE(b.has_value());

  JsonReader missing(R"({"candidates":[]})");
  std::optional<DirectInfo> d;
  EXPECT_FALSE(read_direct_info(missing, d));
  EXPECT_EQ(missing.error_text(), "missing field `port` at line 1 column 17");

  JsonReader panes("null");
  std::vector<PaneInfo> list;
  EXPECT_FALSE(read_pane_list(panes, list));
  EXPECT_EQ(panes.error_text(), "invalid type: null, expected a sequence at line 1 column 4");

  JsonReader state(R"({"idle":null})");
  // Starting from Completed shows that the reader overwrote the state with Idle from the
  // single-key map.
  AgentState s = AgentState::Completed;
  EXPECT_TRUE(read_agent_state(state, s));
  EXPECT_EQ(s, AgentState::Idle);

  // A pane with only its id set writes its defaults out, agent as null, and leaves its optional
  // fields out, the same field set as the minimal pane in the body tests.
  std::string out;
  JsonWriter w(out);
  PaneInfo p;
  p.pane_id = "p";
  write_pane_info(w, p);
  EXPECT_EQ(
      out,
      R"({"pane_id":"p","tab_index":0,"tab_title":"","title":"","cols":0,"rows":0,"agent":null,"shareable":false})");
}

}  // namespace
}  // namespace vorn::session_proto
