// A multi-producer, single-consumer channel: a queue under one mutex with a
// condition variable. The channel closes when every Sender is gone, when the
// Receiver is gone, or when either side calls close(); queued values can
// still be received after the last sender left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vorn {

enum class RecvStatus { Value, Empty, Timeout, Closed };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::Empty;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::Value; }
  bool closed() const { return status == RecvStatus::Closed; }
};

namespace detail {

template <class T>
struct ChannelState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;

  bool open_locked() const { return !closed && senders > 0 && receiver_alive; }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // False (and the value dropped) when the receiver is gone or the channel closed.
  bool send(T value) {
    if (!s_) return false;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (s_->closed || !s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }

  void close() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->closed = true;
    }
    s_->cv.notify_all();
  }

  bool valid() const { return s_ != nullptr; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // A queued value at once, else Empty, or Closed once nothing more can come.
  Received<T> try_recv() {
    if (!s_) return {RecvStatus::Closed, std::nullopt};
    std::lock_guard<std::mutex> lock(s_->mu);
    return take_locked(RecvStatus::Empty);
  }

  // Waits until a value arrives, the channel closes, or `timeout` passes.
  template <class Rep, class Period>
  Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!s_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait_for(lock, timeout, [&] { return !s_->queue.empty() || !s_->open_locked(); });
    return take_locked(RecvStatus::Timeout);
  }

  // Waits until a value arrives or the channel closes.
  Received<T> recv() {
    if (!s_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->queue.empty() || !s_->open_locked(); });
    return take_locked(RecvStatus::Closed);
  }

  void close() {
    if (!s_) return;
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->closed = true;
  }

  bool valid() const { return s_ != nullptr; }

 private:
  Received<T> take_locked(RecvStatus when_empty) {
    if (!s_->queue.empty()) {
      Received<T> r{RecvStatus::Value, std::move(s_->queue.front())};
      s_->queue.pop_front();
      return r;
    }
    if (!s_->open_locked()) return {RecvStatus::Closed, std::nullopt};
    return {when_empty, std::nullopt};
  }

  void release() {
    if (!s_) return;
    {
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->receiver_alive = false;
      s_->queue.clear();
    }
    s_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vorn
