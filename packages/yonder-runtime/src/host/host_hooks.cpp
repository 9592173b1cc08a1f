// Stand-ins for approvals, pane-open requests and size arbitration until
// they land: nothing is approved, no session is opened for a device, every
// pane keeps the host's size.
#include "vorn/yonder_runtime/host/host_hooks.hpp"

#include "vorn/base/format.hpp"
#include "vorn/yonder/e2e/outbound.hpp"
#include "vorn/yonder_runtime/runtime/state.hpp"

namespace vorn::yonder_runtime {

// A missing or closing connection gets nothing; otherwise the refusal is logged and a DETACH with
// reason "refused" is sent for that pane and flushed at once, so no ATTACH is ever granted here.
void host_attach_needs_approval(RuntimeState& state, const ConnId& conn, const std::string& pane_id, MonotonicTime) {
  auto* c = host_connection(state, conn);
  if (!c || c->closing) return;
  queue_log(state, LogLevel::Warning,
            vorn::format("{}: ATTACH refused for pane {} (refused)", conn_text(conn), pane_id));
  (void)yonder::e2e_send_detach(c->session, pane_id, std::string("refused"));
  conn_flush_outbox(*c);
}

// Answers false for every connection, pane and time, so no peek is ever approved.
bool host_peek_approved(const RuntimeState&, const HostConnection&, std::string_view, MonotonicTime) { return false; }

void runtime_cancel_conn_approvals(RuntimeState&, const ConnId&, std::string_view) {}

void runtime_cancel_approvals_of_gone_panes(RuntimeState&, const std::set<std::string, std::less<>>&) {}

void host_approvals_connection_gone(RuntimeState&, const ConnId&, const HostConnection&, MonotonicTime) {}

// Each pane-open request is answered at once with a PANE_OPENED that echoes the request id,
// carries no pane and gives a message, so the asking device sees its request fail rather than
// hang.
void host_open_pane_request(RuntimeState& state, const ConnId& conn, std::uint32_t request_id, MonotonicTime) {
  auto* c = host_connection(state, conn);
  if (!c || c->closing) return;
  (void)yonder::e2e_send_pane_opened(c->session, request_id, std::nullopt,
                                     std::string("This host is not opening sessions for other devices."));
  conn_flush_outbox(*c);
}

void host_record_viewport(RuntimeState&, const ConnId&, const proto::Viewport&) {}

void host_record_size_claim(RuntimeState&, const ConnId&, const proto::SizeClaim&) {}

// No pane has a recorded sizing here: every lookup yields nothing.
std::optional<yonder::PaneSizing> host_pane_size(const RuntimeState&, std::string_view) { return std::nullopt; }

void host_forget_pane_size(RuntimeState&, std::string_view) {}

void runtime_device_left_panes(RuntimeState&, const ConnId&, std::string_view, std::string_view, MonotonicTime) {}

}  // namespace vorn::yonder_runtime
