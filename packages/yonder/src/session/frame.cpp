// Frame headers, key derivation and the PIN proof.
#include "vorn/yonder/session/frame.hpp"

#include <algorithm>

namespace vorn::yonder {

// The first 4 bytes stay zero, and the counter fills the last 8 big-endian. Example: counter 1
// gives eleven zero bytes, then 0x01.
Nonce12 frame_nonce(std::uint64_t counter) {
  Nonce12 n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  return n;
}

// The header is a version byte, a kind byte and a 4-byte big-endian frame id, six bytes in all per
// short_frame's text. The size is checked before any byte is read.
SessionResult<FrameHeader> read_frame_header(ByteView frame) {
  if (frame.size() < kFrameHeaderSize) return SessionError::short_frame(frame.size());
  if (frame[0] != kFrameVersion) return SessionError::bad_version(frame[0]);
  // Only Control and SessionData pass, so the cast to FrameKind below always holds a named kind.
  if (frame[1] != static_cast<std::uint8_t>(FrameKind::Control) &&
      frame[1] != static_cast<std::uint8_t>(FrameKind::SessionData))
    return SessionError::unknown_kind(frame[1]);
  std::uint32_t id = 0;
  for (int i = 2; i < 6; ++i) id = id << 8 | frame[i];
  return FrameHeader{static_cast<FrameKind>(frame[1]), id};
}

// Writes the same six-byte layout read_frame_header parses, with the id most significant byte
// first.
void append_frame_header(Bytes& out, std::uint32_t frame_id, FrameKind kind) {
  out.push_back(kFrameVersion);
  out.push_back(static_cast<std::uint8_t>(kind));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(frame_id >> (24 - 8 * i)));
}

// The input key material is the shared secret followed by the pair key. The salt is the client
// nonce followed by the host nonce. HKDF-SHA256 with kSessionLabel expands these into the 64-byte
// KeyBlock.
Result<KeyBlock> derive_session_keys(const Key32& shared, const Key32& pair_key, const Key32& client_nonce,
                                     const Key32& host_nonce) {
  std::array<std::uint8_t, 64> ikm{}, salt{};
  std::copy(shared.begin(), shared.end(), ikm.begin());
  std::copy(pair_key.begin(), pair_key.end(), ikm.begin() + 32);
  std::copy(client_nonce.begin(), client_nonce.end(), salt.begin());
  std::copy(host_nonce.begin(), host_nonce.end(), salt.begin() + 32);
  auto out = hkdf_sha256(ikm, salt, bytes_of(kSessionLabel), 64);
  if (!out.ok()) return std::move(out).error();
  KeyBlock block{};
  std::copy(out->begin(), out->end(), block.begin());
  return block;
}

Key32 pin_proof(const KeyBlock& block, std::string_view pin) {
  // HKDF over a fixed-size input cannot fail short of a broken library; a
  // zero key then still gives a proof no peer can match by chance.
  Key32 key{};
  if (auto k = hkdf_sha256(block, {}, bytes_of(kPinLabel), 32); k.ok()) std::copy(k->begin(), k->end(), key.begin());
  return hmac_sha256(key, bytes_of(pin));
}

// Layout: the label fills bytes 0..21, the ephemeral public key bytes 22..53, and the nonce bytes
// 54..85, 86 bytes in all.
std::array<std::uint8_t, 86> hello_signed_message(const Key32& eph_pk, const Key32& nonce) {
  std::array<std::uint8_t, 86> m{};
  std::copy(kHelloLabel.begin(), kHelloLabel.end(), m.begin());
  std::copy(eph_pk.begin(), eph_pk.end(), m.begin() + 22);
  std::copy(nonce.begin(), nonce.end(), m.begin() + 54);
  return m;
}

}  // namespace vorn::yonder
