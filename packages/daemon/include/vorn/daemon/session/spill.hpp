// The spill store: session output older than a shrunken ring, kept as raw
// deflate chunks in an anonymous file in the spill directory and indexed in
// memory by absolute output offset. The VT worker's history spill uses the
// same file format through SpillFile. Chunks that fail to inflate exactly as
// indexed are errors, never data.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn/base/result.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/daemon/session/ring.hpp"

namespace vorn::daemon {

// The tail is cut into a chunk once it holds this much.
inline constexpr uint64_t spill_chunk_bytes = 65536;
// Compaction runs once this much of the file is dead (and at least half of it).
inline constexpr uint64_t spill_compact_min_dead = 1048576;
// Raw bytes a spill may keep per line of its line budget, and in all. Output
// without line feeds would otherwise never be trimmed.
inline constexpr uint64_t spill_bytes_per_line = 1024;
inline constexpr uint64_t spill_max_bytes = 1ull << 30;

struct SpillIndexEntry {
  uint64_t file_offset = 0;    // where the compressed bytes start
  uint64_t stream_offset = 0;  // absolute offset of the first raw byte (0 for history)
  uint32_t stored_len = 0;     // compressed length
  uint32_t raw_len = 0;        // inflated length
  uint32_t lines = 0;          // LF bytes, or rows for the history spill
};

// The chunk file and its index: all the VT worker's history spill needs.
struct SpillFile {
  std::string spill_dir;  // kept to open the replacement file when compacting
  std::deque<SpillIndexEntry> index;  // readable chunks, oldest first
  uint64_t file_end = 0;     // next chunk's file offset
  uint64_t dead_bytes = 0;   // bytes of chunks trimmed from the index
  UniqueFd file;
};

// A session's output spill.
struct Spill : SpillFile {
  std::string tail;         // output not yet cut into a chunk
  uint64_t tail_start = 0;  // stream offset of tail[0]: the end of the newest chunk
  std::optional<std::pair<uint64_t, std::string>> cached_chunk;  // (stream offset, raw bytes)
};

// An anonymous file in `dir` (O_TMPFILE), or failing that a named file that
// is unlinked at once.
Result<UniqueFd> spill_open_file(const std::string& dir);
// The named fallback on its own.
Result<UniqueFd> spill_open_named_file(const std::string& dir);

// A new, empty chunk file, as the history spill starts.
Result<SpillFile> spill_file_create(const std::string& dir);

// A new, empty spill whose stream starts at `tail_start`.
Result<Spill> spill_create(const std::string& dir, uint64_t tail_start);

// Compresses `raw` (level 1) and writes it as one chunk at the file's end;
// the index changes only when the write succeeded.
Status spill_append_chunk(SpillFile& spill, std::string_view raw, uint32_t lines, uint64_t stream_offset);

// Turns the whole tail into one chunk. On failure the tail is kept as it was.
Status spill_cut_chunk(Spill& spill);

// Up to `max` bytes from `offset`, never crossing the end of the chunk or tail
// holding it; nothing when the spill does not hold the offset (the end of the
// tail gives an empty string); an error when the chunk cannot be read.
Result<std::optional<std::string>> spill_read_at(Spill& spill, uint64_t offset, uint64_t max);

// The raw bytes of one chunk. Short files, bad deflate data and chunks that
// inflate to anything but exactly raw_len bytes are "spill chunk: {}" errors.
Result<std::string> spill_read_chunk(int file, const SpillIndexEntry& entry);

// True when compaction is due: at least 1 MiB and at least half the file dead.
bool spill_compact_due(uint64_t dead_bytes, uint64_t file_end);

// Rewrites the live chunks into a new file when due; on failure nothing changes.
Status spill_compact(SpillFile& spill);

// The raw byte budget that goes with a line budget.
uint64_t spill_byte_budget(uint64_t line_budget);

// Session output: drops oldest chunks while their lines exceed `line_budget`
// or their raw bytes exceed `byte_budget`; the newest chunk always stays.
void spill_trim_output(Spill& spill, uint64_t line_budget, uint64_t byte_budget);

// History spill: the same limits, but every chunk may go.
void spill_trim(SpillFile& spill, uint64_t line_budget, uint64_t byte_budget);

// The periodic step while spilled: cut, trim, release the cache, compact. Any
// failure drops the whole spill; nothing is reported.
void spill_flush_and_trim(std::optional<Spill>& spill, uint64_t line_budget);

// Live size of the file (file_end - dead_bytes), 0 without a spill.
uint64_t spill_live_bytes(const std::optional<Spill>& spill);

// ---- Output-spill steps of the poll loop -------------------------------------

// The idle spill: moves the ring's content into a new spill in `dir`, replaces
// any previous spill, shrinks the ring to 256 KiB and flushes. Returns false
// (and changes nothing) when the file cannot be opened or a cut fails. The
// caller then sets `spilled`, the line budget, and sends the VT worker
// SpillStart.
bool spill_idle(OutputRing& ring, std::optional<Spill>& spill, const std::string& dir, uint64_t line_budget);

// After ring_write of a PTY chunk. While spilled the chunk goes to the tail
// (cut at 64 KiB; a failed cut drops the spill); while awake a spill that no
// longer joins the ring is dropped.
void spill_after_output(std::optional<Spill>& spill, const OutputRing& ring, bool spilled, std::string_view chunk);

// When a client attaches to a spilled session: cuts the tail (a failure keeps
// it in the tail) and restores the ring to 4 MiB. The spill stays readable.
// The caller clears `spilled` and sends the VT worker SpillStop.
void spill_wake(OutputRing& ring, std::optional<Spill>& spill);


}  // namespace vorn::daemon
