// The input side of the terminal emulator: every chunk of shell output goes
// through Processor::advance, which feeds the Parser or, while a synchronized
// update (DEC private mode 2026) is open, holds the bytes back and parses them
// in one go when the update ends.
//
// A held update is never kept indefinitely: it ends at its end sequence
// (ESC [ ? 2026 l), when the held bytes would pass kSyncLimit, or at its
// deadline (kSyncUpdateTimeout after the latest begin sequence). The owner
// asks next_deadline() for when to wake up and calls release_if_due() then;
// advance() also releases an overdue update before it looks at new bytes.
// Times are passed in, so tests need no sleeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vorn/quillon/parser.hpp"

namespace vorn::quillon {

class Processor {
 public:
  static constexpr size_t kSyncLimit = 0x1FFFFE;
  // Capacity the holding buffer keeps after an update.
  static constexpr size_t kSyncKeepCapacity = 0x40000;

  // The VT worker's call for each chunk of shell output; consumes all bytes.
  template <class P>
  void advance(P& performer, std::span<const uint8_t> bytes, MonotonicTime now);
  template <class P>
  void advance(P& performer, std::string_view bytes, MonotonicTime now) {
    advance(performer, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), now);
  }

  // When the open update must be released; none while no update is open.
  std::optional<MonotonicTime> next_deadline() const { return state_.sync_deadline; }
  bool sync_open() const { return state_.sync_deadline.has_value(); }
  size_t sync_held_bytes() const { return sync_buffer_.size(); }

  // Ends the open update when its deadline is at or before `now`; true when
  // it did.
  template <class P>
  bool release_if_due(P& performer, MonotonicTime now);

  // Ends the open update now: parses every held byte (a begin sequence among
  // them does not interrupt) and closes the update.
  template <class P>
  void end_sync(P& performer, MonotonicTime now);

  const std::optional<char32_t>& last_graphic_char() const { return state_.last_graphic_char; }
  const Parser& parser() const { return parser_; }

 private:
  template <class P>
  size_t advance_synchronized(P& performer, const uint8_t* p, size_t n, MonotonicTime now);

  std::string sync_buffer_;
  ProcessorState state_;
  Parser parser_;
};

template <class P>
void processor_advance(Processor& processor, P& performer, std::span<const uint8_t> bytes, MonotonicTime now) {
  processor.advance(performer, bytes, now);
}

namespace detail {
inline constexpr char kSyncBegin[8] = {'\x1b', '[', '?', '2', '0', '2', '6', 'h'};
inline constexpr char kSyncEnd[8] = {'\x1b', '[', '?', '2', '0', '2', '6', 'l'};
}  // namespace detail

template <class P>
void Processor::advance(P& performer, std::span<const uint8_t> bytes, MonotonicTime now) {
  release_if_due(performer, now);
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    if (!state_.sync_deadline) {
      DispatchContext ctx{state_, now};
      i += parser_.advance(performer, ctx, p + i, n - i);
    } else {
      i += advance_synchronized(performer, p + i, n - i, now);
    }
  }
}

template <class P>
bool Processor::release_if_due(P& performer, MonotonicTime now) {
  if (!state_.sync_deadline || now < *state_.sync_deadline) return false;
  end_sync(performer, now);
  return true;
}

template <class P>
size_t Processor::advance_synchronized(P& performer, const uint8_t* p, size_t n, MonotonicTime now) {
  if (sync_buffer_.size() + n > kSyncLimit) {
    end_sync(performer, now);
    DispatchContext ctx{state_, now};
    return parser_.advance(performer, ctx, p, n);
  }
  const size_t old_len = sync_buffer_.size();
  sync_buffer_.append(reinterpret_cast<const char*>(p), n);
  const size_t new_len = sync_buffer_.size();
  // Every 8-byte window is looked at once, in the call that brings its last
  // byte, also when it is split across chunks.
  size_t pos = old_len > 7 ? old_len - 7 : 0;
  const size_t stop = new_len > 7 ? new_len - 7 : 0;
  const char* base = sync_buffer_.data();
  while (pos < stop) {
    const void* hit = std::memchr(base + pos, 0x1B, stop - pos);
    if (!hit) break;
    pos = static_cast<size_t>(static_cast<const char*>(hit) - base);
    if (std::memcmp(base + pos, detail::kSyncBegin, 8) == 0) {
      state_.sync_deadline = now + kSyncUpdateTimeout;
    } else if (std::memcmp(base + pos, detail::kSyncEnd, 8) == 0) {
      // An end releases everything held, also when a begin came before it in
      // this chunk: that begin restarted the update, and this end closes it.
      end_sync(performer, now);
      break;
    }
    ++pos;
  }
  return n;
}

template <class P>
void Processor::end_sync(P& performer, MonotonicTime now) {
  std::string held;
  held.swap(sync_buffer_);
  DispatchContext ctx{state_, now};
  ctx.honour_stop = false;
  parser_.advance(performer, ctx, reinterpret_cast<const uint8_t*>(held.data()), held.size());
  state_.sync_deadline.reset();
  held.clear();
  if (held.capacity() > kSyncKeepCapacity) {
    std::string smaller;
    smaller.reserve(kSyncKeepCapacity);
    held.swap(smaller);
  }
  // Bytes held meanwhile cannot exist: the performer never re-enters.
  sync_buffer_.swap(held);
}

}  // namespace vorn::quillon
