// The payload decoder: dispatch on the type byte to the record reader of a
// JSON kind, the header cutter of a byte kind, or nothing for a unit kind.
#include <array>
#include <utility>

#include "fields.hpp"
#include "vorn/session_proto/codec.hpp"

namespace vorn::session_proto {

namespace {

// The record must parse and finish() must then succeed, which rejects anything left after it;
// either failure reports the kind's tag together with the reader's error.
template <class R>
ProtoResult<R> decode_record(std::string_view body) {
  JsonReader r(body);
  R rec{};
  if (!plain::read_json(r, rec) || !r.finish()) return PlainFrameError::bad_json(MessageInfo<R>::tag, r.error());
  return rec;
}

// Reads four bytes at `at`, most significant first; the caller checks the length beforehand. For
// example, bytes 00 00 01 02 give 258.
std::uint32_t be32(std::string_view p, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(p[at + i]);
  return v;
}

std::uint64_t be64(std::string_view p, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[at + i]);
  return v;
}

template <class T>
ProtoResult<Message> decode_kind(std::string_view payload) {
  using Info = MessageInfo<T>;
  // The payload still begins with the type byte, so the JSON body starts at index 1.
  if constexpr (Info::body == BodyKind::Json) {
    auto r = decode_record<T>(payload.substr(1));
    if (!r) return r.error();
    return Message(std::in_place_type<T>, std::move(r).value());
  } else if constexpr (Info::body == BodyKind::Unit) {
    return Message(T{});
  } else if constexpr (std::is_same_v<T, InputSeq>) {
    // 13 is one type byte, a 4-byte pane and an 8-byte seq; whatever follows is the data, which
    // may be empty.
    if (payload.size() < 13) return PlainFrameError::short_byte_message();
    return Message(InputSeq{be32(payload, 1), be64(payload, 5), std::string(payload.substr(13))});
  } else {
    // The remaining byte kinds have the type byte and a 4-byte id, then their data.
    if (payload.size() < 5) return PlainFrameError::short_byte_message();
    return Message(T{be32(payload, 1), std::string(payload.substr(5))});
  }
}

using DecodeFn = ProtoResult<Message> (*)(std::string_view);

struct KindEntry {
  DecodeFn decode = nullptr;
  std::string_view tag;
};

// Fills a 256-slot table, indexed by type byte, from each alternative of Message. Slots for
// unassigned codes keep a null decode and an empty tag. If two alternatives share a code, the
// later one overwrites the earlier.
template <std::size_t... I>
constexpr std::array<KindEntry, 256> make_table(std::index_sequence<I...>) {
  std::array<KindEntry, 256> t{};
  ((t[static_cast<std::size_t>(MessageInfo<std::variant_alternative_t<I, Message>>::type)] =
        KindEntry{&decode_kind<std::variant_alternative_t<I, Message>>,
                  MessageInfo<std::variant_alternative_t<I, Message>>::tag}),
   ...);
  return t;
}

constexpr auto kKinds = make_table(std::make_index_sequence<std::variant_size_v<Message>>{});

}  // namespace

// For a code that no kind uses, this gives an empty tag.
std::string_view message_tag_of(std::uint8_t code) { return kKinds[code].tag; }

ProtoResult<Message> proto_decode_message(std::string_view payload) {
  if (payload.empty()) return PlainFrameError::empty_message();
  auto code = static_cast<unsigned char>(payload[0]);
  const KindEntry& k = kKinds[code];
  // Unknown codes get their own error kind, which FrameDecoder uses to skip such frames rather
  // than fail.
  if (!k.decode) return PlainFrameError::unknown_message_type(code);
  return k.decode(payload);
}

// Each JSON kind also gets a decoder that takes only the body, without the leading type byte.
#define VORN_PROTO_DEFINE_DECODER(T, fn) \
  ProtoResult<T> fn(std::string_view body) { return decode_record<T>(body); }
VORN_PROTO_JSON_KINDS(VORN_PROTO_DEFINE_DECODER)
#undef VORN_PROTO_DEFINE_DECODER

}  // namespace vorn::session_proto
