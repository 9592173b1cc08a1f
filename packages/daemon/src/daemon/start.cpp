// Daemon start-up: every step in order, each failure ending start-up with the
// state built so far released. The loser of two simultaneous starts stops at
// the lock, before it has touched the log, the spill directories or the socket.
#include "vorn/daemon/daemon/start.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <signal.h>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/client/client.hpp"
#include "vorn/daemon/daemon/unix_listener.hpp"
#include "vorn/daemon/serve/host_stats.hpp"
#include "vorn/daemon/sys/daemon_binary.hpp"
#include "vorn/daemon/sys/pipes.hpp"
#include "vorn/daemon/sys/memory.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/daemon/sys/version.hpp"

namespace vorn::daemon {

namespace {

constexpr std::initializer_list<int> handled_signals = {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGUSR1, SIGUSR2};

// A decimal descriptor number (optional sign) that fits 32 bits.
std::optional<int> parse_fd_number(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool try_lock(int fd) {
  int r;
  do {
    r = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

// The descriptor an earlier image of this process handed over, when it really
// is the lock file and can be locked again. A descriptor rejected before the
// lock attempt is left alone: it may be something else of ours.
UniqueFd inherited_from_env(const std::string& lock_path, const std::string& value) {
  auto fd = parse_fd_number(value);
  if (!fd || *fd <= 2) return {};
  struct stat fd_st {
  }, path_st{};
  if (::fstat(*fd, &fd_st) != 0 || ::stat(lock_path.c_str(), &path_st) != 0) return {};
  if (fd_st.st_dev != path_st.st_dev || fd_st.st_ino != path_st.st_ino) return {};
  set_cloexec(*fd);
  UniqueFd owned(*fd);
  if (!try_lock(owned.get())) return {};
  return owned;
}

StartResult failed(std::string text) {
  StartResult r;
  r.kind = StartResult::Kind::Failed;
  r.error = std::move(text);
  return r;
}

}  // namespace

LockTake take_daemon_lock(const std::string& lock_path, int inherited_lock) {
  LockTake take;
  if (inherited_lock >= 0) {
    take.kind = LockTake::Kind::Held;
    take.fd = UniqueFd(inherited_lock);
    return take;
  }
  if (const char* env = std::getenv(lock_fd_env)) {
    take.reexec_mark = true;
    std::string value = env;
    ::unsetenv(lock_fd_env);  // before anything else looks: no child may see it
    if (UniqueFd fd = inherited_from_env(lock_path, value)) {
      take.kind = LockTake::Kind::Held;
      take.fd = std::move(fd);
      return take;
    }
  }
  // Never through a link: the record would truncate whatever it points at.
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    take.kind = LockTake::Kind::Failed;
    take.error = errno == ELOOP ? symlink_refused_text(lock_path)
                                : vorn::format("open {}: {}", lock_path, last_os_error());
    return take;
  }
  if (!try_lock(fd.get())) {
    take.kind = LockTake::Kind::AlreadyRunning;
    return take;
  }
  take.kind = LockTake::Kind::Held;
  take.fd = std::move(fd);
  return take;
}

bool remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

std::vector<std::string> stale_spill_scan(const std::string& spill_root) {
  std::vector<std::string> removed;
  // A link or a foreign directory in place of the spill root is never
  // entered: what it leads to is not ours to delete.
  if (!check_own_dir(spill_root)) return removed;
  int root_fd = ::open(spill_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return removed;
  DIR* dir = ::fdopendir(root_fd);
  if (!dir) {
    ::close(root_fd);
    return removed;
  }
  std::vector<std::string> candidates;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Only the names daemons give their own directories: a process id.
    if (!is_spill_dir_name(name)) continue;
    std::string path = path_join(spill_root, name);
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(root_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) candidates.push_back(std::move(path));
  }
  ::closedir(dir);
  for (auto& path : candidates) {
    UniqueFd lock(::open(path_join(path, "lock").c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    // A lock we cannot take belongs to a live daemon.
    if (lock && !try_lock(lock.get())) continue;
    lock.reset();
    if (remove_tree(path)) removed.push_back(std::move(path));
  }
  return removed;
}

bool is_spill_dir_name(std::string_view name) {
  return !name.empty() && name.size() <= 10 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<SpillDir> own_spill_dir(const std::string& spill_root, int pid) {
  VORN_TRY(ensure_private_dir(spill_root));
  std::string own = path_join(spill_root, std::to_string(pid));
  struct stat st {};
  if (::lstat(own.c_str(), &st) == 0) remove_tree(own);
  VORN_TRY(ensure_private_dir(own));
  UniqueFd lock(::open(path_join(own, "lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return make_error(vorn::format("spill lock {}: {}", own, last_os_error()));
  if (!try_lock(lock.get())) return make_error(vorn::format("spill directory {} is locked by another process", own));
  return SpillDir(own, std::move(lock));
}

void block_daemon_signals() { block_signals(handled_signals); }

StartResult daemon_start(StartOptions options) {
  // Before the daemon's threads exist, on every way it starts.
  memory_tune_allocator();
  auto state = std::make_unique<DaemonState>();
  DaemonState& s = *state;
  s.own_uid = ::getuid();
  s.runtime_starter = options.runtime;

  // 1-2: home and data directory.
  auto data_dir = daemon_data_dir();
  if (!data_dir) return failed(data_dir.error_text());
  s.data_dir = *data_dir;
  if (auto made = ensure_private_dir(s.data_dir); !made) return failed(made.error_text());

  // 3: the per-user lock.
  LockTake lock = take_daemon_lock(lock_file_path(s.data_dir), options.inherited_lock);
  if (lock.kind == LockTake::Kind::Failed) return failed(lock.error);
  if (lock.kind == LockTake::Kind::AlreadyRunning) {
    StartResult r;
    r.kind = StartResult::Kind::AlreadyRunning;
    return r;
  }
  s.lock_fd = std::move(lock.fd);

  // 4-6: executable, log, settings.
  auto exe = locate_daemon_binary();
  if (!exe) return failed(exe.error_text());
  s.exe.exe_path = *exe;
  s.log = DaemonLog(path_join(s.data_dir, "vornd.log"));
  auto cfg_path = config_path();
  if (!cfg_path) return failed(cfg_path.error_text());
  s.config_path = *cfg_path;
  auto loaded = config_load(s.config_path);
  for (const auto& err : loaded.errors) daemon_log(s, vorn::format("config {}: {}", s.config_path, err));
  s.config = loaded.config;

  // 7-8: spill directories.
  std::string spill_root = path_join(s.data_dir, "spill");
  for (const auto& removed : stale_spill_scan(spill_root))
    daemon_log(s, vorn::format("removed stale spill directory {}", removed));
  if (auto own = own_spill_dir(spill_root, ::getpid()))
    s.spill = std::move(own.value());
  else
    daemon_log(s, vorn::format("spill disabled: {}", own.error_text()));

  // 9-11: socket and QUIC.
  auto sock_path = daemon_socket_path();
  if (!sock_path) return failed(sock_path.error_text());
  s.socket_path = *sock_path;
  auto listener = listener_bind(s.socket_path);
  if (!listener) return failed(listener.error_text());
  s.listener = std::move(listener.value());
  s.socket_identity = socket_file_identity(s.socket_path);
  if (options.quic) {
    auto quic = options.quic(s.socket_path);
    if (quic)
      s.quic = std::move(quic.value());
    else
      daemon_log(s, vorn::format("QUIC listener unavailable: {}", quic.error_text()));
  }

  // 12: the lock record.
  s.lock_info.pid = static_cast<int32_t>(::getpid());
  s.lock_info.socket = utf8_lossy(s.socket_path);
  s.lock_info.version = std::string(vornd_version);
  s.lock_info.started = now_unix_ms(*s.clock);
  s.lock_info.pending.reset();
  s.lock_info.reexec_failed = options.reexec_failure;
  lock_write_info(s.lock_fd.get(), s.lock_info);

  // 13-14: signal and wake pipes.
  auto signals = install_signal_pipe(handled_signals);
  if (!signals) return failed(vorn::format("signal pipe: {}", signals.error_text()));
  s.signal_read = std::move(signals.value());
  auto wake = wake_pipe_new();
  if (!wake) return failed(wake.error_text());
  s.wake_read = std::move(wake->read);
  s.wake = wake->handle;

  // 15: the start line.
  daemon_log(s, vorn::format("start pid={} version={} socket={} exe={}{}", ::getpid(), vornd_version, s.socket_path,
                             s.exe.exe_path, lock.reexec_mark ? " (re-exec)" : ""));

  // 16: the remote-access runtime; a failure here is fatal.
  if (s.config.yonder) {
    if (!s.runtime_starter) return failed("the remote-access runtime is not available");
    auto runtime = s.runtime_starter(s.config, s.data_dir, s.wake);
    if (!runtime) {
      // Fatal for the whole daemon; vornd.log keeps why, not only stderr.
      daemon_log(s, vorn::format("Yonder startup failed: {}", runtime.error_text()));
      return failed(runtime.error_text());
    }
    s.runtime = std::move(runtime.value());
  }

  // 17: identities and the initial times.
  s.exe.known_identity = file_identity(s.exe.exe_path);
  s.host_name = host_name();
  s.user_name = user_name();
  MonotonicTime now = s.now();
  s.last_input_ack = now;
  s.last_socket_check = now;
  s.exe.last_check = now;
  s.idle_since = now;

  StartResult r;
  r.kind = StartResult::Kind::Started;
  r.state = std::move(state);
  return r;
}

}  // namespace vorn::daemon
