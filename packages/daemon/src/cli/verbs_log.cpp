// `vornd log [-n N]`: the last lines of the audit log, the rotated file's
// lines first. Reads the files directly; no daemon is needed.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "vorn/base/format.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/cli/front_ends.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/daemon/sys/print.hpp"
#include "vorn/daemon/sys/user_path.hpp"

namespace vorn::daemon {

namespace {

// Any failure makes the whole file contribute no lines: a file that cannot be opened, a read
// error, or contents that are not valid UTF-8.
bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return false;
  out = buf.str();
  return utf8_is_valid(out);
}

// Appends to `lines` and strips one trailing '\r' from each line. Text ending in '\n' adds no
// empty last line, while empty lines in the middle are kept. For example, "a\r\n\nb\n" gives "a",
// "", "b".
void split_lines(std::string_view text, std::vector<std::string>& lines) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

// Accepts an optional single '+' followed by decimal digits only. A sign alone, "-1" or an empty
// value are rejected. The check before each multiply-add rejects any value above UINT64_MAX
// instead of wrapping. Zero is accepted and yields no lines.
Result<uint64_t> parse_log_count(std::string_view option, std::string_view value) {
  std::string_view digits = value;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto bad = [&] { return make_error(vorn::format("{} {}: expected a number", option, debug_quoted(value))); };
  if (digits.empty()) return bad();
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return bad();
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return bad();
    n = n * 10 + d;
  }
  return n;
}

// The rotated file is read first, so the result runs oldest to newest across both files. Missing
// or unreadable files are skipped.
std::vector<std::string> log_tail(const std::string& data_dir, uint64_t n) {
  std::vector<std::string> lines;
  for (const char* name : {"vornd.log.1", "vornd.log"}) {
    std::string text;
    if (read_text(path_join(data_dir, name), text)) split_lines(text, lines);
  }
  // Keeps only the last n lines. For example, 120 lines with n 50 drops the first 70, and n at or
  // above the count keeps all of them.
  if (n < lines.size()) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

Status cli_log(const Args& args) {
  // Without `-n` or `--lines` the last 50 lines are shown; those two flags are accepted only
  // together with a value.
  uint64_t n = 50;
  if (args.size() == 2 && (args[0] == "-n" || args[0] == "--lines")) {
    auto parsed = parse_log_count(args[0], args[1]);
    if (!parsed) return std::move(parsed).error();
    n = *parsed;
  } else if (!args.empty()) {
    return make_error("usage: vornd log [-n N]");
  }
  auto dir = daemon_data_dir();
  if (!dir) return std::move(dir).error();
  std::string out;
  for (const auto& line : log_tail(*dir, n)) out += line + "\n";
  print_text(out);
  return {};
}

}  // namespace vorn::daemon
