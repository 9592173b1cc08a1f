// Sealed notifications: the NotificationPayload record, sealed for one
// paired device under a key derived from the pair key (standard base64 of
// nonce, ciphertext and tag), and the random-nonce sealing both it and the
// sealed pane list use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/yonder/crypto/crypto.hpp"
#include "vorn/yonder/session/error.hpp"

namespace vorn::yonder {

struct NotificationPayload {
  std::string title;
  std::string body;
  std::string pane_id;
  std::string host_name;
  std::int64_t ts = 0;
  std::optional<std::string> event_id;
  std::optional<std::string> event_type;
  std::optional<std::int64_t> expires_at;
  std::optional<std::string> kind;
  std::optional<std::string> subtitle;
  std::optional<std::string> agent;
  std::optional<std::string> terminal_title;
  bool operator==(const NotificationPayload&) const = default;
};

// Compact JSON in field order, absent optional fields left out.
std::string notification_to_json(const NotificationPayload& n);
// The object form (any order, unknown fields ignored, null = absent) or the
// array form of exactly twelve values. The error is the reader's message.
Result<NotificationPayload> notification_from_json(std::string_view text);

// HKDF-SHA256 (empty salt, the pair key, the notification label).
Result<Key32> notification_key(const Key32& pair_key);

// 12 random bytes, then ChaCha20-Poly1305 of the plaintext without
// associated data.
SessionResult<Bytes> aead_seal_random_nonce(const Key32& key, ByteView plaintext,
                                            const RandomSource& random = random_bytes);

SessionResult<std::string> seal_notification(const Key32& pair_key, const NotificationPayload& n,
                                             const RandomSource& random = random_bytes);
SessionResult<NotificationPayload> open_notification(const Key32& pair_key, std::string_view sealed);

}  // namespace vorn::yonder
