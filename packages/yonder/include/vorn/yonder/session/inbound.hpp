// The dispatch of one decoded inner message by type, role and state: the
// engine's own checks and refusals, and the events it queues for its owner.
#pragma once

#include "vorn/yonder/session/session.hpp"

namespace vorn::yonder {

// Called by e2e_receive_frame once a frame has opened and decoded.
SessionStatus e2e_dispatch(E2eSession& s, session_proto::Message&& msg);

}  // namespace vorn::yonder
