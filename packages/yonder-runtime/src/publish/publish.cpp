/*
 * Builds the encrypted pane-snapshot upload and tracks its progress. publish_step checks the
 * gates: relay running, nothing in flight, past the next time, and a trusted device or host
 * account. It then builds the recipient list and a fingerprint of recipients and panes. If the
 * fingerprint differs from the last success, it seals the snapshot for each recipient under a key
 * derived from that pair's secret and returns a job, setting in_flight. publish_apply_reply has to
 * be called with that job's fingerprint. It clears in_flight, and either remembers the fingerprint
 * or sets a retry time.
 */
#include "vorn/yonder_runtime/publish/publish.hpp"

#include "vorn/base/ascii.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/session_proto/readers.hpp"
#include "vorn/yonder/notification.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"

namespace vorn::yonder_runtime {
namespace {

// An empty list omits the key entirely rather than writing an empty array.
void write_markers(JsonWriter& w, std::string_view key, const std::vector<session_proto::SidebarMarker>& markers) {
  if (markers.empty()) return;
  w.key(key).begin_array();
  for (const auto& m : markers)
    w.begin_object().key("id").string(m.id).key("kind").string(m.kind).key("title").string(m.title).end_object();
  w.end_array();
}

void write_optional_text(JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.key(key).string(*v);
}

// Each part is written only when present. tasks always carries both done and total.
void write_activity(JsonWriter& w, const session_proto::PaneActivity& a) {
  w.begin_object();
  write_optional_text(w, "text", a.text);
  write_optional_text(w, "prompt", a.prompt);
  if (a.tasks)
    w.key("tasks").begin_object().key("done").u64(a.tasks->done).key("total").u64(a.tasks->total).end_object();
  if (a.progress) {
    w.key("progress").begin_object().key("state").string(a.progress->state);
    if (a.progress->percent) w.key("percent").u64(*a.progress->percent);
    w.end_object();
  }
  if (a.program_status) {
    const auto& s = *a.program_status;
    w.key("program_status").begin_object().key("state").string(s.state);
    write_optional_text(w, "kind", s.kind);
    write_optional_text(w, "app", s.app);
    write_optional_text(w, "title", s.title);
    write_optional_text(w, "msg", s.msg);
    if (s.progress) w.key("progress").u64(*s.progress);
    w.end_object();
  }
  w.end_object();
}

}  // namespace

// "agent" is always present, written as null when the pane has no agent. The other optional fields
// are left out when absent. cols and rows are the pane's own values as given in p.
void write_published_pane(JsonWriter& w, const session_proto::PaneInfo& p) {
  w.begin_object();
  w.key("pane_id").string(p.pane_id).key("tab_index").u64(p.tab_index);
  w.key("tab_title").string(p.tab_title).key("title").string(p.title);
  write_optional_text(w, "cwd", p.cwd);
  write_optional_text(w, "group", p.group);
  if (p.sidebar) {
    w.key("sidebar").begin_object().key("section_id").string(p.sidebar->section_id);
    write_markers(w, "markers", p.sidebar->markers);
    write_markers(w, "trailing", p.sidebar->trailing);
    w.end_object();
  }
  w.key("cols").u64(p.cols).key("rows").u64(p.rows);
  w.key("agent");
  if (p.agent) {
    w.begin_object().key("name").string(p.agent->name).key("state").string(session_proto::to_word(p.agent->state));
    write_optional_text(w, "session_id", p.agent->session_id);
    w.end_object();
  } else {
    w.null();
  }
  write_optional_text(w, "unread", p.unread);
  if (p.activity) {
    w.key("activity");
    write_activity(w, *p.activity);
  }
  write_optional_text(w, "icon", p.icon);
  write_optional_text(w, "host_icon", p.host_icon);
  w.key("shareable").boolean(p.shareable);
  w.end_object();
}

// Returns an empty list unless hosting_and_enabled is set. Peers qualify only if their platform
// matches "ios" ignoring case, they are reachable, their role is "device", and their pair keys
// load.
std::vector<PublishRecipient> publish_recipients(const StateStore& store, bool hosting_and_enabled) {
  std::vector<PublishRecipient> out;
  if (!hosting_and_enabled) return out;
  const auto shares = state_get_shares(store);
  for (const auto& row : state_list_account_pairs(store)) {
    if (!ascii_iequal(row.peer_platform, "ios") || !state_pair_is_reachable(store, row)) continue;
    if (state_get_peer_role(store, row.peer_device_id) != "device") continue;
    auto keys = state_load_pair_keys(store, row, shares);
    if (!keys) continue;
    out.push_back({row.peer_device_id, keys->pair_secret});
  }
  return out;
}

// The recipients' device IDs are joined with commas, followed by a newline and then the panes as a
// JSON array from session_proto::write_pane_info. Adding, removing or reordering a recipient
// therefore changes the fingerprint. For example, devices A and B give "A,B\n[...]", and no
// recipients gives a string starting with "\n".
std::string pane_fingerprint(const std::vector<PublishRecipient>& recipients,
                             const std::vector<session_proto::PaneInfo>& panes) {
  std::string out;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    if (i) out += ',';
    out += recipients[i].device_id;
  }
  out += '\n';
  JsonWriter w(out);
  w.begin_array();
  for (const auto& p : panes) session_proto::write_pane_info(w, p);
  w.end_array();
  return out;
}

