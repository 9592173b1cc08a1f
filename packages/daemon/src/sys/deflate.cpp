// libdeflate with one compressor per level and one decompressor per thread:
// the poll loop and each VT worker compress on their own threads.
#include "vorn/daemon/sys/deflate.hpp"

#include <libdeflate.h>

#include <array>

namespace vorn::daemon {
namespace {

// Each thread allocates its codecs lazily on first use. The 13 slots let levels 1 to 12 index the
// array directly.
struct ThreadCodecs {
  std::array<libdeflate_compressor*, 13> compressors{};
  libdeflate_decompressor* decompressor = nullptr;
  // Runs at thread exit. release sets every pointer back to null, so a later call on the same
  // thread allocates afresh.
  ~ThreadCodecs() { release(); }
  void release() {
    for (auto*& c : compressors) {
      libdeflate_free_compressor(c);
      c = nullptr;
    }
    libdeflate_free_decompressor(decompressor);
    decompressor = nullptr;
  }
};

thread_local ThreadCodecs codecs;

}  // namespace

Result<std::string> deflate_raw(std::string_view raw, int level) {
  // A level outside 1..12 becomes deflate_fastest instead of being rejected.
  if (level < 1 || level > 12) level = deflate_fastest;
  libdeflate_compressor*& c = codecs.compressors[static_cast<size_t>(level)];
  if (c == nullptr) c = libdeflate_alloc_compressor(level);
  if (c == nullptr) return make_error("no compressor");
  // The buffer is sized to libdeflate's worst-case bound for this input, and the result is shrunk
  // to the bytes written. A return of 0 is treated as failure.
  std::string packed(libdeflate_deflate_compress_bound(c, raw.size()), '\0');
  const size_t n = libdeflate_deflate_compress(c, raw.data(), raw.size(), packed.data(), packed.size());
  if (n == 0) return make_error("compression failed");
  packed.resize(n);
  return packed;
}

// out_len must be the exact inflated size. Output longer than out_len, output shorter than it, or
// bytes left after the stream's end each give their own error.
Status inflate_raw(std::string_view packed, char* out, size_t out_len) {
  if (codecs.decompressor == nullptr) codecs.decompressor = libdeflate_alloc_decompressor();
  if (codecs.decompressor == nullptr) return make_error("no decompressor");
  size_t used = 0, made = 0;
  switch (
      libdeflate_deflate_decompress_ex(codecs.decompressor, packed.data(), packed.size(), out, out_len, &used, &made)) {
    case LIBDEFLATE_SUCCESS: break;
    case LIBDEFLATE_INSUFFICIENT_SPACE: return make_error("it inflates to more bytes than its length says");
    default: return make_error("invalid or truncated deflate data");
  }
  if (made != out_len) return make_error("it inflates to fewer bytes than its length says");
  if (used != packed.size()) return make_error("bytes follow the end of the deflate stream");
  return {};
}

// Frees only the calling thread's codecs; the next call on that thread allocates them again.
void deflate_codecs_release() { codecs.release(); }

}  // namespace vorn::daemon
