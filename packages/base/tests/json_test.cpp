// The JSON reader's error texts and positions, the writer's escaping and
// number layout, and JsonValue round trips.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vorn/base/json.hpp"

namespace vorn {
namespace {

// Shared by the document and record tests: each text with the whole error it must give, message
// and position together, or nothing when it must read.
struct ParseCase {
  std::string text;
  std::string error;  // empty: parses
};

TEST(JsonParse, MalformedDocumentsGiveTextAndPosition) {
  const ParseCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {std::string("\"a\x01\""), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[]\n", ""},
      {" {\"a\" : [1, 2.5, -3, \"x\", null, true, false, {}]}\r\n\t", ""},
      {"1e-400", ""},
  };
  for (const auto& c : cases) {
    auto r = JsonValue::parse(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << (r.ok() ? "" : r.error_text());
    } else {
      // ASSERT ends the whole test at the first text that wrongly parses, so error_text is never
      // read from a success.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error_text(), c.error) << c.text;
    }
  }
}

TEST(JsonParse, NestingIsLimitedTo127Levels) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(JsonValue::parse(ok).ok());
  // 127 nested arrays are the deepest accepted; one more is refused at the 128th bracket itself,
  // column 128.
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = JsonValue::parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "recursion limit exceeded at line 1 column 128");
  // A huge nesting fails the same way without exhausting the stack.
  auto huge = JsonValue::parse(std::string(1000000, '{'));
  ASSERT_FALSE(huge.ok());
  // Only the first brace opens an object. The second sits where a key must be, so reading stops at
  // column 2 before any depth builds up.
  EXPECT_EQ(huge.error_text(), "key must be a string at line 1 column 2");
  auto huge_arrays = JsonValue::parse(std::string(1000000, '['));
  // Unclosed brackets do nest, and the depth limit stops them at the same column as above.
  EXPECT_EQ(huge_arrays.error_text(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, NumbersKeepTheirKind) {
  // Integers that fit are held as integers: 0 and 2^64-1 as unsigned, INT64_MIN as signed. -0,
  // 2^64 and anything written with an exponent become floats.
  auto v = JsonValue::parse("[0,18446744073709551615,-9223372036854775808,-0,18446744073709551616,1e2]");
  ASSERT_TRUE(v.ok()) << v.error_text();
  const auto& a = *v->as_array();
  EXPECT_EQ(a[0].as_u64(), 0u);
  EXPECT_EQ(a[1].as_u64(), 18446744073709551615u);
  EXPECT_EQ(a[2].as_i64(), INT64_MIN);
  EXPECT_TRUE(a[3].is_f64());
  EXPECT_TRUE(a[4].is_f64());
  // Floats are written with a fraction or an exponent, so 1e2 comes back as 100.0 and -0 as -0.0,
  // and each reads again as a float.
  EXPECT_EQ(v->dump(), "[0,18446744073709551615,-9223372036854775808,-0.0,1.8446744073709552e19,100.0]");
}

TEST(JsonValue, ObjectsAreSortedAndLastDuplicateWins) {
  auto v = JsonValue::parse(R"({"b":1,"a":2,"a":3,"A":[]})");
  ASSERT_TRUE(v.ok());
  // Keys come out in byte order and the later of two equal keys wins, so "a":3 replaces "a":2, and
  // "A" sorts before the lowercase keys.
  EXPECT_EQ(v->dump(), R"({"A":[],"a":3,"b":1})");
  // Byte order: a UTF-8 lead byte sorts after every ASCII key.
  auto utf8_keys = JsonValue::parse("{\"\xc3\xa9\":1,\"z\":2,\"\\u0000\":3}");
  ASSERT_TRUE(utf8_keys.ok());
  EXPECT_EQ(utf8_keys->dump(), "{\"\\u0000\":3,\"z\":2,\"\xc3\xa9\":1}");
  // Indexing a default JsonValue by key makes it an object and inserts the key, as the dump below
  // shows.
  JsonValue built;
  built["z"] = 1;
  built["m"] = JsonValue::array();
  built["m"].push_back("x");
  built["m"].push_back(nullptr);
  built["n"] = -5;
  EXPECT_EQ(built.dump(), R"({"m":["x",null],"n":-5,"z":1})");
  // Signed and unsigned integers of the same value compare equal.
  EXPECT_EQ(JsonValue(5), JsonValue(5u));
  EXPECT_EQ(built.get("n")->as_i64(), -5);
  // get does not insert: a missing key gives a null pointer, unlike indexing.
  EXPECT_EQ(built.get("missing"), nullptr);
}

TEST(JsonWrite, EscapingFollowsTheProtocol) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("a\tb\x01\"c"), "\"a\\tb\\u0001\\\"c\""},
      {"\\/\x7f", "\"\\\\/\x7f\""},
      {"\b\f\n\r\x1f", "\"\\b\\f\\n\\r\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
      // Long texts are scanned a word at a time: an escape at every place
      // in a word, and after multi-byte characters, is still found.
      {"0123456789abcde\"xyz", "\"0123456789abcde\\\"xyz\""},
      {"01234567\\", "\"01234567\\\\\""},
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\x1f", "\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\\u001f\""},
      {"\xe2\x82\xac"
       "abcde\n",
       "\"\xe2\x82\xac"
       "abcde\\n\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    json_append_string(out, in);
    EXPECT_EQ(out, want);
  }
}

