// The bridge to the remote-access runtime: two channels and the wake pipe.
// The runtime's events are read once per pass of the poll loop; replies go to
// the client whose HOST_CALL waits for them.
#include "vorn/daemon/yonder/bridge.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "vorn/base/format.hpp"
#include "vorn/daemon/daemon/attach_handler.hpp"
#include "vorn/daemon/daemon/clients.hpp"
#include "vorn/daemon/daemon/input.hpp"
#include "vorn/daemon/daemon/pane_info.hpp"
#include "vorn/daemon/daemon/session_queue.hpp"
#include "vorn/daemon/daemon/session_rows.hpp"
#include "vorn/daemon/daemon/session_new.hpp"
#include "vorn/daemon/daemon/sessions.hpp"
#include "vorn/daemon/daemon/state.hpp"
#include "vorn/daemon/serve/host_stats.hpp"
#include "vorn/daemon/session/ring.hpp"
#include "vorn/daemon/session/session_io.hpp"
#include "vorn/daemon/session/spawn_options.hpp"
#include "vorn/daemon/session/vt.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/daemon/sys/text.hpp"
#include "vorn/yonder_runtime/state/secrets.hpp"

namespace vorn::daemon {

namespace yr = yonder_runtime;

namespace {

struct Waiting {
  std::uint64_t client_id = 0;
  std::uint32_t call_id = 0;
};

class YonderBridge final : public RuntimeBridge {
 public:
  YonderBridge(std::unique_ptr<yr::RuntimeHandle> handle, Receiver<yr::RuntimeEvent> events, std::string host_name)
      : handle_(std::move(handle)), events_(std::move(events)), host_name_(std::move(host_name)) {}

  void handle_events(DaemonState& state) override {
    now_ = state.now();
    for (auto next = events_.try_recv(); next.ok(); next = events_.try_recv()) handle(state, std::move(*next.value));
    take_snapshots(state);
    for (auto it = flows_.begin(); it != flows_.end();) {
      const SessionRecord* s = find_session(state, it->first);
      if (!s) {
        it = flows_.erase(it);
        continue;
      }
      // A runtime that stopped taking is sent the rest regardless, as the
      // terminal is read again: it drops what its devices cannot take.
      if (forwarded_.count(s->id) && !held_.count(s->id)) pump(*s, stalled(it->second));
      ++it;
    }
  }

  void configure(const DaemonConfig& config, const std::string& data_dir) override {
    handle_->sender.send(yr::msg::Configure{runtime_options_from_config(config, data_dir, host_name_)});
  }

  void send_pane_list(const DaemonState& state) override {
    yr::msg::DaemonPaneList list;
    for (const auto& s : state.sessions)
      if (!s.exit_status) list.panes.push_back(pane_info_from_session(s));
    handle_->sender.send(std::move(list));
  }

  bool forward(std::uint64_t client_id, std::uint32_t call_id, std::string method, JsonValue params) override {
    std::uint64_t id = next_reply_id_++;
    if (!yr::runtime_send_request(*handle_, id, std::move(method), std::move(params))) return false;
    waiting_[id] = Waiting{client_id, call_id};
    return true;
  }

  void stop(DaemonState& state) override {
    yr::runtime_handle_shutdown(*handle_);
    // The runtime answered what it still held; whatever is left gets the same.
    handle_events(state);
    auto left = std::move(waiting_);
    for (const auto& [id, w] : left) answer(state, w, yr::stopped_reply());
  }

  void pane_output(const SessionRecord& session, std::uint64_t from) override {
    if (forwarded_.empty() || !forwarded_.count(session.id)) {
      // Nobody takes it: a later forward starts from where output is then.
      if (auto it = flows_.find(session.id); it != flows_.end()) it->second.cursor = session.io.ring.total();
      return;
    }
    (void)flow(session.id, from);
    if (held_.count(session.id)) return;  // it follows the snapshot on its way
    pump(session, false);
  }

  bool holds_output(const SessionRecord& session) const override {
    auto it = flows_.find(session.id);
    if (it == flows_.end() || !forwarded_.count(session.id)) return false;
    const Flow& f = it->second;
    return session.io.ring.total() - std::min(f.cursor, session.io.ring.total()) >= remote_output_hold && !stalled(f);
  }

