// StateStore: yonder-state.json (pair rows and the key/value map) held in
// memory by the runtime thread. Reads come from memory; every change is made
// on a copy that replaces the live data only after the copy was saved, so a
// failed save changes neither memory nor file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/base/result.hpp"
#include "vorn/yonder_runtime/state/records.hpp"
#include "vorn/yonder_runtime/state/secrets.hpp"

namespace vorn::yonder_runtime {

enum class StateFormat { Json, Sqlite };

class StateStore {
 public:
  StateStore(std::string path, FileData data, std::shared_ptr<SecretStore> secrets, const Clock& clock)
      : path_(std::move(path)), data_(std::move(data)), secrets_(std::move(secrets)), clock_(&clock) {}

  const std::string& path() const { return path_; }
  const FileData& data() const { return data_; }
  SecretStore& secrets() const { return *secrets_; }
  const std::shared_ptr<SecretStore>& secrets_handle() const { return secrets_; }
  // Whole Unix seconds of the injected wall clock; 0 before 1970.
  std::int64_t now() const;

  // Saves `next` and makes it the live data; on a failed save the live data
  // stays and the error comes back.
  Status commit(FileData next);

 private:
  std::string path_;
  FileData data_;
  std::shared_ptr<SecretStore> secrets_;
  const Clock* clock_;
};

// Loads the file, or creates it holding the empty record when it does not
// exist. Any other failure (unreadable, unparseable) fails and leaves the file
// alone: "path: why".
Result<StateStore> state_open(std::string path, StateFormat format, std::shared_ptr<SecretStore> secrets,
                              const Clock& clock = system_clock());
// Compact JSON through yonder-state.json.tmp, mode 600, fsync, rename.
Status state_save_file(const std::string& path, const FileData& data);
// The rows of a "pairs" array.
Result<std::vector<PairRow>> state_read_pair_rows(std::string_view text);

std::optional<std::string> state_get_kv(const StateStore& store, std::string_view key);
// None removes the key. Nothing is written when nothing would change.
Status state_put_kv(StateStore& store, std::string_view key, std::optional<std::string_view> value);

// Ordered by created_at, then pair_id (bytes), stably.
std::vector<PairView> state_list_pairs(const StateStore& store);
PairView state_to_pair_view(const PairRow& row);
PairRow state_from_pair_view(const PairView& view);
// Replaces the first row with the view's pair_id in place, or appends.
Status state_upsert_pair(StateStore& store, const PairView& view);
// The found flag; false (and nothing written) when no row has the pair_id.
Result<bool> state_set_pair_permission(StateStore& store, std::string_view pair_id, bool allow_typing);

}  // namespace vorn::yonder_runtime
