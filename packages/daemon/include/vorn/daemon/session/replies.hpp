// Terminal queries at the byte level. The VT worker's own query scanner finds
// the four queries the emulator does not answer (XTVERSION, DECXCPR, tertiary
// DA, DECRQSS) and orders its answers among the emulator's replies; the raw
// attach filter removes answered queries from output bound for a real
// terminal, so that terminal does not answer them a second time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::daemon {

// ---- The VT worker's query scanner ------------------------------------------

enum class QueryState : uint8_t { Ground, Escape, Csi, Dcs, DcsEscape };

inline constexpr size_t query_buf_max = 64;

// Kept by the worker from one Output request to the next.
struct QueryScanner {
  QueryState state = QueryState::Ground;
  std::string buf;
  bool overflow = false;
};

enum class QueryKind : uint8_t { XtVersion, Decxcpr, TertiaryDa, Decrqss };

struct PendingQuery {
  // Just past the query's final byte, within the scanned bytes.
  size_t end = 0;
  QueryKind kind = QueryKind::XtVersion;
  // DECRQSS only: the setting asked for (" q" for the cursor style).
  std::string setting;
};

// Scans `bytes`, returning the queries completed in them in stream order.
std::vector<PendingQuery> replies_scan_queries(QueryScanner& scanner, std::string_view bytes);

// Cursor shapes as DECSCUSR names them.
enum class CursorShape : uint8_t { Block, Underline, Bar, Other };

// What the answers need to know about the Term and the host.
struct QueryFacts {
  // 1-based position of the cursor on the screen shown.
  uint32_t line = 1;
  uint32_t column = 1;
  // The program's cursor style, else the default (a steady block).
  CursorShape shape = CursorShape::Block;
  bool blinking = false;
  uint32_t unit_id = 0;
};

// The tertiary-DA unit id: FNV-1a over the host name and the big-endian uid.
uint32_t replies_unit_id(std::string_view host_name, uint32_t uid);

// 2 block, 4 underline, 6 bar, 2 otherwise; one less when blinking.
int replies_decscusr_code(CursorShape shape, bool blinking);

// The worker's answer to one query.
std::string replies_answer(const PendingQuery& query, const QueryFacts& facts);

// The emulator side of answering, as the VT worker provides it.
class QueryTerm {
 public:
  virtual ~QueryTerm() = default;
  // Feeds shell output into the Term.
  virtual void feed(std::string_view bytes) = 0;
  // Takes (and empties) the Term's reply buffer.
  virtual std::string take_replies() = 0;
  // Read after the bytes up to the query have been fed.
  virtual QueryFacts facts() = 0;
};

// Feeds one Output request into `term` and returns every reply for the PTY in
// stream order: each worker answer follows the Term's replies to all bytes up
// to and including its query.
std::string replies_answer_output(QueryScanner& scanner, std::string_view bytes, QueryTerm& term);

// ---- The query filter for raw attach ----------------------------------------

enum class FilterState : uint8_t { Ground, Escape, Csi, Dcs, DcsEscape, DcsPass, DcsPassEscape };

// Bytes of a possible query held back; past this a sequence passes as it is.
inline constexpr size_t filter_held_max = 64;

// One per attachment, kept by the caller between chunks.
struct QueryFilter {
  std::string held;
  FilterState state = FilterState::Ground;
};

// `input` with the queries the session answers itself removed; an unfinished
// possible query is held back for the next call. The caller acknowledges the
// input's full length, not the output's.
std::string replies_filter_queries(QueryFilter& filter, std::string_view input);

}  // namespace vorn::daemon
