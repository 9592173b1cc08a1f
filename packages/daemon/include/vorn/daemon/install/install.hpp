// Installing a daemon executable into the install root: bin/vornd, the
// bin/vorn link and the manifest vornd.json that says which version is there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vorn/daemon/install/install_paths.hpp"
#include "vorn/daemon/sys/rpc_error.hpp"

namespace vorn::daemon {

struct Manifest {
  std::string version;
  std::string installed_at;  // "YYYY-MM-DDTHH:MM:SSZ"
  std::string installed_by;  // the --by label, "unknown" without one
  bool operator==(const Manifest&) const = default;
};

// The multi-line form: members in field order, two-space indent, no line feed
// after the closing brace (the writer adds it).
RpcResult<std::string> manifest_encode(const Manifest& manifest);

// An object holding the three members as texts (others ignored), or an array
// of the three texts in field order; none for anything else.
std::optional<Manifest> manifest_parse(std::string_view text);

// "." + file name + ".tmp." + pid, beside `target`.
std::string install_temp_path(const std::string& target);

// Puts `source` into `root` as bin/vornd with its link and manifest. Refuses
// to replace a newer installed version unless `force`. Steps done before a
// failure stay done.
RpcResult<Manifest> install_binary(const std::string& root, const std::string& source, const std::string& label,
                                   bool force);

}  // namespace vorn::daemon
