// The verbs of the command line. Each takes the arguments after its verb and
// returns success or an error text; the dispatcher prints the error as
// "vornd: {text}" with status 2. Verbs print their own output, never their errors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"
#include "vorn/daemon/sys/args.hpp"

namespace vorn::daemon {

std::string_view usage_text();
// The lines of the usage text that describe `verb` (an alias gives its
// verb's), under the text's own heading; none for a word the text does not
// describe. What `vornd <verb> --help` prints.
std::optional<std::string> verb_usage(std::string_view verb);

// Implemented by the dispatcher itself.
Status cli_ls(const Args& args);

// Delegated verbs.
Status run_daemon(bool detach);
Status cli_connect();
Status cli_attach(const Args& args);  // parse_session_options, then raw_attach
Status cli_new(const Args& args);
Status cli_kill(const Args& args);
Status cli_who(const Args& args);
Status cli_log(const Args& args);
Status cli_serve();  // serve_main, its I/O error already worded as the system's description
Status run_install(const Args& args);
Status run_uninstall(const Args& args);
Status cli_restart(const Args& args);
Status cli_join(const Args& args);
Status cli_leave(const Args& args);
Status cli_devices(const Args& args);
Status cli_shares(const Args& args);
Status cli_quic_bootstrap();

}  // namespace vorn::daemon
