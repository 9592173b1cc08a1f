// The payload encoder and the frame writer. JSON bodies are written compactly
// with the members in declared order and the omission rules of the field
// tables; byte messages get their big-endian header.
#include "fields.hpp"
#include "vorn/session_proto/codec.hpp"

namespace vorn::session_proto {

namespace {

// Writes the most significant byte first, so 0x01020304 becomes 01 02 03 04, matching be32 in the
// decoder.
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_be64(std::string& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The type byte is always written first. Unit kinds match no branch, so they are that byte alone.
// The byte layouts here must mirror decode_kind: InputSeq has a 4-byte pane and an 8-byte seq, and
// the other byte kinds have a 4-byte id before their data.
template <class T>
void encode_kind(std::string& out, const T& m) {
  using Info = MessageInfo<T>;
  out.push_back(static_cast<char>(Info::type));
  if constexpr (Info::body == BodyKind::Json) {
    JsonWriter w(out);
    plain::write_json(w, m);
  } else if constexpr (std::is_same_v<T, InputSeq>) {
    put_be32(out, m.pane);
    put_be64(out, m.seq);
    out += m.data;
  } else if constexpr (std::is_same_v<T, Output> || std::is_same_v<T, Input>) {
    put_be32(out, m.pane);
    out += m.data;
  } else if constexpr (std::is_same_v<T, UploadData>) {
    put_be32(out, m.transfer_id);
    out += m.data;
  } else if constexpr (std::is_same_v<T, TunnelData>) {
    put_be32(out, m.tunnel_id);
    out += m.data;
  }
}

void encode_into(std::string& out, const Message& msg) {
  std::visit([&](const auto& m) { encode_kind(out, m); }, msg);
}

}  // namespace

// No size limit is checked here; only the frame functions enforce PLAIN_FRAME_LIMIT, so this
// result never holds an error.
ProtoResult<std::string> proto_encode_message(const Message& msg) {
  std::string out;
  out.reserve(128);
  encode_into(out, msg);
  return out;
}

ProtoResult<std::string> proto_encode_frame(const Message& msg) {
  std::string out;
  out.reserve(132);
  auto appended = proto_append_frame(out, msg);
  if (!appended) return appended.error();
  return out;
}

// Returns the number of bytes appended, prefix included. When the frame is over the limit, out is
// cut back to its earlier size, so frames already in it stay intact.
ProtoResult<std::size_t> proto_append_frame(std::string& out, const Message& msg) {
  // Room for the prefix first, so the frame is built in place.
  const std::size_t at = out.size();
  out.append(4, '\0');
  encode_into(out, msg);
  // n counts only the payload, which is the type byte plus the body, not the 4-byte prefix.
  const std::uint64_t n = out.size() - at - 4;
  if (n > PLAIN_FRAME_LIMIT) {
    out.resize(at);
    return PlainFrameError::frame_too_large(n);
  }
  // The prefix is n in big-endian order; for example, n = 300 is written as 00 00 01 2c.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
  return static_cast<std::size_t>(n + 4);
}

namespace {

// Encodes msg with an empty snapshot and splits the payload right after the snapshot string's
// opening quote. A caller then sends head, exactly snapshot_size bytes, then tail. The prefix
// counts those bytes, so for a 90-byte payload and a snapshot_size of 1000 it holds 1090. snapshot
// is Required in both records, so it is always written and find locates it.
template <class T>
ProtoResult<FrameAround> frame_around(const T& msg, std::size_t snapshot_size) {
  T empty = msg;
  empty.snapshot.clear();
  std::string payload;
  encode_kind(payload, empty);
  // String values escape their quotes, so this is the member itself.
  constexpr std::string_view member = "\"snapshot\":\"";
  const std::size_t at = payload.find(member);
  const std::uint64_t n = payload.size() + snapshot_size;
  if (n > PLAIN_FRAME_LIMIT) return PlainFrameError::frame_too_large(n);
  FrameAround parts;
  put_be32(parts.head, static_cast<std::uint32_t>(n));
  parts.head.append(payload, 0, at + member.size());
  parts.tail.assign(payload, at + member.size());
  return parts;
}

}  // namespace

// Overloads exist only for the two records whose snapshot is split out this way.
ProtoResult<FrameAround> proto_frame_around_snapshot(const AttachOk& msg, std::size_t snapshot_size) {
  return frame_around(msg, snapshot_size);
}

ProtoResult<FrameAround> proto_frame_around_snapshot(const Resync& msg, std::size_t snapshot_size) {
  return frame_around(msg, snapshot_size);
}

}  // namespace vorn::session_proto
