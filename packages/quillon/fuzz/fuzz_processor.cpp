// Feeds arbitrary bytes through the Processor whole and in pieces; the calls
// must match, and nothing may crash or read out of bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vorn/base/utf8.hpp"
#include "vorn/quillon/processor.hpp"
#include "vorn/quillon/sgr.hpp"

namespace {

using namespace vorn::quillon;

// Every call is serialized into one string. Non-text calls start with 0x01 and a tag letter, so
// two runs can be compared by string equality alone.
struct Log {
  std::string out;
  void print_text(std::string_view t) { out.append(t); }
  void print(char32_t c) { vorn::utf8_append(out, c); }
  void execute(uint8_t b) { out += "\x01x" + std::to_string(b); }
  void esc_dispatch(const EscSequence& s) {
    out +=
        "\x01"
        "e" +
        std::string(s.intermediates) + char(s.final_byte);
  }
  void csi_dispatch(const CsiSequence& s, const DispatchContext&) {
    out +=
        "\x01"
        "c" +
        std::string(s.intermediates) + char(s.final_byte);
    ParamsIter it = s.groups();
    while (auto g = it.next()) out += std::to_string(g->size()) + ":" + std::to_string((*g)[0]);
    SgrReader reader(s.params);
    while (auto a = reader.next()) out += std::to_string(static_cast<int>(a->kind));
  }
  void osc_dispatch(const OscSequence& s) {
    out += "\x01o" + std::to_string(s.terminator);
    for (size_t i = 0; i < s.arg_count(); ++i) out += "|" + std::string(s.arg(i));
  }
};

// The input is fed in pieces of step bytes, with the last piece shorter when size is not a
// multiple. end_sync is then called with the same time before the log is returned.
std::string run(const uint8_t* data, size_t size, size_t step) {
  Processor proc;
  Log log;
  const auto now = vorn::MonotonicTime(std::chrono::seconds(1));
  for (size_t at = 0; at < size; at += step) {
    size_t n = size - at < step ? size - at : step;
    proc.advance(log, std::span<const uint8_t>(data + at, n), now);
  }
  proc.end_sync(log, now);
  return log.out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks a step of 1..13. The remaining bytes are parsed once whole (step = size
  // exceeds their count, so one piece) and once in steps, and differing logs abort.
  const size_t step = data[0] % 13 + 1;
  const std::string whole = run(data + 1, size - 1, size);
  if (run(data + 1, size - 1, step) != whole) std::abort();
  return 0;
}