  // From the flow's cursor on, as much as the window allows (all of it when
  // `force`).
  void pump(const SessionRecord& session, bool force) {
    Flow& f = flow(session.id, session.io.ring.total());
    const std::uint64_t total = session.io.ring.total();
    while (f.cursor < total) {
      const std::uint64_t outstanding = f.sent - std::min(f.taken, f.sent);
      if (!force && outstanding >= remote_output_window) return;
      const std::uint64_t room = force ? total - f.cursor : remote_output_window - outstanding;
      // One message per read's worth: the runtime pumps to its devices
      // between messages.
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({total - f.cursor, room, static_cast<std::uint64_t>(session_read_buffer_size)}));
      auto bytes = ring_read_from(session.io.ring, f.cursor);
      if (!bytes || bytes->empty()) {
        // Overwritten before it went: what the runtime holds is older, its
        // devices are resynchronised when their backlog tells.
        f.cursor = total;
        return;
      }
      if (bytes->size() > n) bytes->resize(n);
      if (outstanding == 0) f.progress_at = now_;
      f.cursor += bytes->size();
      f.sent += bytes->size();
      handle_->sender.send(yr::msg::PaneOutput{session.id, std::move(*bytes)});
    }
  }

  std::uint64_t remote_viewers(std::string_view session_id) const override {
    auto it = viewers_.find(std::string(session_id));
    return it == viewers_.end() ? 0 : it->second;
  }

 private:
  void handle(DaemonState& state, yr::RuntimeEvent event) {
    if (auto* r = std::get_if<yr::ev::Reply>(&event)) {
      auto it = waiting_.find(r->reply_id);
      if (it == waiting_.end()) return;
      Waiting w = it->second;
      waiting_.erase(it);
      answer(state, w, std::move(r->value));
    } else if (auto* l = std::get_if<yr::ev::Log>(&event)) {
      if (l->level == yr::LogLevel::Error || l->level == yr::LogLevel::Warning)
        daemon_log(state, vorn::format("Yonder: {}", escape_control_chars(l->text)));
      else
        trace_line(escape_control_chars(l->text));
    } else if (auto* v = std::get_if<yr::ev::PaneViewers>(&event)) {
      pane_viewers(state, *v);
    } else if (auto* call = std::get_if<yr::ev::DaemonHostCall>(&event)) {
      handle_->sender.send(yr::msg::HostCallReply{host_call(state, *call), call->call_id});
    } else if (auto* snap = std::get_if<yr::ev::SnapshotRequest>(&event)) {
      snapshot(state, *snap);
    } else if (auto* in = std::get_if<yr::ev::WriteInput>(&event)) {
      write_input(state, *in);
    } else if (auto* rs = std::get_if<yr::ev::ResizePane>(&event)) {
      if (SessionRecord* s = find_session(state, rs->pane_id)) session_set_size(state, *s, rs->cols, rs->rows);
    } else if (auto* open = std::get_if<yr::ev::OpenPane>(&event)) {
      open_pane(state, open->request_id);
    } else if (auto* taken = std::get_if<yr::ev::PaneOutputTaken>(&event)) {
      auto it = flows_.find(taken->pane_id);
      if (it != flows_.end() && taken->taken > it->second.taken) {
        it->second.taken = std::min(taken->taken, it->second.sent);
        it->second.progress_at = now_;
        if (SessionRecord* s = find_session(state, taken->pane_id); s && forwarded_.count(s->id) && !held_.count(s->id))
          pump(*s, false);
      }
    } else if (auto* watch = std::get_if<yr::ev::PaneWatch>(&event)) {
      if (SessionRecord* s = find_session(state, watch->pane_id)) {
        watched_[s->id] = watch->on;
        refresh_forwarded(s->id);
      }
    }
  }

  // Output goes to the runtime for panes it watches or has devices on, and
  // for a pane being attached from its snapshot on, until the runtime tells
  // how that pane is watched.
  void refresh_forwarded(const std::string& id) {
    if (watched_[id] || remote_viewers(id) > 0)
      forwarded_.insert(id);
    else
      forwarded_.erase(id);
  }

  void pane_viewers(DaemonState& state, const yr::ev::PaneViewers& v) {
    SessionRecord* s = find_session(state, v.pane_id);
    if (!s) return;
    viewers_[s->id] = v.count;
    refresh_forwarded(s->id);
    if (v.count > 0 || attached_client_count(state, s->id) > 0)
      session_mark_attached(*s);
    else if (!s->io.unattached_since)
      session_mark_unattached(*s, state.now());
  }

