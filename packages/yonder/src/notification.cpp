// Sealed notifications: the record's JSON, its key and its sealing.
#include "vorn/yonder/notification.hpp"

#include <algorithm>
#include <array>

#include "vorn/base/base64.hpp"
#include "vorn/base/json.hpp"
#include "vorn/yonder/session/frame.hpp"

namespace vorn::yonder {
namespace {

// Smallest blob open_notification will try to open: the 12-byte nonce that aead_seal_random_nonce
// puts in front, plus the AEAD tag of an empty plaintext.
constexpr std::size_t kSealedMin = 12 + kAeadTagSize;

bool read_opt_text(JsonReader& r, std::optional<std::string>& out) {
  return r.read_optional(out, [&](std::string& v) { return r.read_string(v); });
}

bool read_opt_i64(JsonReader& r, std::optional<std::int64_t>& out) {
  return r.read_optional(out, [&](std::int64_t& v) { return r.read_i64(v); });
}

}  // namespace

// The five required fields are always written; each optional is written only when set, so an unset
// optional is absent from the JSON instead of being null.
std::string notification_to_json(const NotificationPayload& n) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("title").string(n.title).key("body").string(n.body).key("pane_id").string(n.pane_id);
  w.key("host_name").string(n.host_name).key("ts").i64(n.ts);
  if (n.event_id) w.key("event_id").string(*n.event_id);
  if (n.event_type) w.key("event_type").string(*n.event_type);
  if (n.expires_at) w.key("expires_at").i64(*n.expires_at);
  if (n.kind) w.key("kind").string(*n.kind);
  if (n.subtitle) w.key("subtitle").string(*n.subtitle);
  if (n.agent) w.key("agent").string(*n.agent);
  if (n.terminal_title) w.key("terminal_title").string(*n.terminal_title);
  w.end_object();
  return out;
}

Result<NotificationPayload> notification_from_json(std::string_view text) {
  // The array form must carry all twelve values; the object form only the
  // first five.
  std::size_t lead = text.find_first_not_of(" \t\n\r");
  const bool array = lead != std::string_view::npos && text[lead] == '[';
  static constexpr std::array<std::string_view, 12> names = {"title", "body",     "pane_id",    "host_name",
                                                             "ts",    "event_id", "event_type", "expires_at",
                                                             "kind",  "subtitle", "agent",      "terminal_title"};
  std::array<JsonMember, 12> members;
  // Marks which members are required. An object needs only indices 0-4 (title through ts). An
  // array sets every flag, so all twelve positions must be present.
  for (std::size_t i = 0; i < names.size(); ++i) members[i] = JsonMember{names[i], array || i < 5};

  NotificationPayload n;
  JsonReader r(text);
  // The callback gets the index into names, so the case numbers below must stay in the same order
  // as that array.
  bool ok = r.read_struct("NotificationPayload", members, [&](std::size_t i) -> bool {
    switch (i) {
      case 0: return r.read_string(n.title);
      case 1: return r.read_string(n.body);
      case 2: return r.read_string(n.pane_id);
      case 3: return r.read_string(n.host_name);
      case 4: return r.read_i64(n.ts);
      case 5: return read_opt_text(r, n.event_id);
      case 6: return read_opt_text(r, n.event_type);
      case 7: return read_opt_i64(r, n.expires_at);
      case 8: return read_opt_text(r, n.kind);
      case 9: return read_opt_text(r, n.subtitle);
      case 10: return read_opt_text(r, n.agent);
      default: return read_opt_text(r, n.terminal_title);
    }
  });
  // Both the struct read and finish must succeed; either failure reports the reader's own error
  // text.
  if (!ok || !r.finish()) return make_error(r.error_text());
  return n;
}

// HKDF-SHA256 over the pair key, with no salt and kNotifyLabel as info. Notifications therefore
// get a key of their own, not the pair key itself.
Result<Key32> notification_key(const Key32& pair_key) {
  auto k = hkdf_sha256(pair_key, {}, bytes_of(kNotifyLabel), 32);
  if (!k.ok()) return std::move(k).error();
  Key32 key{};
  std::copy(k->begin(), k->end(), key.begin());
  return key;
}

// The output is the 12-byte nonce followed by the sealed bytes. A random-source failure is
// reported as entropy(12), and a sealing failure as a decrypt error.
SessionResult<Bytes> aead_seal_random_nonce(const Key32& key, ByteView plaintext, const RandomSource& random) {
  Nonce12 nonce{};
  if (!random(nonce).ok()) return SessionError::entropy(12);
  auto sealed = aead_seal(key, nonce, {}, plaintext);
  if (!sealed.ok()) return SessionError::decrypt();
  Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

// JSON text, then the derived key, then sealing under a fresh nonce, then standard base64 of nonce
// plus ciphertext. open_notification undoes these steps in reverse.
SessionResult<std::string> seal_notification(const Key32& pair_key, const NotificationPayload& n,
                                             const RandomSource& random) {
  std::string json = notification_to_json(n);
  auto key = notification_key(pair_key);
  if (!key.ok()) return SessionError::decrypt();
  auto sealed = aead_seal_random_nonce(*key, bytes_of(json), random);
  if (!sealed.ok()) return std::move(sealed).error();
  return base64_encode(std::string(sealed->begin(), sealed->end()));
}

SessionResult<NotificationPayload> open_notification(const Key32& pair_key, std::string_view sealed) {
  auto blob = base64_decode(sealed);
  if (!blob.ok()) return SessionError::bad_base64("notify payload");
  // The length check comes before slicing, so copying the first 12 bytes as the nonce never reads
  // past the blob.
  if (blob->size() < kSealedMin) return SessionError::bad_length("sealed blob", kSealedMin, blob->size());
  auto key = notification_key(pair_key);
  if (!key.ok()) return SessionError::decrypt();
  Nonce12 nonce{};
  std::copy(blob->begin(), blob->begin() + 12, nonce.begin());
  // Everything after the nonce (ciphertext and tag) is opened with the same empty associated data
  // used when sealing.
  auto plain = aead_open(*key, nonce, {}, bytes_of(std::string_view(*blob).substr(12)));
  if (!plain.ok()) return SessionError::decrypt();
  // Plaintext that decrypts but is not a valid payload becomes bad_json, not decrypt.
  auto n = notification_from_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!n.ok()) return SessionError::bad_json("notification", n.error_text());
  return std::move(n).value();
}

}  // namespace vorn::yonder
