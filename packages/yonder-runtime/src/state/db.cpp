// The state file's store: open, save, key/value and pair-row operations.
#include "vorn/yonder_runtime/state/db.hpp"

#include <algorithm>
#include <cerrno>

#include "durable_file.hpp"
#include "vorn/base/os_error.hpp"

namespace vorn::yonder_runtime {

// Whole seconds since the Unix epoch, read from the store's clock.
std::int64_t StateStore::now() const { return static_cast<std::int64_t>(unix_now_secs(*clock_)); }

// The file is saved first, and the in-memory data changes only if the save succeeds, so a failed
// write leaves the store's data untouched.
Status StateStore::commit(FileData next) {
  VORN_TRY(state_save_file(path_, next));
  data_ = std::move(next);
  return {};
}

Result<StateStore> state_open(std::string path, StateFormat format, std::shared_ptr<SecretStore> secrets,
                              const Clock& clock) {
  // Only the JSON format is supported; any other format fails before the file is touched.
  if (format != StateFormat::Json) return make_error("this build has no SQLite; set state_format = \"json\"");
  std::string text;
  int err = read_whole_file(path, text);
  // A missing file is created empty at once. Other read errors fail, and a refused link gets its
  // own message through file_error.
  if (err == ENOENT) {
    FileData empty;
    VORN_TRY(state_save_file(path, empty));
    return StateStore(std::move(path), std::move(empty), std::move(secrets), clock);
  }
  if (err != 0) return file_error(path, err);
  auto data = record_from_text<FileData>(text);
  if (!data) return make_error(path + ": " + data.error_text());
  return StateStore(std::move(path), std::move(data).value(), std::move(secrets), clock);
}

Status state_save_file(const std::string& path, const FileData& data) {
  if (int err = make_parent_dirs(path)) return os_error(path, err);
  return replace_file(path, path + ".tmp", state_file_to_json(data));
}

Result<std::vector<PairRow>> state_read_pair_rows(std::string_view text) { return records_from_text<PairRow>(text); }

std::optional<std::string> state_get_kv(const StateStore& store, std::string_view key) {
  auto it = store.data().kv.find(key);
  if (it == store.data().kv.end()) return std::nullopt;
  return it->second;
}

Status state_put_kv(StateStore& store, std::string_view key, std::optional<std::string_view> value) {
  const KvMap& kv = store.data().kv;
  auto it = kv.find(key);
  // Writing the same value, or removing an absent key, commits nothing, so the file is not
  // rewritten.
  if (it != kv.end() && value && it->second == *value) return {};
  if (it == kv.end() && !value) return {};
  FileData next = store.data();
  if (value)
    next.kv.insert_or_assign(std::string(key), std::string(*value));
  else
    next.kv.erase(next.kv.find(key));
  return store.commit(std::move(next));
}

PairView state_to_pair_view(const PairRow& row) {
  // Permission text "type" means typing is allowed; any other text reads as view-only.
  return PairView{row.pair_id,      row.peer_device_id,           row.peer_name, row.peer_platform, row.peer_sign_pk,
                  row.peer_kx_pk,   row.permission == "type",     row.notify,    row.direct_addrs,  row.created_at,
                  row.last_seen_at, pair_kind_from_text(row.kind)};
}

PairRow state_from_pair_view(const PairView& view) {
  return PairRow{view.pair_id,
                 view.peer_device_id,
                 view.peer_name,
                 view.peer_platform,
                 view.peer_sign_pk,
                 view.peer_kx_pk,
                 view.allow_typing ? "type" : "view",
                 view.notify,
                 view.direct_addrs,
                 view.created_at,
                 view.last_seen_at,
                 std::string(pair_kind_text(view.kind))};
}

std::vector<PairView> state_list_pairs(const StateStore& store) {
  std::vector<PairView> views;
  views.reserve(store.data().pairs.size());
  for (const auto& row : store.data().pairs) views.push_back(state_to_pair_view(row));
  // Sorted by creation time, with ties broken by pair id; for example, rows (5, b), (5, a) and (3,
  // c) come out in the order c, a, b.
  std::stable_sort(views.begin(), views.end(), [](const PairView& a, const PairView& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.pair_id < b.pair_id;
  });
  return views;
}

Status state_upsert_pair(StateStore& store, const PairView& view) {
  // Replaces the row with the same pair id in place, or appends a new one; either way the whole
  // file is rewritten.
  FileData next = store.data();
  PairRow row = state_from_pair_view(view);
  auto it = std::find_if(next.pairs.begin(), next.pairs.end(),
                         [&](const PairRow& r) { return r.pair_id == view.pair_id; });
  if (it != next.pairs.end())
    *it = std::move(row);
  else
    next.pairs.push_back(std::move(row));
  return store.commit(std::move(next));
}

Result<bool> state_set_pair_permission(StateStore& store, std::string_view pair_id, bool allow_typing) {
  const auto& rows = store.data().pairs;
  auto found = std::find_if(rows.begin(), rows.end(), [&](const PairRow& r) { return r.pair_id == pair_id; });
  // An unknown pair id returns false with no write; a failed save returns its error instead of
  // true.
  if (found == rows.end()) return false;
  FileData next = store.data();
  next.pairs[static_cast<std::size_t>(found - rows.begin())].permission = allow_typing ? "type" : "view";
  VORN_TRY(store.commit(std::move(next)));
  return true;
}

}  // namespace vorn::yonder_runtime
