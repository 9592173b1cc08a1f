// The remote-access runtime as the daemon sees it: its settings, the messages
// it takes, the events it hands back, and starting and stopping it. One thread
// (yonder-core) owns all its state; everything else only sends messages.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "vorn/base/channel.hpp"
#include "vorn/base/json.hpp"
#include "vorn/yonder_runtime/messages/messages.hpp"
#include "vorn/yonder_runtime/state/secrets.hpp"

namespace vorn::yonder_runtime {

class RuntimeHandle {
 public:
  Sender<RuntimeMessage> sender;
  std::string device_id;
  std::shared_ptr<SharedAccount> account;
  std::mutex join_mu;
  std::thread core;
  std::atomic<bool> stopped{false};
  // How long a stop waits for yonder-core's acknowledgement.
  std::chrono::milliseconds stop_wait{std::chrono::seconds(5)};

  ~RuntimeHandle();
};

// Opens the state, loads or creates the identity and starts yonder-core and
// yonder-tick.
std::variant<std::unique_ptr<RuntimeHandle>, RuntimeError> runtime_open(RuntimeOptions options,
                                                                        std::shared_ptr<SecretStore> secrets,
                                                                        RuntimeEventSink sink, RuntimeDeps deps = {});

// False when the runtime's channel is closed: then nothing will answer.
bool runtime_send_request(RuntimeHandle& handle, std::uint64_t reply_id, std::string method, JsonValue params);

// Stops the runtime once: Stop, at most `stop_wait` for the acknowledgement,
// then the thread is joined; one that did not acknowledge is detached.
void runtime_handle_shutdown(RuntimeHandle& handle);

// The answer to a request the runtime could not take.
JsonValue stopped_reply();

// The ticker's body: one Tick a second until the send fails.
void runtime_ticker(Sender<RuntimeMessage> sender, const Clock& clock, const Sleeper& sleep);

}  // namespace vorn::yonder_runtime
