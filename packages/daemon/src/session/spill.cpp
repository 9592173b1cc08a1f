// The spill store: chunk compression and positioned file I/O, the offset
// index and its one-chunk read cache, trimming, compaction, and the output
// spill steps the poll loop runs for an idle session.
#include "vorn/daemon/session/spill.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include <optional>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/daemon/sys/deflate.hpp"
#include "vorn/daemon/sys/paths.hpp"

namespace vorn::daemon {
namespace {

// pwrite may write only part of the buffer, so this loops until every byte is written. EINTR is
// retried, and a return of zero is an error so the loop cannot spin.
Status write_all_at(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("spill write", errno);
    if (n == 0) return make_error("spill write: no progress");
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// A file that ends early is an error, not a shorter result: the caller always gets exactly len
// bytes.
Result<std::string> read_exact_at(int fd, uint64_t len, uint64_t offset) {
  std::string out(len, '\0');
  size_t got = 0;
  while (got < len) {
    const ssize_t n = pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error("spill read", errno);
    if (n == 0) return make_error("spill read: the file ends before the chunk does");
    got += static_cast<size_t>(n);
  }
  return out;
}

// Counts newline bytes only, so a final line with no '\n' is not counted.
uint32_t count_lines(std::string_view bytes) {
  return static_cast<uint32_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// The chunk's bytes stay in the file and are only counted as dead, for spill_compact to reclaim.
// The index must not be empty.
void drop_oldest(SpillFile& spill) {
  spill.dead_bytes += spill.index.front().stored_len;
  spill.index.pop_front();
}

// Oldest-first trim shared by both spills; `keep` chunks always stay.
void trim(SpillFile& spill, uint64_t line_budget, uint64_t byte_budget, size_t keep) {
  // The totals use raw (uncompressed) sizes, so the byte budget limits what the chunks expand to,
  // not the file's size.
  uint64_t lines = 0, bytes = 0;
  for (const auto& e : spill.index) {
    lines += e.lines;
    bytes += e.raw_len;
  }
  // Drops the oldest chunks until both totals are within budget or only keep chunks remain. For
  // example, three 100-line chunks with a budget of 150 and keep 1: dropping the first leaves 200
  // lines, dropping the second leaves 100, then it stops.
  while (spill.index.size() > keep && (lines > line_budget || bytes > byte_budget)) {
    lines -= spill.index.front().lines;
    bytes -= spill.index.front().raw_len;
    drop_oldest(spill);
  }
}

}  // namespace

Result<UniqueFd> spill_open_file(const std::string& dir) {
  // An O_TMPFILE file has no name. If this open fails for any reason, a named file is created
  // instead.
  const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  return spill_open_named_file(dir);
}

Result<UniqueFd> spill_open_named_file(const std::string& dir) {
  // The name is created exclusively and unlinked at once, so the file lasts only as long as its
  // descriptor. If unlink fails, UniqueFd closes the descriptor on return.
  const std::string path = path_join(dir, ".spill." + random_hex_id());
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(vorn::format("create {}", path), errno);
  UniqueFd file(fd);
  if (unlink(path.c_str()) != 0) return os_error(vorn::format("remove {}", path), errno);
  return file;
}

Result<SpillFile> spill_file_create(const std::string& dir) {
  auto file = spill_open_file(dir);
  if (!file) return std::move(file).error();
  SpillFile spill;
  spill.spill_dir = dir;
  spill.file = std::move(*file);
  return spill;
}

Result<Spill> spill_create(const std::string& dir, uint64_t tail_start) {
  auto file = spill_open_file(dir);
  if (!file) return std::move(file).error();
  Spill spill;
  spill.spill_dir = dir;
  spill.file = std::move(*file);
  spill.tail_start = tail_start;
  return spill;
}

Status spill_append_chunk(SpillFile& spill, std::string_view raw, uint32_t lines, uint64_t stream_offset) {
  // The raw size must fit the index entry's 32-bit raw_len.
  if (raw.size() > std::numeric_limits<uint32_t>::max()) return make_error("spill chunk: too large");
  auto packed = deflate_raw(raw);
  if (!packed) return make_error("spill chunk: " + packed.error().text);
  VORN_TRY(write_all_at(spill.file.get(), *packed, spill.file_end));
  spill.index.push_back(
      {spill.file_end, stream_offset, static_cast<uint32_t>(packed->size()), static_cast<uint32_t>(raw.size()), lines});
  // file_end moves only after a complete write, so bytes from a failed write are overwritten by
  // the next append.
  spill.file_end += packed->size();
  return {};
}

Status spill_cut_chunk(Spill& spill) {
  if (spill.tail.empty()) return {};
  VORN_TRY(spill_append_chunk(spill, spill.tail, count_lines(spill.tail), spill.tail_start));
  // Each chunk's stream offset is the old tail_start, and tail_start then moves past it, so the
  // chunks and the tail stay contiguous in stream order.
  spill.tail_start += spill.tail.size();
  // Let go, not cleared: a spilled session's tail is empty nearly always.
  std::string().swap(spill.tail);
  return {};
}

Result<std::optional<std::string>> spill_read_at(Spill& spill, uint64_t offset, uint64_t max) {
  using Out = std::optional<std::string>;
  const uint64_t oldest = spill.index.empty() ? spill.tail_start : spill.index.front().stream_offset;
  const uint64_t end = spill.tail_start + spill.tail.size();
  // Returns nullopt outside [oldest, end]. An offset equal to end returns an empty string rather
  // than nullopt.
  if (offset < oldest || offset > end) return Out();
  if (offset >= spill.tail_start) {
    const uint64_t n = offset - spill.tail_start;
    return Out(spill.tail.substr(n, std::min<uint64_t>(max, spill.tail.size() - n)));
  }
  // Binary search, relying on the index being ordered by stream_offset: it finds the first chunk
  // that ends after offset.
  auto it = std::partition_point(spill.index.begin(), spill.index.end(),
                                 [offset](const SpillIndexEntry& e) { return e.stream_offset + e.raw_len <= offset; });
  // No chunk covers offset, for example a gap left by a dropped chunk, so there is nothing to
  // return.
  if (it == spill.index.end() || offset < it->stream_offset) return Out();
  // A one-chunk cache keyed by stream offset, so reads that walk through one chunk decompress it
  // only once.
  if (!spill.cached_chunk || spill.cached_chunk->first != it->stream_offset) {
    auto raw = spill_read_chunk(spill.file.get(), *it);
    if (!raw) return std::move(raw).error();
    spill.cached_chunk.emplace(it->stream_offset, std::move(*raw));
  }
  const std::string& chunk = spill.cached_chunk->second;
  const uint64_t n = offset - it->stream_offset;
  // Data is taken from one chunk only, so the result can be shorter than max even when more data
  // follows.
  return Out(chunk.substr(n, std::min<uint64_t>(max, chunk.size() - n)));
}

Result<std::string> spill_read_chunk(int file, const SpillIndexEntry& entry) {
  auto packed = read_exact_at(file, entry.stored_len, entry.file_offset);
  if (!packed) return std::move(packed).error();
  // The output buffer is sized from the index's raw_len, and inflate_raw fills it in place.
  std::string raw(entry.raw_len, '\0');
  if (auto inflated = inflate_raw(*packed, raw.data(), raw.size()); !inflated)
    return make_error("spill chunk: " + inflated.error().text);
  return raw;
}

bool spill_compact_due(uint64_t dead_bytes, uint64_t file_end) {
  // Due when the dead bytes reach spill_compact_min_dead and are at least the live bytes. For
  // example, with file_end 10000 and dead 6000, live is 4000, so compaction is due if 6000 meets
  // the minimum.
  return dead_bytes >= spill_compact_min_dead && dead_bytes >= file_end - dead_bytes;
}

// Copies each live chunk, still compressed, into a new file with offsets renumbered from zero. On
// any error the old file and index stay as they were.
Status spill_compact(SpillFile& spill) {
  if (!spill_compact_due(spill.dead_bytes, spill.file_end)) return {};
  auto file = spill_open_file(spill.spill_dir);
  if (!file) return std::move(file).error();
  std::deque<SpillIndexEntry> index;
  uint64_t end = 0;
  for (const SpillIndexEntry& e : spill.index) {
    auto packed = read_exact_at(spill.file.get(), e.stored_len, e.file_offset);
    if (!packed) return std::move(packed).error();
    VORN_TRY(write_all_at(file->get(), *packed, end));
    SpillIndexEntry moved = e;
    moved.file_offset = end;
    index.push_back(moved);
    end += e.stored_len;
  }
  // Replacing the UniqueFd closes the old file, and its dead bytes go with it.
  spill.file = std::move(*file);
  spill.index = std::move(index);
  spill.file_end = end;
  spill.dead_bytes = 0;
  return {};
}

uint64_t spill_byte_budget(uint64_t line_budget) {
  // The division test comes first so that the multiplication below cannot overflow; the result
  // never exceeds spill_max_bytes.
  if (line_budget >= spill_max_bytes / spill_bytes_per_line) return spill_max_bytes;
  return line_budget * spill_bytes_per_line;
}

void spill_trim_output(Spill& spill, uint64_t line_budget, uint64_t byte_budget) {
  // The output spill always keeps at least one chunk, even over budget.
  trim(spill, line_budget, byte_budget, 1);
}

void spill_trim(SpillFile& spill, uint64_t line_budget, uint64_t byte_budget) {
  trim(spill, line_budget, byte_budget, 0);
}

void spill_flush_and_trim(std::optional<Spill>& spill, uint64_t line_budget) {
  if (!spill) return;
  // Any failure drops the whole spill instead of keeping it half-updated.
  if (!spill_cut_chunk(*spill)) {
    spill.reset();
    return;
  }
  spill_trim_output(*spill, line_budget, spill_byte_budget(line_budget));
  // Frees the decompressed chunk, so a spill that has just been flushed keeps no raw chunk in
  // memory.
  spill->cached_chunk.reset();
  if (!spill_compact(*spill)) spill.reset();
}

// Compressed bytes still referenced by the index, or zero when there is no spill.
uint64_t spill_live_bytes(const std::optional<Spill>& spill) { return spill ? spill->file_end - spill->dead_bytes : 0; }

bool spill_idle(OutputRing& ring, std::optional<Spill>& spill, const std::string& dir, uint64_t line_budget) {
  // Copies the ring into a new spill, cutting a chunk whenever the tail reaches spill_chunk_bytes.
  // spill and the ring are changed only after every byte is copied, so a failure leaves both
  // unchanged.
  auto fresh = spill_create(dir, ring.oldest());
  if (!fresh) return false;
  for (uint64_t x = ring.oldest(); x < ring.total();) {
    const std::string_view piece = ring_slice_at(ring, x, spill_chunk_bytes);
    fresh->tail.append(piece);
    x += piece.size();
    if (fresh->tail.size() >= spill_chunk_bytes && !spill_cut_chunk(*fresh)) return false;
  }
  spill = std::move(*fresh);
  ring_set_capacity(ring, ring_spilled_capacity);
  spill_flush_and_trim(spill, line_budget);
  return true;
}

void spill_after_output(std::optional<Spill>& spill, const OutputRing& ring, bool spilled, std::string_view chunk) {
  if (!spill) return;
  if (spilled) {
    spill->tail.append(chunk);
    if (spill->tail.size() >= spill_chunk_bytes && !spill_cut_chunk(*spill)) spill.reset();
    return;
  }
  // When not spilled, the spill is discarded once the ring's oldest byte lies past the spill's
  // end, because the two would no longer be contiguous.
  if (ring.oldest() > spill->tail_start + spill->tail.size()) spill.reset();
}

void spill_wake(OutputRing& ring, std::optional<Spill>& spill) {
  // A failed cut is ignored here; the tail stays in memory.
  if (spill) (void)spill_cut_chunk(*spill);
  ring_set_capacity(ring, ring_awake_capacity);
}

}  // namespace vorn::daemon
