// The usage text printed by `help`, by a bare `vornd` and after an unknown verb.
#include "vorn/daemon/cli/verbs.hpp"

#include "vorn/base/format.hpp"

namespace vorn::daemon {

// verb_usage below reads this same text, so adding or rewording an entry here changes the block it
// returns for that verb.
std::string_view usage_text() {
  // Every line, the last one too, ends in a newline: the scan in verb_usage takes each line
  // through its newline and moves on by that length.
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
  return text;
}

// Returns `USAGE:` followed by one verb's entry and its continuation lines, cut from usage_text.
// Empty input, `version`, anything starting with `-` and verbs without an entry, such as `help`,
// give nullopt.
std::optional<std::string> verb_usage(std::string_view verb) {
  // Aliases are mapped to the names the text lists, so `list`, `pair` and `unpair` show the
  // entries of ls, join and leave.
  if (verb == "list") verb = "ls";
  if (verb == "pair") verb = "join";
  if (verb == "unpair") verb = "leave";
  // `version` and `help` take no options: they ignore their arguments.
  if (verb.empty() || verb == "version" || verb.front() == '-') return std::nullopt;
  constexpr std::string_view entry = "    vornd ";
  std::string_view rest = usage_text();
  std::string block;
  bool inside = false;
  // Each pass takes one line; once inside the wanted entry, the next entry line ends the block.
  // For `kill` the entry line matches and the `who` entry after it stops the scan, so the block is
  // that single line.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl + 1);
    rest.remove_prefix(line.size());
    if (line.starts_with(entry)) {
      if (inside) break;
      const std::string_view words = line.substr(entry.size());
      // The character after the verb must be a space or the newline, so a prefix never matches a
      // longer verb: `lo` is rejected on `log [-n N]` because the next character is `g`.
      inside = words.starts_with(verb) &&
               (words.size() == verb.size() || words[verb.size()] == ' ' || words[verb.size()] == '\n');
    } else if (inside && !line.starts_with("     ")) {
      break;  // a continuation line is indented further than an entry
    }
    if (inside) block += line;
  }
  if (block.empty()) return std::nullopt;
  std::string out = vorn::format("USAGE:\n{}", block);
  // The note on --command belongs to the two verbs that take it.
  if (verb == "attach" || verb == "new") {
    // The key begins with the newline of the blank line before the note, so the appended text
    // opens with an empty line that sets the note apart from the entry.
    constexpr std::string_view note = "\n    --command runs";
    const std::string_view all = usage_text();
    const size_t at = all.find(note);
    // The length runs from that blank line to the next blank line after the note, plus one, so the
    // note's closing newline is kept while the following blank line and the Files lines are left
    // out.
    if (at != std::string_view::npos) out += all.substr(at, all.find("\n\n", at + 1) + 1 - at);
  }
  return out;
}

}  // namespace vorn::daemon