std::string pane_snapshot_json(const std::vector<session_proto::PaneInfo>& panes, std::string_view host_name,
                               std::uint64_t ts_ms) {
  std::string out;
  JsonWriter w(out);
  w.begin_object().key("v").u64(1).key("ts").u64(ts_ms).key("host_name").string(host_name);
  w.key("panes").begin_array();
  for (const auto& p : panes) write_published_pane(w, p);
  w.end_array().end_object();
  return out;
}

// The key is derived from the pair secret with HKDF-SHA256, using kPaneSnapshotLabel and an empty
// second argument. The 32-byte output is copied into a Key32.
Result<Key32> pane_snapshot_key(const Key32& pair_secret) {
  auto k = yonder::hkdf_sha256(pair_secret, {}, yonder::bytes_of(kPaneSnapshotLabel), 32);
  if (!k.ok()) return k.error();
  Key32 key{};
  std::copy(k->begin(), k->end(), key.begin());
  return key;
}

// The result is standard base64, not base64url, of the AEAD output sealed under a random nonce.
Result<std::string> seal_pane_snapshot(const Key32& pair_secret, std::string_view snapshot,
                                       const yonder::RandomSource& random) {
  auto key = pane_snapshot_key(pair_secret);
  if (!key.ok()) return key.error();
  auto sealed = yonder::aead_seal_random_nonce(*key, yonder::bytes_of(snapshot), random);
  if (!sealed.ok()) return Error{sealed.error().text()};
  const auto& b = sealed.value();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

std::optional<PublishJob> publish_step(PublishState& state, const StateStore& store, const PublishInputs& in) {
  if (!in.relay_running || state.in_flight) return std::nullopt;
  if (state.next && in.now < *state.next) return std::nullopt;
  const auto account = state_get_account(store);
  if (!account || account->trust != "trusted" || (account->role != "device" && account->role != "host"))
    return std::nullopt;

  const auto recipients = publish_recipients(store, in.hosting && in.enabled);
  // A static empty vector stands in when there are no panes, so they fingerprint as an empty
  // array.
  static const std::vector<session_proto::PaneInfo> none;
  const auto& panes = in.panes ? *in.panes : none;
  std::string fingerprint = pane_fingerprint(recipients, panes);
  // The fingerprint is compared against the last successful upload. An upload that failed resets
  // it, so the next step publishes again.
  if (state.last_fingerprint == fingerprint) return std::nullopt;

  JsonValue payloads = JsonValue::object();
  // With no recipients, a job is still produced, carrying an empty payloads object.
  if (!recipients.empty()) {
    const std::string snapshot = pane_snapshot_json(panes, in.host_name, in.wall_ms);
    for (const auto& r : recipients) {
      auto sealed = seal_pane_snapshot(r.pair_secret, snapshot, in.random);
      // A recipient whose seal fails is left out of payloads, but the job still goes ahead for the
      // rest.
      if (!sealed.ok()) {
        if (in.log) in.log(LogLevel::Error, format("sealing the pane snapshot: {}", sealed.error_text()));
        continue;
      }
      payloads[r.device_id] = std::move(sealed).value();
    }
  }
  // next is set whatever the outcome. A failed reply moves it again in publish_apply_reply.
  state.in_flight = true;
  state.next = in.now + kPublishInterval;
  JsonValue body = JsonValue::object();
  body["payloads"] = std::move(payloads);
  return PublishJob{std::move(fingerprint), std::move(body)};
}

// On success only the fingerprint is stored, and next stays as publish_step set it. On failure the
// fingerprint is cleared so the next step republishes. The retry waits kPublishRetryNotFound after
// a 404 and kPublishRetry otherwise.
void publish_apply_reply(PublishState& state, std::string fingerprint, bool ok, std::string_view error_code,
                         std::optional<int> http_status, MonotonicTime now,
                         const std::function<void(LogLevel, std::string)>& log) {
  state.in_flight = false;
  if (ok) {
    state.last_fingerprint = std::move(fingerprint);
    return;
  }
  if (log) log(LogLevel::Warning, format("pane snapshot PUT failed: {}", error_code));
  state.last_fingerprint.reset();
  state.next = now + (http_status == 404 ? kPublishRetryNotFound : kPublishRetry);
}

}  // namespace vorn::yonder_runtime
