// Raw deflate streams (no header, no trailer, no checksum), one buffer at a
// time: the spill's chunks and the output ring's quiet pieces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn::daemon {

// Level 1 keeps cutting cheap on the poll loop; higher levels suit bytes that
// are packed once and then stay.
inline constexpr int deflate_fastest = 1;

// The compressed stream; empty input gives the empty-block stream.
Result<std::string> deflate_raw(std::string_view raw, int level = deflate_fastest);

// Inflates into exactly `out_len` bytes at `out` (the length the stream was
// made from). The error says how the
// stream failed: invalid or truncated, more bytes or fewer than `out_len`, or
// bytes after its end.
Status inflate_raw(std::string_view packed, char* out, size_t out_len);

// Frees this thread's compressors and decompressor (made again on the next
// use): a VT worker spills now and then, and its codecs would stay otherwise.
void deflate_codecs_release();

}  // namespace vorn::daemon
