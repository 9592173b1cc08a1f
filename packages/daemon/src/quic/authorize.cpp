// The preamble's magic values and the table side of authorization.
#include "vorn/daemon/quic/authorize.hpp"

namespace vorn::daemon {

namespace {
// The explicit length of 8 keeps the two trailing NUL bytes inside the view, and preamble_kind
// compares all eight bytes.
constexpr std::string_view bootstrap_magic{"VORNQ1\0\0", 8};
constexpr std::string_view resume_magic{"VORNQR\0\0", 8};
}  // namespace

std::optional<PreambleKind> preamble_kind(std::string_view magic) {
  if (magic == bootstrap_magic) return PreambleKind::Bootstrap;
  if (magic == resume_magic) return PreambleKind::Resume;
  return std::nullopt;
}

// Both branches run under the tables lock with a single monotonic reading. A bootstrap token is
// consumed here. A resume secret is only checked here and stays in the table until
// authorization_answer rotates it.
Status authorize_secret(QuicAuthTables& tables, PreambleKind kind, const Secret32& secret, const Clock& clock) {
  return tables.with_lock([&](QuicAuthMaps& maps) -> Status {
    const MonotonicTime now = clock.monotonic();
    if (kind == PreambleKind::Bootstrap) {
      if (!maps.bootstrap_token_take(secret, now)) return make_error("invalid or expired token");
    } else if (!maps.resume_secret_check(secret, now)) {
      return make_error("invalid or expired resume secret");
    }
    return {};
  });
}

// A bootstrap answer is the single byte 0x01. A resume answer is 0x01 followed by the fresh
// secret's bytes. It fails if the presented secret was removed or expired between authorize_secret
// and this rotation.
Result<std::string> authorization_answer(QuicAuthTables& tables, PreambleKind kind, const Secret32& presented,
                                         const Clock& clock) {
  std::string answer(1, '\x01');
  if (kind == PreambleKind::Bootstrap) return answer;
  auto fresh = random_bytes32();
  if (!fresh) return std::move(fresh).error();
  bool rotated = tables.with_lock(
      [&](QuicAuthMaps& maps) { return maps.resume_secret_rotate(presented, *fresh, clock.monotonic()); });
  if (!rotated) return make_error(resume_secret_used_error);
  answer.append(reinterpret_cast<const char*>(fresh->data()), fresh->size());
  return answer;
}

}  // namespace vorn::daemon
