// yonder-secrets.json: one JSON object of names to padded standard base64,
// in a fixed layout. Each call loads the file; each put rewrites it.
#include "vorn/yonder_runtime/state/secrets.hpp"

#include <cerrno>

#include "durable_file.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"

namespace vorn::yonder_runtime {

namespace {

// The identity is kept under "sign"; every other name as it is.
std::string_view stored_name(std::string_view name) { return name == "identity" ? "sign" : name; }

}  // namespace

// A missing file gives the default SecretFile. Any other read error marks it Unreadable, using the
// link-refusal text for ELOOP.
SecretFile secrets_load_file(const std::string& path) {
  SecretFile file;
  std::string text;
  int err = read_whole_file(path, text);
  if (err == ENOENT) return file;
  if (err != 0) {
    file.state = SecretFile::State::Unreadable;
    file.problem = err == ELOOP ? symlink_refused_text(path) : format("{} can't be read: {}", path, os_error_text(err));
    return file;
  }
  KvMap members;
  JsonReader r(text);
  bool ok = r.read_map(
      [&](std::string&& key) {
        std::string value;
        if (!r.read_string(value)) return false;
        // A later duplicate name overwrites an earlier one. A value that isn't a string fails the
        // whole file.
        members.insert_or_assign(std::move(key), std::move(value));
        return true;
      },
      "an object of secrets");
  if (!ok || !r.finish()) {
    file.state = SecretFile::State::Unreadable;
    // The reader's text may quote the content; a log line must not.
    file.problem = format("{} is not an object of secrets (line {} column {})", path, r.error().line, r.error().column);
    return file;
  }
  file.state = SecretFile::State::Loaded;
  file.members = std::move(members);
  return file;
}

// One member per line with a two-space indent, in map order. For example, {"a": "x"} becomes "{\n
// \"a\": \"x\"\n}\n", and an empty map becomes "{}\n".
std::string secrets_file_text(const KvMap& members) {
  if (members.empty()) return "{}\n";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    json_append_string(out, name);
    out += ": ";
    json_append_string(out, value);
  }
  out += "\n}\n";
  return out;
}

// Only a dot inside the last path component counts. "/d/s.txt" gives "/d/s.json.tmp", "/d/.s"
// gives "/d/.s.json.tmp", and "/d/a.b/c" gives "/d/a.b/c.json.tmp".
std::string secrets_temp_path(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  auto dot = path.find_last_of('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot <= base) return path + ".json.tmp";
  return path.substr(0, dot + 1) + "json.tmp";
}

FileSecretStore::FileSecretStore(std::string path, LogFn log) : path_(std::move(path)), log_(std::move(log)) {}

// The caller must already hold `mu_`. Problems are reported through `report_locked`, so each one
// is logged once.
SecretFile FileSecretStore::load_locked() {
  SecretFile file = secrets_load_file(path_);
  if (file.state == SecretFile::State::Unreadable) report_locked(file.problem);
  // A missing file is sound: damage found later is news again.
  if (file.state == SecretFile::State::Missing) reported_.clear();
  return file;
}

void FileSecretStore::report_locked(const std::string& problem) {
  // A problem text already in `reported_` is not logged again until the set is cleared.
  if (!reported_.insert(problem).second) return;
  if (log_) log_(format("secret store: {}", problem));
}

// Four outcomes: Unreadable with its problem text, absent (default lookup), Undecodable, or
// Present with the decoded bytes.
SecretLookup FileSecretStore::lookup(std::string_view name) {
  std::lock_guard lock(mu_);
  SecretFile file = load_locked();
  if (file.state == SecretFile::State::Unreadable) return {SecretState::Unreadable, {}, file.problem};
  auto it = file.members.find(stored_name(name));
  if (it == file.members.end()) return {};
  auto decoded = base64_decode(it->second);
  if (!decoded) {
    report_locked(format("{}: the value of \"{}\" is not base64", path_, it->first));
    return {SecretState::Undecodable, {}, {}};
  }
  const std::string& bytes = *decoded;
  return {SecretState::Present, Bytes(bytes.begin(), bytes.end()), {}};
}

bool FileSecretStore::holds_names_with_prefix(std::string_view prefix) {
  std::lock_guard lock(mu_);
  SecretFile file = load_locked();
  // In the ordered map, the first name not less than the prefix is the only one that needs
  // checking. The prefix is not passed through `stored_name`, and an unreadable file has no
  // members, so it returns false.
  auto it = file.members.lower_bound(prefix);
  return it != file.members.end() && std::string_view(it->first).starts_with(prefix);
}

// Absent, undecodable and unreadable all look the same here.
std::optional<Bytes> FileSecretStore::get(std::string_view name) {
  SecretLookup found = lookup(name);
  if (found.state != SecretState::Present) return std::nullopt;
  return std::move(found.value);
}

// Read, modify and rewrite happen under one lock. An unreadable file is never overwritten, so its
// content isn't replaced by a file holding only this change.
bool FileSecretStore::put(std::string_view name, std::optional<ByteView> value) {
  std::lock_guard lock(mu_);
  SecretFile file = secrets_load_file(path_);
  if (file.state == SecretFile::State::Unreadable) {
    if (log_) log_(format("secret store: {}; not overwriting it", file.problem));
    return false;
  }
  std::string key(stored_name(name));
  if (value)
    file.members.insert_or_assign(key, base64_encode(chars_view(*value)));
  else
    file.members.erase(key);
  // The parent directory is created first; if that fails, `replace_file` is not tried.
  const int dir_err = make_parent_dirs(path_);
  Status written = dir_err != 0 ? Status(os_error(path_, dir_err))
                                : replace_file(path_, secrets_temp_path(path_), secrets_file_text(file.members));
  if (!written) {
    if (log_) log_(format("secret store: writing failed: {}", written.error_text()));
    return false;
  }
  // After a good write, earlier problems may be logged again if they come back.
  reported_.clear();
  return true;
}

std::optional<Bytes> secrets_get(SecretStore& store, std::string_view name) { return store.get(name); }

bool secrets_put(SecretStore& store, std::string_view name, std::optional<ByteView> value) {
  return store.put(name, value);
}

// The fingerprint is "SHA256:" followed by the base64url text of the key's SHA-256 digest.
std::string key_fingerprint(const Key32& public_key) {
  Key32 digest = yonder::sha256(public_key);
  return "SHA256:" + base64url_encode(chars_view(digest));
}

}  // namespace vorn::yonder_runtime
