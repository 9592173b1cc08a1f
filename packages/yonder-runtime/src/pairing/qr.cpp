// QR codes through qrcodegen, at its medium error correction.
#include "vorn/yonder_runtime/pairing/qr.hpp"

#include <qrcodegen/qrcodegen.hpp>

#include <string>

namespace vorn::yonder_runtime {

// The text is copied so qrcodegen gets a terminated C string. Any exception from encoding, such as
// text too long for a QR code, gives nullopt. Modules are stored row by row, y outer and x inner,
// with 1 for dark.
std::optional<QrMatrix> qr_encode(std::string_view text) {
  try {
    const std::string owned(text);
    auto code = qrcodegen::QrCode::encodeText(owned.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    QrMatrix m;
    m.side = code.getSize();
    m.modules.reserve(static_cast<std::size_t>(m.side) * m.side);
    for (int y = 0; y < m.side; ++y)
      for (int x = 0; x < m.side; ++x) m.modules.push_back(code.getModule(x, y) ? 1 : 0);
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Each module becomes the number 0 or 1 in a flat array of side × side entries.
JsonValue qr_json(const QrMatrix& qr) {
  JsonValue modules = JsonValue::array();
  for (std::uint8_t m : qr.modules) modules.push_back(static_cast<unsigned>(m));
  JsonValue o = JsonValue::object();
  o["side"] = qr.side;
  o["modules"] = std::move(modules);
  return o;
}

}  // namespace vorn::yonder_runtime
