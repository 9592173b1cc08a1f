// The incremental frame reader: keeps at most one incomplete frame between
// reads, skips frames of unassigned types, and is poisoned for good by a
// length over the limit (such a stream cannot be resynchronised).
#include "vorn/session_proto/codec.hpp"

namespace vorn::session_proto {

void FrameDecoder::push(std::string_view bytes) {
  // A poisoned stream is given up; keeping its bytes would only cost memory.
  if (poisoned_) return;
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

ProtoResult<std::optional<Message>> FrameDecoder::next() {
  if (poisoned_) return PlainFrameError::frame_too_large(*poisoned_);
  for (;;) {
    std::size_t avail = buf_.size() - pos_;
    if (avail < 4) return std::optional<Message>();
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(buf_[pos_ + i]);
    if (n > PLAIN_FRAME_LIMIT) {
      poisoned_ = n;
      return PlainFrameError::frame_too_large(n);
    }
    if (avail < 4 + n) return std::optional<Message>();
    std::string payload = buf_.substr(pos_ + 4, n);
    pos_ += 4 + n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    auto r = proto_decode_message(payload);
    if (r) return std::optional<Message>(std::move(r).value());
    if (r.error().kind == PlainFrameError::Kind::UnknownMessageType) continue;
    return r.error();
  }
}

}  // namespace vorn::session_proto