  // Rendered at the session's own size by its terminal worker, behind the
  // output it already holds; the loop does not wait for it. Output read
  // meanwhile is held back and follows the snapshot. An attach brings the
  // history along; a resync or a peek redraws the screen alone, so a device
  // that fell behind is not sent megabytes of history each time.
  void snapshot(DaemonState& state, const yr::ev::SnapshotRequest& req) {
    SessionRecord* s = find_session(state, req.pane_id);
    std::optional<Receiver<std::string>> asked;
    if (s && s->io.vt) asked = vt_snapshot_ask(*s->io.vt, !req.attach);
    if (!asked) {
      handle_->sender.send(yr::msg::SnapshotReply{{}, req.request_id, 0, 0});
      return;
    }
    if (req.attach) forwarded_.insert(s->id);
    // The snapshot shows everything read so far: the runtime has all of it
    // before the snapshot, whatever its window.
    if (forwarded_.count(s->id)) pump(*s, true);
    held_.try_emplace(s->id, s->io.ring.total());
    snapshots_.push_back(PendingSnapshot{req.request_id, s->id, std::move(*asked)});
  }

  // The worker wakes the loop when a snapshot is done.
  void take_snapshots(DaemonState& state) {
    for (auto it = snapshots_.begin(); it != snapshots_.end();) {
      auto got = it->reply.try_recv();
      if (got.status == RecvStatus::Empty || got.status == RecvStatus::Timeout) {
        ++it;
        continue;
      }
      yr::msg::SnapshotReply reply{got.value ? std::move(*got.value) : std::string(), it->request_id, 0, 0};
      const std::string id = it->session_id;
      it = snapshots_.erase(it);
      SessionRecord* s = find_session(state, id);
      if (s && !reply.snapshot.empty()) {
        reply.cols = s->cols;
        reply.rows = s->rows;
      }
      handle_->sender.send(std::move(reply));
      const bool more = std::any_of(snapshots_.begin(), snapshots_.end(),
                                    [&](const PendingSnapshot& p) { return p.session_id == id; });
      if (more) continue;
      held_.erase(id);
      if (s && forwarded_.count(id)) pump(*s, false);
    }
  }

  static void write_input(DaemonState& state, const yr::ev::WriteInput& in) {
    SessionRecord* s = find_session(state, in.pane_id);
    if (!s || in.bytes.empty()) return;
    s->pending_input += in.bytes;
    s->io.user_typed = true;
    session_write_input(*s);
  }

  void open_pane(DaemonState& state, std::uint64_t request_id) {
    JsonValue params = JsonValue::object();
    params["requestId"] = request_id;
    std::vector<std::string> names;
    for (const auto& s : state.sessions) names.push_back(s.name);
    session_proto::SessionNew defaults;
    defaults.cols = 80;
    defaults.rows = 24;
    auto options = spawn_options_from_request(names, defaults);
    auto record = options ? session_spawn(state, random_hex_id(), *options) : Result<SessionRecord>(options.error());
    if (record) {
      daemon_log(state, vorn::format("Yonder new session {} pid={}", record->id, record->shell_pid));
      params["paneId"] = record->id;
      state.sessions.push_back(std::move(*record));
      state.pane_list_dirty = true;
      state.idle_since.reset();
    } else {
      params["error"] = record.error_text();
    }
    send_pane_list(state);
    yr::runtime_send_request(*handle_, next_daemon_id_++, "remote.pane.opened", std::move(params));
  }

  // The lines vornd.log never keeps, for tests that ask for them by naming a
  // file in VORND_YONDER_TRACE.
  static void trace_line(std::string_view text) {
    static const char* path = std::getenv("VORND_YONDER_TRACE");
    if (!path || !*path) return;
    if (std::FILE* f = std::fopen(path, "ae")) {
      std::fprintf(f, "Yonder: %.*s\n", static_cast<int>(text.size()), text.data());
      std::fclose(f);
    }
  }

  // What a paired device may ask of the daemon itself.
  static Result<JsonValue> host_call(DaemonState& state, const yr::ev::DaemonHostCall& call) {
    if (call.method == "daemon.sessions") return session_rows(state);
    if (call.method == "daemon.who") return client_rows(state);
    if (call.method.rfind("queue.", 0) != 0) return make_error("unsupported");
    SessionRecord* s = call.pane_id && !call.pane_id->empty() ? find_session(state, *call.pane_id) : nullptr;
    if (!s) return make_error("gone");
    return session_queue_call(*s, call.method, call.params, state.now());
  }

  static void answer(DaemonState& state, const Waiting& w, JsonValue value) {
    for (auto& c : state.clients) {
      if (c.id != w.client_id) continue;
      session_proto::HostReply out;
      out.request_id = w.call_id;
      // An error object travels as the reply's error, in its JSON text.
      if (value.is_object() && value.get("error")) {
        out.error = value.dump();
      } else {
        out.ok = true;
        out.result = std::move(value);
      }
      client_queue_message(c, out);
      return;
    }
  }

