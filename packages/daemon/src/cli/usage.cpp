// The usage text printed by `help`, by a bare `vornd` and after an unknown verb.
#include "vorn/daemon/cli/verbs.hpp"

namespace vorn::daemon {

// The text is a compile-time constant with static storage, so the returned view stays valid for
// the whole run and callers may keep it without copying.
std::string_view usage_text() {
  static constexpr std::string_view text =
      "vornd \u2014 the Vorn Daemon: terminal sessions that outlive the connection\n"
      "\n"
      "USAGE:\n"
      "    vornd run [--detach]                The daemon (one per user). --detach forks\n"
      "                                        into the background once it is listening\n"
      "    vornd connect                       stdin/stdout <-> the daemon's socket, for a\n"
      "                                        client over `ssh -T`; starts the daemon\n"
      "    vornd attach [--raw] [<name|id>] [--cols N --rows N] [--term T]\n"
      "                 [--cwd DIR] [--env K=V]... [--command CMD]\n"
      "                                        Join (or create) a session on this terminal\n"
      "                                        (`ssh -t`); closing the connection detaches\n"
      "    vornd ls [--json]                   Sessions\n"
      "    vornd new [<name>] [--cwd DIR] [--command CMD] [--cols N --rows N] [--term T]\n"
      "                 [--env K=V]...         Start a session without attaching; prints its id\n"
      "    vornd kill <name|id>                Hang a session's shell up\n"
      "    vornd who [--json]                  Connected clients and their sessions\n"
      "    vornd log [-n N]                    The audit log\n"
      "    vornd serve                         Newline-delimited JSON-RPC 2.0 on stdin/stdout\n"
      "                                        (host stats, read-only file browsing)\n"
      "    vornd install --from <path> [--by <label>] [--force]\n"
      "                                        Install into ~/.local/share/vorn/; refuses to\n"
      "                                        replace a newer version without --force. A\n"
      "                                        running daemon switches to it when its last\n"
      "                                        session ends\n"
      "    vornd restart [--yes]               Re-exec the running daemon now (on the installed\n"
      "                                        binary); ends every session, so it asks first\n"
      "    vornd uninstall [--yes]             Print the removal plan; remove with --yes\n"
      "    vornd join [- | <account-link>]     Join as a managed Remote Host (yonder build);\n"
      "                                        `-` reads the link from stdin (keeps it out of\n"
      "                                        shell history)\n"
      "    vornd leave                        Sign the live daemon out of Yonder\n"
      "    vornd devices [<pair-id> view|type]  List devices or update permission\n"
      "    vornd shares [new <id> view|type | revoke <code>]\n"
      "    vornd quic-bootstrap                SSH-authenticated QUIC connection offer\n"
      "    vornd version\n"
      "\n"
      "    --command runs `$SHELL -l -c CMD` instead of the login shell when the\n"
      "    session is created; an existing session ignores it.\n"
      "\n"
      "Files: ~/.local/share/vorn/{bin/vornd, bin/vorn -> vornd, vornd.json, daemon/}\n"
      "Socket: $XDG_RUNTIME_DIR/vornd/vornd.sock (else ~/.local/share/vorn/daemon/vornd.sock)\n"
      "Config: $XDG_CONFIG_HOME/vorn/vornd.toml (default ~/.config/vorn/vornd.toml)\n";
  // Only a view into the literal is returned; no string is built per call.
  return text;
}

}  // namespace vorn::daemon
