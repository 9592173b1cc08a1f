// The one thread-naming helper: Linux keeps 15 bytes of a thread's name, so
// longer names are cut at a UTF-8 character boundary, and named threads are
// started through spawn_named_thread so a failure to start is an Error value.
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "vorn/base/format.hpp"
#include "vorn/base/result.hpp"

namespace vorn {

// Bytes the kernel keeps of a thread name, without the terminating NUL.
inline constexpr size_t thread_name_max = 15;

// The longest prefix of `name` of at most 15 bytes that does not split a
// UTF-8 sequence (and holds no NUL, which would end the name early anyway).
std::string thread_name_truncate(std::string_view name);

// Names the calling thread (truncated as above); failures are ignored.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the kernel reports it, or "" when unknown.
std::string current_thread_name();

// Starts `fn` on a new thread that names itself first. The thread is returned
// un-joined; the caller joins or detaches it.
template <class Fn>
Result<std::thread> spawn_named_thread(std::string name, Fn&& fn) {
  try {
    return std::thread([name = std::move(name), fn = std::forward<Fn>(fn)]() mutable {
      set_current_thread_name(name);
      fn();
    });
  } catch (const std::system_error& e) {
    return make_error(vorn::format("spawn thread {}: {}", name, e.what()));
  }
}

}  // namespace vorn