TEST(JsonWrite, FloatsUseShortestDigits) {
  // Floats take the fewest digits that read back exactly, and integral values keep a trailing .0.
  // The layout switches to an exponent between 1e15 and 1e16 upward and between 0.00001 and 1.5e-7
  // downward.
  const std::pair<double, std::string> cases[] = {
      {24.0, "24.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {123.456, "123.456"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(json_format_f64(v), want);
  std::string out;
  // Infinity has no JSON form and is written as null.
  json_append_f64(out, 1.0 / 0.0);
  EXPECT_EQ(out, "null");
  // Every written float reads back to the same value.
  for (const auto& [v, want] : cases) {
    // Each expected text, parsed, must give back the very double it came from, the smallest
    // subnormal and the largest finite value included.
    auto back = JsonValue::parse(want);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back->as_f64(), v);
  }
}

TEST(JsonWriter, PlacesCommasAndColons) {
  std::string out;
  // The writer appends to out as each call is made and places the commas between items and the
  // colon after each key itself. Calls chain, and value writes a whole JsonValue in place.
  JsonWriter w(out);
  w.begin_object().key("a").u64(1).key("b").begin_array().i64(-2).boolean(true).null().end_array();
  w.key("c").begin_object().end_object().key("d").string("x").key("e").value(JsonValue::array()).end_object();
  EXPECT_EQ(out, R"({"a":1,"b":[-2,true,null],"c":{},"d":"x","e":[]})");
}

// Empty containers stay on one line, and every nested item gets its own line two blanks further
// in. Keys are followed by a colon and a blank and come out sorted, "a" before "b" here.
TEST(JsonWrite, PrettyFormIndentsByTwoBlanks) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"[]", "[]"},
      {"{}", "{}"},
      {"\"a\\u0001\"", "\"a\\u0001\""},
      {R"([1,{"b":[],"a":{}}])", "[\n  1,\n  {\n    \"a\": {},\n    \"b\": []\n  }\n]"},
      {R"({"k":[true,null,-1.5]})", "{\n  \"k\": [\n    true,\n    null,\n    -1.5\n  ]\n}"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonValue::parse(c.in)->dump_pretty(), c.out) << c.in;
}

// A record of two members, `name` required and `n` with a default.
struct Rec {
  std::string name;
  // Kept at 7 when the text has no n, as the last check of the record test shows.
  std::uint32_t n = 7;
  // A null here is accepted as well as a string.
  std::optional<std::string> note;
};

// Returns an empty string when the text reads as a Rec, and otherwise the reader's error text,
// position included.
std::string read_rec(const std::string& text, Rec& rec) {
  // Each member's position in this table is the index the callback below receives. The flag marks
  // a member as required, and only name is.
  static const JsonMember members[] = {{"name", true}, {"n", false}, {"note", false}};
  JsonReader r(text);
  // read_struct takes either an object or an array that gives the members in table order. For an
  // object, keys are matched after unescaping and by exact case, and unknown keys are skipped
  // together with their nested values. A missing required key is reported at the closing brace,
  // and a repeated key at the closing quote of its second copy.
  bool ok = r.read_struct("Rec", members, [&](std::size_t i) {
    switch (i) {
      case 0: return r.read_string(rec.name);
      case 1: return r.read_u32(rec.n);
      default: return r.read_optional(rec.note, [&](std::string& s) { return r.read_string(s); });
    }
  });
  // finish refuses anything but whitespace after the value, as with the x at column 14.
  if (!ok || !r.finish()) return r.error_text();
  return "";
}

