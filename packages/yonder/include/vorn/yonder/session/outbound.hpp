// The operations by which the owner of an E2eSession answers its events and
// sends its own messages. Each checks role and state, keeps the per-pane
// bookkeeping and seals one message (e2e_send_message). A failed guard
// changes nothing; bookkeeping updated before a failed send stays updated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/json.hpp"
#include "vorn/yonder/session/session.hpp"

namespace vorn::yonder {

// Client: JOIN with the options' candidates and, given a PIN, its proof.
SessionStatus e2e_send_join(E2eSession& s, const std::optional<std::string>& pin);
// Host: records the refusal, then sends JOIN_FAIL.
SessionStatus e2e_send_join_fail(E2eSession& s, session_proto::JoinFailReason reason,
                                 std::optional<std::uint32_t> tries_left);

struct AttachResume {
  std::uint64_t offset = 0;
  bool reset = false;
  std::uint64_t input_seq = 0;
};
// Host: numbers the pane (first attachment appends it), starts a new epoch
// and sends ATTACH_OK. Gives the pane number that OUTPUT carries.
SessionResult<std::uint32_t> e2e_send_attach_ok(E2eSession& s, std::string_view pane_id, std::uint16_t cols,
                                                std::uint16_t rows, std::string_view snapshot,
                                                const std::optional<AttachResume>& resume);
SessionStatus e2e_send_detach(E2eSession& s, std::string_view pane_id, std::optional<std::string> reason);
// Host: the pane must be in the attached-pane list (detached is fine).
SessionStatus e2e_send_resync(E2eSession& s, std::string_view pane_id, std::string_view snapshot, std::uint16_t cols,
                              std::uint16_t rows, std::optional<std::uint64_t> offset);

// Host answers that carry either a result or an error text, as their records
// do: pass one of the two.
struct PeekResult {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string snapshot;
};
SessionStatus e2e_send_pane_peeked(E2eSession& s, std::uint32_t request_id, std::string_view pane_id,
                                   std::optional<PeekResult> result, std::optional<std::string> error);
SessionStatus e2e_send_pane_opened(E2eSession& s, std::uint32_t request_id, std::optional<std::string> pane_id,
                                   std::optional<std::string> error);
SessionStatus e2e_send_input_ack(E2eSession& s, std::string_view pane_id, std::uint64_t seq);
// ok true with the result, or ok false with the error.
SessionStatus e2e_send_host_reply(E2eSession& s, std::uint32_t request_id, bool ok, std::optional<JsonValue> result,
                                  std::optional<std::string> error);
SessionStatus e2e_send_upload_done(E2eSession& s, std::uint32_t transfer_id, std::optional<std::string> path,
                                   std::optional<std::string> error);
// Host: on an error the id leaves the open-tunnel set.
SessionStatus e2e_send_tunnel_opened(E2eSession& s, std::uint32_t tunnel_id, std::optional<std::string> error);
// Host: an optional text present but empty goes out as absent.
SessionStatus e2e_send_pane_state(E2eSession& s, session_proto::PaneState state);
// Client: stores the wish; sends VIEWPORT only when it changed and the host
// shares sizing for an attached pane.
SessionStatus e2e_send_viewport(E2eSession& s, std::string_view pane_id, std::uint16_t cols, std::uint16_t rows,
                                bool visible);
// Both: sets the sizing entry, or removes it when no mode is given.
SessionStatus e2e_set_pane_entry(E2eSession& s, std::string_view pane_id, std::optional<session_proto::SizeMode> mode,
                                 std::optional<std::string> size_by);

// Client: sends the pane's wanted viewport again if it differs from the one
// last sent (run after every ATTACH_OK).
SessionStatus flush_viewport(E2eSession& s, std::string_view pane_id);

// ---- the stream helpers of the owners ----

// Host: OUTPUT for an attached pane while its window is open (`backpressure`
// otherwise); the bytes count as sent (saturating).
SessionStatus e2e_send_output(E2eSession& s, std::string_view pane_id, std::string_view bytes);
// Client: INPUT for an attached pane.
SessionStatus e2e_send_input(E2eSession& s, std::string_view pane_id, std::string_view bytes);
// Client: INPUT_SEQ with the pane's next sequence, which starts at 1 as on
// the local socket (where 0 counts as already applied); an ATTACH_OK's
// input_seq moves it forward. Gives the sequence sent.
SessionResult<std::uint64_t> e2e_send_input_seq(E2eSession& s, std::string_view pane_id, std::string_view bytes);
// Client: records the id as open, then sends TUNNEL_OPEN.
SessionStatus e2e_send_tunnel_open(E2eSession& s, std::uint32_t tunnel_id, std::uint16_t port);
// Both: `tunnel_not_open` for an id that is not open.
SessionStatus e2e_send_tunnel_data(E2eSession& s, std::uint32_t tunnel_id, std::string_view bytes);
// Both: the id leaves the open set, then TUNNEL_CLOSE goes out.
SessionStatus e2e_send_tunnel_close(E2eSession& s, std::uint32_t tunnel_id);

}  // namespace vorn::yonder
