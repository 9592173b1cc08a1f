// A performer that records every call as text, so tests compare call lists.
#pragma once

#include <string>
#include <vector>

#include "vorn/base/utf8.hpp"
#include "vorn/base/format.hpp"
#include "vorn/quillon/parser.hpp"

namespace vorn::quillon::test {

// A performer whose every callback appends one text entry to calls, so a test can check a whole
// call sequence with a single vector comparison.
struct Recorder {
  std::vector<std::string> calls;
  // Printed text is merged into one "print:" entry until another call comes,
  // so print(), print_text() and print_ascii() of the same characters
  // compare equal.
  bool merge_text = true;

  void add_text(std::string_view utf8) {
    // rfind at position 0 tests only for the "print:" prefix; text joins the last entry only when
    // that entry is a print, so any other call in between starts a new entry.
    if (merge_text && !calls.empty() && calls.back().rfind("print:", 0) == 0) {
      calls.back() += utf8;
    } else {
      calls.push_back("print:" + std::string(utf8));
    }
  }
  void print_text(std::string_view text) {
    // With merging off, each print form gets its own tag, so tests can tell the three forms apart.
    if (!merge_text) {
      calls.push_back("text:" + std::string(text));
      return;
    }
    add_text(text);
  }
  void print_ascii(std::string_view text) {
    if (!merge_text) {
      calls.push_back("ascii:" + std::string(text));
      return;
    }
    add_text(text);
  }
  void print(char32_t c) {
    std::string s;
    // The code point is encoded as UTF-8 so that it compares equal with the same text passed as
    // bytes.
    vorn::utf8_append(s, c);
    if (!merge_text) {
      calls.push_back("char:" + s);
      return;
    }
    add_text(s);
  }
  void execute(uint8_t code) { calls.push_back(vorn::format("exec:{}", static_cast<int>(code))); }
  void esc_dispatch(const EscSequence& seq) {
    calls.push_back("esc:" + std::string(seq.intermediates) + static_cast<char>(seq.final_byte));
  }
  void csi_dispatch(const CsiSequence& seq, const DispatchContext&) {
    // Intermediates come before the '['; groups are joined by ';' and sub-parameters by ':', so
    // groups {38,2,1} and {1} with final 'm' give "csi:[38:2:1;1]m".
    std::string s = "csi:" + std::string(seq.intermediates) + "[";
    ParamsIter it = seq.groups();
    bool first = true;
    while (auto g = it.next()) {
      if (!first) s += ';';
      first = false;
      for (size_t i = 0; i < g->size(); ++i) {
        if (i) s += ':';
        s += std::to_string((*g)[i]);
      }
    }
    s += "]";
    s += static_cast<char>(seq.final_byte);
    calls.push_back(s);
  }
  void osc_dispatch(const OscSequence& seq) {
    std::string s = "osc:";
    for (size_t i = 0; i < seq.arg_count(); ++i) {
      if (i) s += '|';
      s += seq.arg(i);
    }
    // Arguments are joined by '|', followed by '/' and the terminator's numeric value.
    s += vorn::format("/{}", static_cast<int>(seq.terminator));
    calls.push_back(s);
  }
};

}  // namespace vorn::quillon::test