TEST(JsonStruct, RecordErrorsGiveTextAndPosition) {
  // Integers out of u32 range are bad values, and floats are a bad type even when integral, with
  // 1e3 shown as 1000.0. A scalar's error sits at its last character, as -1 ending at column 18.
  // An empty array is refused by length, one element is enough, and a fourth is trailing.
  const ParseCase cases[] = {
      {"{}", "missing field `name` at line 1 column 2"},
      {"{ }\n", "missing field `name` at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Rec with 3 elements at line 1 column 2"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"note":null,"note":"x","name":"a"})", "duplicate field `note` at line 1 column 19"},
      {R"(["a",1,null,2])", "trailing characters at line 1 column 13"},
      {R"(["a",1,])", "trailing comma at line 1 column 8"},
      {"null", "invalid type: null, expected struct Rec at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct Rec at line 1 column 1"},
      {"\"x\"", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct Rec at line 1 column 4"},
      {R"({"name":"a","n":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"({"name":"a","n":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 19"},
      {R"({"name":"a","n":24.0})", "invalid type: floating point `24.0`, expected u32 at line 1 column 20"},
      {R"({"name":"a","n":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 19"},
      {R"({"name":"a","n":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 19"},
      {R"({"name":"a","n":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"name":"a","n":null})", "invalid type: null, expected u32 at line 1 column 20"},
      {R"({"name":"a","n":[]})", "invalid type: sequence, expected u32 at line 1 column 16"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"a","x":[1,{"y":[]}]})", ""},
      {R"(["a"])", ""},
      {"{\"na\\u006de\":\"a\"}", ""},
      {R"({"Name":"a"})", "missing field `name` at line 1 column 12"},
  };
  for (const auto& c : cases) {
    Rec rec;
    EXPECT_EQ(read_rec(c.text, rec), c.error) << c.text;
  }
  Rec rec;
  // In the array form, null is refused for n rather than taken as absent; column 9 is the end of
  // null.
  ASSERT_EQ(read_rec(R"(["a",null])", rec), "invalid type: null, expected u32 at line 1 column 9");
  Rec good;
  ASSERT_EQ(read_rec(R"({"note":"hi","name":"b"})", good), "");
  EXPECT_EQ(good.name, "b");
  EXPECT_EQ(good.n, 7u);
  EXPECT_EQ(good.note, "hi");
}

std::string read_word(const std::string& text, std::size_t& index) {
  // read_enum gives the index of the matching word in this table.
  static const std::string_view words[] = {"host", "fit", "extended"};
  JsonReader r(text);
  if (!r.read_enum(words, index) || !r.finish()) return r.error_text();
  return "";
}

// A word is read from a string or from an object of one key with a null value, and matching is
// case-sensitive. A non-null value is refused as not a unit, and a second key is refused at the
// end of the first value, column 11.
TEST(JsonEnum, WordsAsStringsOrSingleMemberObjects) {
  const ParseCase cases[] = {
      {"\"Fit\"", "unknown variant `Fit`, expected one of `host`, `fit`, `extended` at line 1 column 5"},
      {"null", "expected value at line 1 column 1"},
      {"5", "expected value at line 1 column 1"},
      {R"({"fit":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
      {R"({"fit":null,"host":null})", "expected value at line 1 column 11"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({5:null})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"({"fit":null})", ""},
      {R"( "extended" )", ""},
  };
  for (const auto& c : cases) {
    std::size_t index = 99;
    EXPECT_EQ(read_word(c.text, index), c.error) << c.text;
  }
  std::size_t index = 99;
  ASSERT_EQ(read_word(R"({"extended":null})", index), "");
  // extended is third in the table, hence 2.
  EXPECT_EQ(index, 2u);
}

}  // namespace
}  // namespace vorn
