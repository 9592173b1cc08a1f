// The shell-integration files the daemon writes for its shells: the six
// scripts built into the executable, each payload followed by the block the
// daemon appends, and the hash of them all that names their directory.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn::shell_integration {

struct IntegrationFile {
  std::string_view path;  // relative to the integration directory
  std::string text;       // the script followed by its block
};

// The six files in their fixed order (the hash depends on it): the bash, zsh
// and fish payloads, then the zsh, fish and bash entry points.
std::span<const IntegrationFile> integration_files();

// The block appended to a payload: `vorn` in a daemon session is the shim,
// so the payload's local-cd `vorn` function goes. Empty for entry points.
std::string_view integration_block(std::string_view path);

// 64-bit FNV-1a over each file's path, a zero byte, its text, a zero byte.
uint64_t integration_hash(std::span<const IntegrationFile> files);

// The versioned directory's name: the version, '-', the hash in 16 hex digits.
std::string integration_dir_name(std::string_view version, uint64_t hash);

}  // namespace vorn::shell_integration
