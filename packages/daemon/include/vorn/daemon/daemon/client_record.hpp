// One accepted connection as the poll loop keeps it: the socket, the frame
// decoder holding unread input, the framed output waiting for the socket,
// the greeting, the attachments, and the two closing flags.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/base/channel.hpp"
#include "vorn/base/clock.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/daemon/session/vt.hpp"
#include "vorn/session_proto/codec.hpp"

namespace vorn::daemon {

// A client's window size for a session.
struct SizeClaimRecord {
  uint16_t cols = 0;
  uint16_t rows = 0;
};

// The stream of one session to one connection. Offsets are absolute output
// offsets of the session's ring.
struct Attachment {
  std::string session;  // session id
  uint32_t pane = 0;    // the number OUTPUT frames to this connection carry
  uint64_t sent = 0;
  uint64_t acknowledged = 0;
  MonotonicTime attached_at{};
  // The latest INPUT, INPUT_SEQ or RESIZE on this attachment.
  std::optional<MonotonicTime> last_active_at;
  std::optional<SizeClaimRecord> claim;

  // The client's pace, measured from its ACKs (see attachment_note_ack).
  double ack_rate = 0;     // bytes per second, averaged; 0 until measured
  double ack_sample = 0;   // the latest sample
  std::optional<MonotonicTime> last_ack_at;
  // Where and when the sample being gathered began.
  std::optional<MonotonicTime> sample_at;
  uint64_t sample_from = 0;
  // The most one ACK has moved `acknowledged`: the window never closes
  // below twice that, or a client acking in steps that large would wait for
  // output the daemon holds back.
  uint64_t ack_step = 0;
  // Since when what it has not shown has needed more than a second at that pace.
  std::optional<MonotonicTime> slow_since;
  // The offset of the last RESYNC until an ACK goes past it.
  std::optional<uint64_t> resynced_at;
  // The session's size when the client was last sent a screen with its
  // history (ATTACH_OK with a snapshot, or RESYNC).
  std::optional<std::pair<uint16_t, uint16_t>> screen_size;
  // The session's end when it attached: a resumed client asked for the
  // output up to there, so reading it is no sign of slowness.
  uint64_t asked_until = 0;
  // Its ATTACH_OK or RESYNC waits for the VT worker's snapshot: no output
  // until that answer is queued.
  bool awaiting_snapshot = false;

  uint64_t unacknowledged() const { return sent > acknowledged ? sent - acknowledged : 0; }
};

struct HelloInfo {
  std::string client;
  std::string platform;
  std::string client_id;
};

// An ATTACH_OK or RESYNC whose snapshot the VT worker is still rendering.
// Its frame goes out as the pieces arrive: the head once the size is known,
// then the text, then the tail. Whatever is queued to the connection after
// it waits in `after`, so the connection sees everything in the order it
// was queued.
struct PendingAnswer {
  std::string session;
  Receiver<SnapshotPiece> snapshot;
  session_proto::Message answer;              // without its snapshot text
  std::string after;                  // framed messages queued behind it
  std::optional<uint64_t> text_left;  // once the head is queued: text still to come
  std::string tail;                   // the frame's end, after the text
};

struct ClientRecord {
  uint64_t id = 0;
  UniqueFd socket;
  MonotonicTime connected_at{};
  uint64_t connected_at_wall = 0;  // Unix seconds, for `who`

  session_proto::FrameDecoder decoder;  // received bytes not yet decoded
  std::string output;           // framed messages
  size_t output_written = 0;    // bytes of `output` already sent

  std::vector<Attachment> attachments;
  std::deque<PendingAnswer> pending;
  std::optional<HelloInfo> hello;
  uint32_t pane_counter = 0;

  bool closing = false;   // close once the output is written
  bool dead = false;      // close at the end of this turn
  bool peer_eof = false;  // the peer has shut down its sending side
  bool send_buffer_raised = false;  // sized for snapshot frames

  size_t unwritten() const { return output.size() - output_written; }
};

}  // namespace vorn::daemon
