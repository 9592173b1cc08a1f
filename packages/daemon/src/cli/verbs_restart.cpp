// `vornd restart [--yes]`: makes the running daemon start over on the
// installed executable and watches the lock record until it has come back.
// Ends every session, so without --yes it only lists what would end.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "vorn/base/clock.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/cli/front_ends.hpp"
#include "vorn/daemon/client/client.hpp"
#include "vorn/daemon/sys/lock.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/daemon/sys/print.hpp"
#include "vorn/daemon/sys/text.hpp"

namespace vorn::daemon {

namespace {

std::string restarted_line(const LockInfo& old_info, const LockInfo& now) {
  return vorn::format("vornd restarted: {} -> {} (pid {})\n", old_info.version, now.version, now.pid);
}

// One look at the lock after the old daemon was signalled: the outcome once
// a new daemon holds it (or, without re-exec, once it is free), else none.
std::optional<Status> restart_settled(const std::string& dir, const LockInfo& old_info, bool reexec) {
  auto now = lock_read_info(dir);
  if (now && (now->pid != old_info.pid || now->started != old_info.started)) {
    bool took_over = !old_info.pending || *old_info.pending == now->version;
    if (!now->reexec_failed && took_over) {
      print_text(restarted_line(old_info, *now));
      return Status{};
    }
    return Status(make_error(vorn::format("vornd restart failed: {}; still running {} (pid {}), its sessions ended",
                                          now->reexec_failed.value_or("the new binary did not take over"), now->version,
                                          now->pid)));
  }
  if (!now && !reexec) {
    if (auto spawned = spawn_daemon_detached(); !spawned) return spawned;
    if (auto started = lock_read_info(dir))
      print_text(restarted_line(old_info, *started));
    else
      print_text(vorn::format("vornd {} stopped; the next connection starts the installed one\n", old_info.version));
    return Status{};
  }
  return std::nullopt;
}

}  // namespace

std::string restart_session_listing(const std::vector<session_proto::PaneInfo>& panes) {
  std::string out = vorn::format("vornd restart would end {} session(s):\n", panes.size());
  for (const auto& p : panes) {
    std::string title = escape_control_chars(p.tab_title);
    size_t n = utf8_char_count(title);
    if (n < 16) title.append(16 - n, ' ');
    out += vorn::format("  {} {}\n", title, escape_control_chars(p.pane_id));
  }
  out += "\nNothing done. Re-run with --yes to end them and restart.\n";
  return out;
}

Status cli_restart(const Args& args) {
  bool yes = false;
  if (args.size() == 1 && (args[0] == "--yes" || args[0] == "-y"))
    yes = true;
  else if (!args.empty())
    return make_error("usage: vornd restart [--yes]");

  auto dir = daemon_data_dir();
  if (!dir) return std::move(dir).error();
  auto old_info = lock_read_info(*dir);
  if (!old_info) {
    print_text("vornd is not running; nothing to restart\n");
    return {};
  }

  std::vector<session_proto::PaneInfo> panes;
  {
    auto connected = client_connect_running();
    if (!connected) return std::move(connected).error();
    if (connected->has_value()) panes = std::move((*connected)->panes);
  }  // closed before the signal, so this command is not one of the daemon's clients
  if (!yes && !panes.empty()) {
    print_text(restart_session_listing(panes));
    return {};
  }

  // A record without a start time comes from a daemon that cannot re-execute
  // itself: stop it and start the installed one from here.
  bool reexec = old_info->started != 0;
  if (::kill(old_info->pid, reexec ? SIGUSR2 : SIGTERM) != 0)
    return make_error(vorn::format("signalling vornd (pid {}): {}", old_info->pid, os_error_text(errno)));

  std::optional<Status> done;
  if (!system_clock().retry_until(std::chrono::seconds(15), std::chrono::milliseconds(50), [&] {
        done = restart_settled(*dir, *old_info, reexec);
        return done.has_value();
      }))
    return make_error(vorn::format("vornd (pid {}) did not come back within 15 s; see `vornd log`", old_info->pid));
  return std::move(*done);
}

}  // namespace vorn::daemon
