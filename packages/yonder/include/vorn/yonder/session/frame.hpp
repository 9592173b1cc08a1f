// The lowest layer of an end-to-end session: the 6-byte frame header, the
// fixed context labels, the session key block, the PIN proof, the signed
// HELLO message and the sealing of one inner message under a direction key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vorn/yonder/crypto/crypto.hpp"
#include "vorn/yonder/session/error.hpp"

namespace vorn::yonder {

inline constexpr std::uint8_t kFrameVersion = 1;
enum class FrameKind : std::uint8_t { Control = 1, SessionData = 2 };
inline constexpr std::size_t kFrameHeaderSize = 6;
inline constexpr std::uint8_t kPlaintextMarker = 0x00;
inline constexpr std::uint32_t kSessionProtoVersion = 2;

// Both ends bind the same labels; changing one breaks every peer.
inline constexpr std::string_view kHelloLabel = "vorn yonder hello sig1";
inline constexpr std::string_view kSessionLabel = "vorn yonder session keys";
inline constexpr std::string_view kPinLabel = "vorn yonder pin auth";
inline constexpr std::string_view kNotifyLabel = "vorn yonder notify key1";
static_assert(kHelloLabel.size() == 22 && kSessionLabel.size() == 24 && kPinLabel.size() == 20 &&
              kNotifyLabel.size() == 23);

using KeyBlock = std::array<std::uint8_t, 64>;

// One direction: its key (absent until the handshake completes) and the
// number of frames already sealed or opened under it.
struct SealKeys {
  std::optional<Key32> key;
  std::uint64_t counter = 0;
};

// 4 zero bytes, then the counter big-endian.
Nonce12 frame_nonce(std::uint64_t counter);
// The header with the frame id zeroed: the relay may route by the id, so it
// is not bound.
inline constexpr std::array<std::uint8_t, 6> kFrameAad = {kFrameVersion, 2, 0, 0, 0, 0};

struct FrameHeader {
  FrameKind kind = FrameKind::SessionData;
  std::uint32_t frame_id = 0;
};

// The header's checks in order (length, version, kind), shared by the session
// and the relay connection that routes its frames.
SessionResult<FrameHeader> read_frame_header(ByteView frame);

// Appends version, kind and the big-endian frame id.
void append_frame_header(Bytes& out, std::uint32_t frame_id, FrameKind kind = FrameKind::SessionData);

// HKDF-SHA256: ikm = shared secret || pair key, salt = client nonce || host
// nonce, info = the session label. Bytes 0..31 carry client to host.
Result<KeyBlock> derive_session_keys(const Key32& shared, const Key32& pair_key, const Key32& client_nonce,
                                     const Key32& host_nonce);
inline Key32 client_to_host_key(const KeyBlock& b) {
  Key32 k{};
  std::copy(b.begin(), b.begin() + 32, k.begin());
  return k;
}
inline Key32 host_to_client_key(const KeyBlock& b) {
  Key32 k{};
  std::copy(b.begin() + 32, b.end(), k.begin());
  return k;
}

// HMAC-SHA256 of the PIN under HKDF-SHA256(no salt, key block, PIN label).
Key32 pin_proof(const KeyBlock& block, std::string_view pin);

// The 86 signed bytes: label, ephemeral public key, nonce.
std::array<std::uint8_t, 86> hello_signed_message(const Key32& eph_pk, const Key32& nonce);

}  // namespace vorn::yonder
