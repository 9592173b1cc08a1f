// The one QR-code encoder: a text to its square matrix of modules, for the
// device-code reply and for drawing in a terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn/base/json.hpp"

namespace vorn::yonder_runtime {

struct QrMatrix {
  int side = 0;
  std::vector<std::uint8_t> modules;  // side * side, row by row; 1 dark, 0 light
  bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y) * side + x] != 0; }
};

// None when the text does not fit in a QR code.
std::optional<QrMatrix> qr_encode(std::string_view text);

// {"side": n, "modules": [...]}.
JsonValue qr_json(const QrMatrix& qr);

}  // namespace vorn::yonder_runtime
