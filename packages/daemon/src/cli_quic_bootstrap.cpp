// QUIC bootstrap: print an SSH-authenticated connection offer.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/verbs.hpp"

namespace vorn::daemon {

Status cli_quic_bootstrap() { return not_available_yet("quic-bootstrap"); }

}  // namespace vorn::daemon