  std::unique_ptr<yr::RuntimeHandle> handle_;
  Receiver<yr::RuntimeEvent> events_;
  std::string host_name_;
  std::uint64_t next_reply_id_ = 1;
  std::uint64_t next_daemon_id_ = daemon_reply_id_base;
  std::unordered_map<std::uint64_t, Waiting> waiting_;
  // By session id.
  std::unordered_map<std::string, std::uint64_t> viewers_;
  std::unordered_map<std::string, bool> watched_;
  std::unordered_set<std::string> forwarded_;
  struct PendingSnapshot {
    std::uint64_t request_id = 0;
    std::string session_id;
    Receiver<std::string> reply;
  };
  std::list<PendingSnapshot> snapshots_;
  // Sessions with a snapshot on its way: where their held-back output starts.
  std::unordered_map<std::string, std::uint64_t> held_;

  // Output to the runtime per session, paced by its PaneOutputTaken: the ring
  // offset sent up to, the bytes sent and taken since the bridge began, and
  // when the runtime last took some (or was sent some with nothing owed).
  struct Flow {
    std::uint64_t cursor = 0;
    std::uint64_t sent = 0;
    std::uint64_t taken = 0;
    MonotonicTime progress_at{};
  };
  std::unordered_map<std::string, Flow> flows_;
  MonotonicTime now_{};

  Flow& flow(const std::string& id, std::uint64_t from) {
    auto [it, fresh] = flows_.try_emplace(id);
    if (fresh) it->second.cursor = from;
    return it->second;
  }
  bool stalled(const Flow& f) const { return f.sent > f.taken && now_ - f.progress_at >= remote_output_stall; }
};

}  // namespace

yr::RuntimeOptions runtime_options_from_config(const DaemonConfig& config, const std::string& data_dir,
                                               const std::string& host_name) {
  yr::RuntimeOptions o;
  o.relay_url = config.yonder_relay;
  o.device_name = host_name.empty() ? "unknown" : host_name;
  o.state_path = data_dir + "/yonder-state.json";
  o.inbox_path = data_dir + "/inbox";
  o.host_calls.assign(std::begin(runtime_host_calls), std::end(runtime_host_calls));
  o.enabled = config.yonder;
  o.takeover = yr::takeover_from_setting(config.yonder_takeover);
  // The tests switch it off, so that nothing asks a real router for a port.
  const char* no_mapping = std::getenv("VORND_NO_PORT_MAPPING");
  o.port_mapping = !(no_mapping && *no_mapping && std::string_view(no_mapping) != "0");
  // The tests offer 127.0.0.1 to a device on the same machine.
  const char* loopback = std::getenv("VORND_DIRECT_LOOPBACK");
  o.include_loopback = loopback && *loopback && std::string_view(loopback) != "0";
  return o;
}

Result<std::unique_ptr<RuntimeBridge>> start_runtime(const DaemonConfig& config, const std::string& data_dir,
                                                     SharedWake wake, yr::RuntimeDeps deps) {
  auto [event_tx, event_rx] = make_channel<yr::RuntimeEvent>();
  yr::RuntimeEventSink sink = [tx = std::move(event_tx), wake = std::move(wake)](yr::RuntimeEvent e) mutable {
    tx.send(std::move(e));
    if (wake) wake->wake();
  };
  VORN_TRY(ensure_private_dir(data_dir));
  std::string host = host_name();
  auto options = runtime_options_from_config(config, data_dir, host);
  // Damage to the secrets shows in vornd.log, from whichever thread met it.
  auto secrets = std::make_shared<yr::FileSecretStore>(data_dir + "/yonder-secrets.json",
                                                       [sink](const std::string& text) {
                                                         sink(yr::ev::Log{text, yr::LogLevel::Warning});
                                                       });
  auto opened = yr::runtime_open(std::move(options), std::move(secrets), std::move(sink), std::move(deps));
  if (auto* e = std::get_if<yr::RuntimeError>(&opened)) {
    // What the secret store said on the way (a link refused, say) explains
    // the failure; with no bridge to carry it, it goes with the error.
    std::string text = yr::runtime_error_display(*e);
    for (auto next = event_rx.try_recv(); next.ok(); next = event_rx.try_recv())
      if (auto* l = std::get_if<yr::ev::Log>(&*next.value)) text += " (" + l->text + ")";
    return make_error(std::move(text));
  }
  return runtime_bridge_new(std::move(std::get<0>(opened)), std::move(event_rx), std::move(host));
}

std::unique_ptr<RuntimeBridge> runtime_bridge_new(std::unique_ptr<yr::RuntimeHandle> handle,
                                                  Receiver<yr::RuntimeEvent> events, std::string host_name) {
  return std::make_unique<YonderBridge>(std::move(handle), std::move(events), std::move(host_name));
}

}  // namespace vorn::daemon
