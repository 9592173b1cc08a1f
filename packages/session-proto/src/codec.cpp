// PlainFrameError: the texts every codec failure is reported with.
#include <cstdio>

#include "vorn/base/format.hpp"
#include "vorn/session_proto/codec.hpp"

namespace vorn::session_proto {

// Only the type byte is stored, so text() can show it as two hex digits and debug_text() as a
// decimal number.
PlainFrameError PlainFrameError::unknown_message_type(std::uint8_t code) {
  PlainFrameError e;
  e.kind = Kind::UnknownMessageType;
  e.type_code = code;
  return e;
}

PlainFrameError PlainFrameError::short_byte_message() {
  PlainFrameError e;
  e.kind = Kind::ShortByteMessage;
  return e;
}

PlainFrameError PlainFrameError::bad_json(std::string_view tag, JsonError source) {
  PlainFrameError e;
  e.kind = Kind::BadJson;
  e.tag = tag;
  e.source = std::move(source);
  return e;
}

PlainFrameError PlainFrameError::frame_too_large(std::uint64_t length) {
  PlainFrameError e;
  e.kind = Kind::FrameTooLarge;
  e.length = length;
  return e;
}

std::string PlainFrameError::text() const {
  switch (kind) {
    case Kind::EmptyMessage: return "empty message";
    case Kind::UnknownMessageType: {
      // Three chars hold two hex digits and the terminator; "%02x" pads, so a code of 10 prints as
      // "0a".
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", type_code);
      return std::string("unknown inner message type 0x") + hex;
    }
    case Kind::ShortByteMessage: return "byte message shorter than its fixed header";
    // The kind's tag comes first, so a bad body reads as, for example, "malformed attach body: "
    // followed by the JSON error's own text.
    case Kind::BadJson: return format("malformed {} body: {}", tag, source.text());
    case Kind::FrameTooLarge:
      return format("plain frame of {} bytes is over the {} byte limit", length, PLAIN_FRAME_LIMIT);
  }
  // Reached only when kind holds a value outside the enumerators listed above.
  return "codec error";
}

std::string PlainFrameError::debug_text() const {
  switch (kind) {
    case Kind::EmptyMessage: return "EmptyMessage";
    case Kind::UnknownMessageType: return format("UnknownMessageType({})", static_cast<unsigned>(type_code));
    case Kind::ShortByteMessage: return "ShortByteMessage";
    case Kind::BadJson:
      return format("BadJson { kind: \"{}\", source: Error(\"{}\", line: {}, column: {}) }", tag, source.message,
                    source.line, source.column);
    case Kind::FrameTooLarge: return format("FrameTooLarge({})", length);
  }
  return "PlainFrameError";
}

// The converted error carries text(), not debug_text(), so the JSON line and column show only as
// far as source.text() includes them.
Error plain_frame_error_into_io(const PlainFrameError& e) { return make_error(e.text()); }

}  // namespace vorn::session_proto
