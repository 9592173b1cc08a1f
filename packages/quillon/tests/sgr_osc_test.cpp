// The SGR walk, colour specifications and the other OSC text helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recorder.hpp"
#include "vorn/quillon/osc.hpp"
#include "vorn/quillon/processor.hpp"
#include "vorn/quillon/sgr.hpp"

namespace vorn::quillon {
namespace {

// The processor takes a time on each feed; no sequence here opens a held update, so the value only
// has to be fixed.
const MonotonicTime kT0 = MonotonicTime(std::chrono::seconds(1000));

std::string describe(const SgrAttribute& a) {
  // Indexed by the numeric SgrKind value, so this list must hold one name per kind, in the enum's
  // order.
  static const char* names[] = {"Reset",
                                "Bold",
                                "Dim",
                                "Italic",
                                "Underline",
                                "DoubleUnderline",
                                "Undercurl",
                                "DottedUnderline",
                                "DashedUnderline",
                                "BlinkSlow",
                                "BlinkFast",
                                "Reverse",
                                "Hidden",
                                "Strike",
                                "CancelBold",
                                "CancelBoldDim",
                                "CancelItalic",
                                "CancelUnderline",
                                "CancelBlink",
                                "CancelReverse",
                                "CancelHidden",
                                "CancelStrike",
                                "Foreground",
                                "Background",
                                "UnderlineColor"};
  std::string s = names[static_cast<int>(a.kind)];
  if (a.kind == SgrKind::Foreground || a.kind == SgrKind::Background || a.kind == SgrKind::UnderlineColor) {
    // A colour kind with no colour prints "(none)", which is what SGR 59 yields in the table
    // below.
    if (!a.color) return s + "(none)";
    const SgrColor& c = *a.color;
    switch (c.kind) {
      case SgrColorKind::Named: return s + "(named " + std::to_string(c.named) + ")";
      case SgrColorKind::Indexed: return s + "(indexed " + std::to_string(c.index) + ")";
      case SgrColorKind::Rgb:
        return s + "(rgb " + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
    }
  }
  return s;
}

// Collects the SGR attributes of every CSI m fed through the parser.
struct SgrCollector : test::Recorder {
  std::vector<std::string> attrs;
  void csi_dispatch(const CsiSequence& seq, const DispatchContext&) {
    // Only a plain CSI m is read; a sequence with intermediates or another final byte adds
    // nothing.
    if (seq.final_byte != 'm' || !seq.intermediates.empty()) return;
    SgrReader reader(seq.params);
    while (auto a = reader.next()) attrs.push_back(describe(*a));
  }
};

// A fresh Processor on each call, so no parser state carries from one row into the next.
std::vector<std::string> sgr(std::string_view params) {
  Processor proc;
  SgrCollector col;
  std::string seq = "\x1b[" + std::string(params) + "m";
  proc.advance(col, std::string_view(seq), kT0);
  return col.attrs;
}

TEST(Sgr, ParameterGroupsBecomeAttributes) {
  using V = std::vector<std::string>;
  struct Row {
    const char* params;
    // Attributes in order, as describe() prints them; an empty list means the whole sequence adds
    // nothing.
    V expected;
  };
  // The rows fix the reader's rules: no parameters means Reset; the ';' and ':' forms of 38 give
  // the same colour, and the ':' RGB form takes the last three values whether the colour-space
  // slot is empty or filled; an index above 255 or a missing value drops the colour; in
  // "38;2;300;4;5" the colour is dropped and 4 and 5 still become Underline and BlinkSlow;
  // sub-parameters on attributes other than 4 drop them ("1:2"); unknown codes add nothing and do
  // not stop later ones ("1;26;3").
  const std::vector<Row> rows = {
      {"", {"Reset"}},
      {"0", {"Reset"}},
      {"0;1;31", {"Reset", "Bold", "Foreground(named 1)"}},
      {"2;3;4;5;6;7;8;9", {"Dim", "Italic", "Underline", "BlinkSlow", "BlinkFast", "Reverse", "Hidden", "Strike"}},
      {"21;22;23;24;25;27;28;29",
       {"CancelBold", "CancelBoldDim", "CancelItalic", "CancelUnderline", "CancelBlink", "CancelReverse",
        "CancelHidden", "CancelStrike"}},
      {"39;49;59", {"Foreground(named 256)", "Background(named 257)", "UnderlineColor(none)"}},
      {"37;40;47", {"Foreground(named 7)", "Background(named 0)", "Background(named 7)"}},
      {"90;97;100;107", {"Foreground(named 8)", "Foreground(named 15)", "Background(named 8)", "Background(named 15)"}},
      {"38;5;196", {"Foreground(indexed 196)"}},
      {"38:5:196", {"Foreground(indexed 196)"}},
      {"48;2;10;20;30", {"Background(rgb 10,20,30)"}},
      {"38;2;10;20;30", {"Foreground(rgb 10,20,30)"}},
      {"38:2:10:20:30", {"Foreground(rgb 10,20,30)"}},
      {"38:2::10:20:30", {"Foreground(rgb 10,20,30)"}},
      {"38:2:9:10:20:30", {"Foreground(rgb 10,20,30)"}},
      {"38:5:9:1:2:7", {"Foreground(indexed 1)"}},
      {"58:2::255:0:0", {"UnderlineColor(rgb 255,0,0)"}},
      {"38;5;300", {}},
      {"38;5", {}},
      {"38", {}},
      {"38;2;300;4;5", {"Underline", "BlinkSlow"}},
      {"38;2;1;2", {}},
      {"38;7;1", {"Bold"}},
      {"38:2:1:2", {}},
      {"38:2:300:0:0;1", {"Bold"}},
      {"38:6:1:2:3", {}},
      {"4:3", {"Undercurl"}},
      {"4:0", {"CancelUnderline"}},
      {"4:1", {"Underline"}},
      {"4:2", {"DoubleUnderline"}},
      {"4:4", {"DottedUnderline"}},
      {"4:5", {"DashedUnderline"}},
      {"4:9", {"Underline"}},
      {"4:1:2", {"Underline"}},
      {"1:2", {}},
      {"26;53;10;20;98;99;108", {}},
      {"1;26;3", {"Bold", "Italic"}},
  };
  // In the 4:n rows n picks the underline style, with 0 cancelling it and an unknown style such as
  // 9, or extra sub-parameters, giving a plain Underline.
  for (const Row& row : rows) EXPECT_EQ(sgr(row.params), row.expected) << row.params;
}

TEST(ColorSpec, Forms) {
  struct Row {
    const char* color_text;
    std::optional<Rgb> expected;
  };
  // The '#' form uses each third of the digits as the high part of a channel: "#fff" gives 0xf0 =
  // 240, and "#123456789" keeps the top two digits of each three, 0x12, 0x45, 0x78. The rgb: form
  // scales each part to eight bits: the digit 1 becomes 0x11 = 17, and ffff keeps its top byte,
  // 255. More than four digits, a missing or empty part, a bare '+' or a '-', a non-hex digit or
  // an upper-case prefix all give nullopt.
  const std::vector<Row> rows = {
      {"#fff", Rgb{240, 240, 240}},
      {"#ffffff", Rgb{255, 255, 255}},
      {"#FFffFF", Rgb{255, 255, 255}},
      {"#12345", Rgb{16, 32, 52}},
      {"#123456789", Rgb{0x12, 0x45, 0x78}},
      {"#123412341234", Rgb{0x12, 0x12, 0x12}},
      {"rgb:1/2/3", Rgb{17, 34, 51}},
      {"rgb:ffff/0/8", Rgb{255, 0, 136}},
      {"rgb:ff/80/00", Rgb{255, 128, 0}},
      {"rgb:+f/0/0", Rgb{15, 0, 0}},
      {"rgb:fffff/0/0", std::nullopt},
      {"rgb:1/2", std::nullopt},
      {"rgb:1/2/3/4", std::nullopt},
      {"rgb:1//3", std::nullopt},
      {"rgb:+/0/0", std::nullopt},
      {"rgb:-1/0/0", std::nullopt},
      {"rgb:g/0/0", std::nullopt},
      {"RGB:1/2/3", std::nullopt},
      {"#12", std::nullopt},
      {"#", std::nullopt},
      {"#ggg", std::nullopt},
      {"#+++", std::nullopt},
      {"#+f+f+f", Rgb{15, 15, 15}},
      {"#11111111111111111111111111111111111111111111111111111", std::nullopt},
      {"red", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(parse_color_spec(row.color_text), row.expected) << row.color_text;
}

// Only decimal 0 to 255, with any number of leading zeros; a sign, a non-digit, empty text or a
// value past 255, however many digits it has, gives nullopt.
TEST(OscHelpers, PaletteIndex) {
  EXPECT_EQ(osc_palette_index("0"), 0);
  EXPECT_EQ(osc_palette_index("255"), 255);
  EXPECT_EQ(osc_palette_index("007"), 7);
  EXPECT_EQ(osc_palette_index("0000000000255"), 255);
  EXPECT_EQ(osc_palette_index("256"), std::nullopt);
  EXPECT_EQ(osc_palette_index(""), std::nullopt);
  EXPECT_EQ(osc_palette_index("1a"), std::nullopt);
  EXPECT_EQ(osc_palette_index("+1"), std::nullopt);
  EXPECT_EQ(osc_palette_index("99999999999999999999"), std::nullopt);
}

// Captures the first OSC string as its helpers see it.
struct OscCapture : test::Recorder {
  // Left as nullopt when the helper finds no title, as for "2" with no ';'.
  std::optional<std::string> title;
  std::string uri;
  void osc_dispatch(const OscSequence& seq) {
    title = osc_title_text(seq);
    // Both helpers see the same parsed sequence; uri keeps whatever value the helper returns.
    uri = osc_hyperlink_uri(seq);
  }
};

// Wraps the body as ESC ] body BEL and feeds it in one call to a fresh processor.
OscCapture osc(std::string_view body) {
  Processor proc;
  OscCapture cap;
  std::string s = "\x1b]" + std::string(body) + "\x07";
  proc.advance(cap, std::string_view(s), kT0);
  return cap;
}

TEST(OscHelpers, TitleText) {
  // Everything after the first ';' is the title, later semicolons included, with white space
  // trimmed at both ends, such as the ideographic space, no-break space and tab in the third row.
  EXPECT_EQ(osc("0;a;b").title, "a;b");
  EXPECT_EQ(osc("2; hello ").title, "hello");
  EXPECT_EQ(osc("2;\xe3\x80\x80wide\xc2\xa0\t").title, "wide");
  EXPECT_EQ(osc("2;").title, "");
  // Without a ';' there is no title at all, unlike the empty title of "2;".
  EXPECT_EQ(osc("2").title, std::nullopt);
  // These last two rows fix the title produced when an argument is not valid UTF-8.
  EXPECT_EQ(osc("2;a;\xff;b").title, "a;b");
  EXPECT_EQ(osc("2;\xff").title, "");
}

TEST(OscHelpers, HyperlinkUriAndId) {
  // The URI is everything after the second ';', later semicolons included.
  EXPECT_EQ(osc("8;;x").uri, "x");
  EXPECT_EQ(osc("8;;u;v").uri, "u;v");
  EXPECT_EQ(osc("8;;").uri, "");
  EXPECT_EQ(osc("8;;\xff").uri, "");
  EXPECT_EQ(osc("8;;a;\xff;b").uri, "a;;b");
  // hyperlink_id_param scans ':'-separated key=value pairs for the key id and takes the first
  // match; "id=" yields an empty id, while no id key, a longer key such as xid, or a value that is
  // not UTF-8 yields nullopt.
  EXPECT_EQ(hyperlink_id_param("id=a:b=c"), "a");
  EXPECT_EQ(hyperlink_id_param("b=c:id=x:id=y"), "x");
  EXPECT_EQ(hyperlink_id_param("id="), "");
  EXPECT_EQ(hyperlink_id_param(""), std::nullopt);
  EXPECT_EQ(hyperlink_id_param("xid=a"), std::nullopt);
  EXPECT_EQ(hyperlink_id_param("id=\xff"), std::nullopt);
}

TEST(OscHelpers, PointerShapes) {
  // Names match case-sensitively, so "Default" is unknown.
  EXPECT_EQ(pointer_shape_number("default"), 0);
  EXPECT_EQ(pointer_shape_number("text"), 8);
  EXPECT_EQ(pointer_shape_number("zoom-out"), 33);
  EXPECT_EQ(pointer_shape_number("Default"), std::nullopt);
  EXPECT_EQ(pointer_shape_number(""), std::nullopt);
}

}  // namespace
}  // namespace vorn::quillon
