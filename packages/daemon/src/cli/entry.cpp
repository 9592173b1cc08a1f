// Entry and command dispatch: `vorn` runs the shim, anything else dispatches
// on the verb; a verb's error is printed here and only here.
#include "vorn/daemon/cli/entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "vorn/base/format.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/cli/verbs.hpp"
#include "vorn/daemon/shim/shim.hpp"
#include "vorn/daemon/sys/print.hpp"
#include "vorn/daemon/sys/user_path.hpp"
#include "vorn/daemon/sys/version.hpp"

namespace vorn::daemon {

// SIGPIPE is ignored so that writing to a closed pipe fails with EPIPE instead of ending the
// process. Any of descriptors 0 to 2 found closed is pointed at /dev/null, so later opens cannot
// land on them. They are handled in ascending order because the lower ones are open by then.
void prepare_process() {
  signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    // Skips a descriptor that is open, and also one whose check failed for any reason other than
    // EBADF.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is this one.
    int got = open("/dev/null", O_RDWR);
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

// Trailing slashes are stripped before taking the last component, so "/usr/bin/vorn/" gives
// "vorn". "." and ".." give an empty name, which matches no program.
std::string_view program_file_name(std::string_view argv0) {
  while (!argv0.empty() && argv0.back() == '/') argv0.remove_suffix(1);
  auto slash = argv0.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

namespace {

Status dispatch_run(const Args& a) {
  if (a.empty()) return run_daemon(false);
  if (a.size() == 1 && a[0] == "--detach") return run_daemon(true);
  return make_error("usage: vornd run [--detach]");
}

Status dispatch_connect(const Args& a) {
  if (!a.empty()) return make_error(vorn::format("connect: unexpected argument {}", debug_quoted(a[0])));
  return cli_connect();
}

// Wraps a verb's error as "{prefix}: {text}".
template <Status (*Verb)(const Args&)>
Status prefixed(const Args& a, std::string_view prefix) {
  auto st = Verb(a);
  if (st) return st;
  return make_error(vorn::format("{}: {}", prefix, st.error_text()));
}

Status verb_version(const Args&) {
  print_text(vorn::format("{}\n", vornd_version));
  return {};
}

Status verb_help(const Args&) {
  print_text(usage_text());
  return {};
}

struct VerbEntry {
  std::string_view word;
  Status (*run)(const Args&);
};

// Aliases share one handler. dispatch scans the table linearly and stops at the first matching
// word.
const VerbEntry verb_table[] = {
    {"run", dispatch_run},
    {"connect", dispatch_connect},
    {"attach", [](const Args& a) { return prefixed<cli_attach>(a, "attach"); }},
    {"ls", cli_ls},
    {"list", cli_ls},
    {"new", [](const Args& a) { return prefixed<cli_new>(a, "new"); }},
    {"kill", [](const Args& a) { return prefixed<cli_kill>(a, "kill"); }},
    {"who", cli_who},
    {"log", cli_log},
    {"serve", [](const Args&) { return cli_serve(); }},
    {"install", run_install},
    {"uninstall", run_uninstall},
    {"restart", cli_restart},
    {"join", cli_join},
    {"pair", cli_join},
    {"leave", cli_leave},
    {"unpair", cli_leave},
    {"devices", cli_devices},
    {"shares", cli_shares},
    {"quic-bootstrap", [](const Args&) { return cli_quic_bootstrap(); }},
    {"version", verb_version},
    {"-V", verb_version},
    {"--version", verb_version},
    {"help", verb_help},
    {"-h", verb_help},
    {"--help", verb_help},
};

// Looks at every argument, including one that would be an option's value, so `new --name -h`
// counts as asking for help.
bool asks_for_help(const Args& args) {
  for (const auto& a : args)
    if (a == "-h" || a == "--help") return true;
  return false;
}

Status dispatch(std::string_view verb, const Args& args) {
  for (const auto& entry : verb_table) {
    if (entry.word != verb) continue;
    // Help and nothing else: no daemon started, no link sent, nothing read.
    if (asks_for_help(args)) {
      // A verb without its own usage text runs with "-h" still among its arguments.
      if (auto usage = verb_usage(verb)) {
        print_text(*usage);
        return {};
      }
    }
    return entry.run(args);
  }
  // The verb has already passed the UTF-8 check in entry_main, so it is printed unquoted before
  // the full usage text.
  return make_error(vorn::format("unknown command {}\n\n{}", verb, usage_text()));
}

}  // namespace

// Returns 0 on success and 2 for a vornd verb's error. Invalid UTF-8 gives 1 under the shim and 2
// otherwise. The check runs before the shim is chosen, so both paths refuse such arguments.
int entry_main(int argc, char** argv) {
  std::string_view argv0 = argc > 0 && argv[0] ? argv[0] : "";
  Args args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  bool shim = program_file_name(argv0) == "vorn";
  for (const auto& a : args) {
    if (!utf8_is_valid(a)) {
      print_text(shim ? "vorn: arguments must be valid UTF-8.\n" : "vornd: arguments must be valid UTF-8\n", stderr);
      return shim ? 1 : 2;
    }
  }
  if (shim) return shim_main(args);
  // With no verb, the usage is printed and the run counts as a success.
  if (args.empty()) {
    print_text(usage_text());
    return 0;
  }
  Args rest(args.begin() + 1, args.end());
  auto st = dispatch(args[0], rest);
  if (st) return 0;
  print_text(vorn::format("vornd: {}\n", st.error_text()), stderr);
  return 2;
}

}  // namespace vorn::daemon
