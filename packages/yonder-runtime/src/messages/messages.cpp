// The runtime's words with the daemon: takeover modes, error texts, and the
// relay client's setup from the options.
#include "vorn/yonder_runtime/messages/messages.hpp"

namespace vorn::yonder_runtime {

// The Ask case breaks out of the switch so that the trailing return covers it, and also covers any
// value that is not a named enumerator.
std::string_view takeover_word(Takeover t) {
  switch (t) {
    case Takeover::Off: return "off";
    case Takeover::Always: return "always";
    case Takeover::Ask: break;
  }
  return "ask";
}

// Only the exact lowercase words "off" and "always" are recognised. Any other text, including
// empty text or "Always", reads as Ask.
Takeover takeover_from_setting(std::string_view text) {
  if (text == "off") return Takeover::Off;
  if (text == "always") return Takeover::Always;
  return Takeover::Ask;
}

// Stopped is the only kind whose message ignores e.text, and it falls through to the trailing
// return.
std::string runtime_error_display(const RuntimeError& e) {
  switch (e.kind) {
    case RuntimeError::Kind::State: return "state: " + e.text;
    case RuntimeError::Kind::Identity: return "identity: " + e.text;
    case RuntimeError::Kind::SecretStore: return "secret store: " + e.text;
    case RuntimeError::Kind::Qr: return "qr: " + e.text;
    case RuntimeError::Kind::Stopped: break;
  }
  return "runtime is stopped";
}

RelaySetup relay_setup(const RuntimeOptions& options, const yonder::DeviceIdentity& identity,
                       const Sender<RuntimeMessage>& sender) {
  // The trailing {} leaves the log callback empty until it is assigned just below.
  RelaySetup s{
      relay_base_url(options.relay_url), &identity, options.device_name, options.platform, options.app_version, {}};
  // The lambda keeps its own Sender, so the callback can still be used after relay_setup returns.
  // The level byte is cast to LogLevel without a range check. A failed send is ignored, so the log
  // line is simply lost.
  s.log = [sender = Sender<RuntimeMessage>(sender)](std::uint8_t level, std::string text) mutable {
    (void)sender.send(msg::WorkerLog{std::move(text), static_cast<LogLevel>(level)});
  };
  return s;
}

}  // namespace vorn::yonder_runtime
