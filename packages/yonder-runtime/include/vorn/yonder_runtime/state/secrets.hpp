// The secret store of remote access: the device identity, pair secrets and
// share PINs in yonder-secrets.json, read afresh on every call and rewritten
// whole on every put, under one lock shared by the runtime and its workers.
// Also key_fingerprint, the text people compare before approving a device.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vorn/yonder/crypto/crypto.hpp"
#include "vorn/yonder_runtime/state/records.hpp"

namespace vorn::yonder_runtime {

using yonder::ByteView;
using yonder::Bytes;
using yonder::Key32;

// Absent and unreadable differ: a caller must not mint a new identity over a
// store it could not read. Undecodable: the name is stored, but its value is
// not padded standard base64.
enum class SecretState { Present, Absent, Undecodable, Unreadable };

struct SecretLookup {
  SecretState state = SecretState::Absent;
  Bytes value;          // when present
  std::string problem;  // when unreadable: why, naming the file, never quoting it
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The bytes, or none when absent, undecodable or unreadable.
  virtual std::optional<Bytes> get(std::string_view name) = 0;
  // No value removes the name. True when the file was written.
  virtual bool put(std::string_view name, std::optional<ByteView> value) = 0;
  // get, telling an absent secret from one that can't be read.
  virtual SecretLookup lookup(std::string_view name) = 0;
  // Whether any stored name begins with `prefix` ("pair:"): false when the
  // store can't tell.
  virtual bool holds_names_with_prefix(std::string_view) { return false; }
  // Where the secrets live, for messages.
  virtual std::string where() const { return "the secret store"; }
};

// What secrets_load_file found.
struct SecretFile {
  enum class State { Missing, Loaded, Unreadable } state = State::Missing;
  KvMap members;        // stored name to base64 text; empty unless loaded
  std::string problem;  // why it is unreadable: a sentence naming the file
};

// A missing file loads as Missing; a failed read, a symbolic link (never
// followed) or content that is not one JSON object of strings as Unreadable.
// A name given twice keeps the later value.
SecretFile secrets_load_file(const std::string& path);

// The file's exact text: "{", one member a line indented by two spaces,
// members in name order, "}" and a final line feed ("{}\n" when empty).
std::string secrets_file_text(const KvMap& members);

// yonder-secrets.json.tmp beside yonder-secrets.json: the extension replaced
// by "json.tmp", or ".json.tmp" appended when there is none.
std::string secrets_temp_path(const std::string& path);

class FileSecretStore final : public SecretStore {
 public:
  using LogFn = std::function<void(const std::string&)>;
  // `log` hears why a put was refused or failed, and each distinct damage
  // that a read finds, once until the file is sound again; it may be empty.
  // It runs under the store's lock, so it must not call back into the store.
  explicit FileSecretStore(std::string path, LogFn log = {});

  std::optional<Bytes> get(std::string_view name) override;
  // Refuses (false, logged) when the file exists but can't be read or
  // parsed: writing would lose every other secret in it.
  bool put(std::string_view name, std::optional<ByteView> value) override;
  SecretLookup lookup(std::string_view name) override;
  bool holds_names_with_prefix(std::string_view prefix) override;
  std::string where() const override { return path_; }

  const std::string& path() const { return path_; }

 private:
  SecretFile load_locked();
  void report_locked(const std::string& problem);

  std::string path_;
  LogFn log_;
  std::mutex mu_;
  std::set<std::string, std::less<>> reported_;  // damage already logged
};

std::optional<Bytes> secrets_get(SecretStore& store, std::string_view name);
bool secrets_put(SecretStore& store, std::string_view name, std::optional<ByteView> value);

// "SHA256:" and the unpadded URL-safe base64 of the key's SHA-256: 50 characters.
std::string key_fingerprint(const Key32& public_key);

// Bytes of a text and back, for secrets that are texts.
inline ByteView bytes_view(std::string_view s) { return yonder::bytes_of(s); }
inline std::string_view chars_view(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace vorn::yonder_runtime
