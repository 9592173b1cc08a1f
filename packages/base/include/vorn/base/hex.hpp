// Lower-case hexadecimal text of bytes and back: test vectors, fingerprints
// and log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts either case; nullopt for an odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// 0..15 for a hex digit of either case, -1 for anything else.
int hex_digit_value(char c);

}  // namespace vorn
