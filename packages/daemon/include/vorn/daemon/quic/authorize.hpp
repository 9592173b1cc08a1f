// The steps of a QUIC client's authorization that touch no network: reading
// the 40-byte preamble, the table checks, and the answer. The connection task
// runs them between its stream reads and its connect to the daemon socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/clock.hpp"
#include "vorn/base/result.hpp"
#include "vorn/daemon/quic/auth_tables.hpp"

namespace vorn::daemon {

inline constexpr std::size_t preamble_magic_size = 8;
inline constexpr std::size_t preamble_size = preamble_magic_size + 32;

enum class PreambleKind { Bootstrap, Resume };

// "VORNQ1\0\0" or "VORNQR\0\0", all 8 bytes compared; anything else is none.
std::optional<PreambleKind> preamble_kind(std::string_view magic);

// Under the lock: a token is redeemed ("invalid or expired token"), a resume
// secret only checked ("invalid or expired resume secret").
Status authorize_secret(QuicAuthTables& tables, PreambleKind kind, const Secret32& secret, const Clock& clock);

// After the daemon socket answered: 0x01 for a bootstrap; for a resume the
// secret is rotated and the answer is 0x01 and the successor (33 bytes).
Result<std::string> authorization_answer(QuicAuthTables& tables, PreambleKind kind, const Secret32& presented,
                                         const Clock& clock);

}  // namespace vorn::daemon
