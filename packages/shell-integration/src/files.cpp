// The built-in files with their appended blocks, and the hash over them.
#include "vorn/shell_integration/files.hpp"

#include <vector>

#include "embedded.hpp"
#include "vorn/base/hex.hpp"

namespace vorn::shell_integration {
namespace {

// Leading text of every appended block; it opens with a newline so the block never runs onto the
// payload's last line.
constexpr std::string_view block_comment =
    "\n"
    "# \xe2\x94\x80\xe2\x94\x80 vornd \xe2\x94\x80\xe2\x94\x80\n"
    "# Appended by the daemon to the copy it loads on this host. Here `vorn` is\n"
    "# the daemon's shim, which hands view, edit, jump, learn and ignore requests\n"
    "# to the desktop terminal the user is attached from; it cannot answer\n"
    "# `jump --no-cd`, so the payload's local-cd wrapper would change into the\n"
    "# shim's reply. The shim is the right `vorn`.\n";

// Removes the vorn function only when its definition mentions __vorn_jump, the payload's local-cd
// wrapper; a vorn function without that text is left alone. The builtin prefix keeps a function or
// alias named declare or unset from standing in.
constexpr std::string_view bash_command =
    "case $(builtin declare -f vorn 2>/dev/null) in *__vorn_jump*) builtin unset -f vorn ;; esac\n";
// The same test in zsh: ${functions[vorn]-} is empty when no such function exists, and the quoted
// words are not expanded as aliases.
constexpr std::string_view zsh_command =
    "[[ ${functions[vorn]-} == *__vorn_jump* ]] && 'builtin' 'unfunction' 'vorn'\n";
// fish defines its wrappers at the first prompt, so the removal waits for
// them: a handler defined after theirs runs after it.
constexpr std::string_view fish_command =
    "function __vorn_prefer_shim --on-event fish_prompt\n"
    "    functions -e __vorn_prefer_shim\n"
    "    functions -q __vorn_install_wrappers; and __vorn_install_wrappers\n"
    "    if functions -q vorn; and string match -q '*__vorn_jump*' -- (functions vorn | string collect)\n"
    "        functions -e vorn\n"
    "    end\n"
    "end\n";

// Copies each embedded script in table order and appends its block, which is empty for entry
// points. The file order, and with it the hash, therefore follows the embedded table.
std::vector<IntegrationFile> build_files() {
  std::vector<IntegrationFile> files;
  for (size_t i = 0; i < embedded_script_count; ++i) {
    const EmbeddedScript& s = embedded_scripts[i];
    IntegrationFile f{s.path, std::string(s.text)};
    f.text += integration_block(s.path);
    files.push_back(std::move(f));
  }
  return files;
}

}  // namespace

// Built once on the first call; the static vector outlives every caller, so the returned span
// stays valid.
std::span<const IntegrationFile> integration_files() {
  static const std::vector<IntegrationFile> files = build_files();
  return files;
}

// The blocks are statics so the returned views stay valid. Only the three exact payload paths
// match, and any other path gets an empty view.
std::string_view integration_block(std::string_view path) {
  static const std::string bash = std::string(block_comment) + std::string(bash_command);
  static const std::string zsh = std::string(block_comment) + std::string(zsh_command);
  static const std::string fish = std::string(block_comment) + std::string(fish_command);
  if (path == "vorn-integration.bash") return bash;
  if (path == "vorn-integration.zsh") return zsh;
  if (path == "vorn-integration.fish") return fish;
  return {};
}

// Starts from the 64-bit FNV-1a offset basis, and each byte is XORed in and then multiplied by the
// FNV prime. An empty list returns the offset basis unchanged.
uint64_t integration_hash(std::span<const IntegrationFile> files) {
  uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&h](std::string_view bytes) {
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 0x100000001b3ull;
    }
  };
  // The zero byte after each path and each text marks field boundaries, so {"ab",""} and {"a","b"}
  // feed different bytes.
  const std::string_view zero("\0", 1);
  for (const IntegrationFile& f : files) {
    add(f.path);
    add(zero);
    add(f.text);
    add(zero);
  }
  return h;
}

// Writes the hash's bytes most significant first. For example, 0xc0ffee gives 00 00 00 00 00 c0 ff
// ee and the name 0.6.0-0000000000c0ffee.
std::string integration_dir_name(std::string_view version, uint64_t hash) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(hash >> (56 - 8 * i));
  return std::string(version) + "-" + to_hex(bytes);
}

}  // namespace vorn::shell_integration
