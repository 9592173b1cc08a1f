// Starting and stopping the runtime: the state store, the account check, the
// device identity, the relay client, then yonder-core and yonder-tick.
#include "vorn/yonder_runtime/runtime/runtime.hpp"

#include <cerrno>
#include <ctime>

#include "vorn/base/format.hpp"
#include "vorn/base/thread.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/runtime/loop.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime {

namespace {

constexpr std::string_view kIdentitySecret = "identity";
constexpr std::string_view kBadIdentity = "identity blob is not a Vorn Yonder key blob";

std::shared_ptr<RelayClient> https_relay(const RelaySetup& s, const Clock& clock) {
  RelayClientEnv env;
  env.clock = &clock;
  env.log = s.log;
  return relay_client_new(s.base_url, *s.identity, s.device_name, s.platform, s.app_version, std::move(env));
}

Result<std::thread> default_start_thread(std::string name, std::function<void()> body) {
  return spawn_named_thread(std::move(name), std::move(body));
}

void real_sleep(std::chrono::nanoseconds d) {
  timespec left{static_cast<time_t>(d.count() / 1'000'000'000), static_cast<long>(d.count() % 1'000'000'000)};
  // A signal cuts the sleep short; the rest of the second is slept out.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

RuntimeError fail(RuntimeError::Kind kind, std::string text) { return RuntimeError{kind, std::move(text)}; }

// The stored identity, or a new one when none is stored and nothing was ever
// paired. A store that can't be read, or a value that isn't the key blob, is
// never replaced; nor is a lost identity that pairings were made with: a new
// device id would leave every one of them useless without a word.
std::variant<yonder::DeviceIdentity, RuntimeError> load_identity(const StateStore& store, SecretStore& secrets,
                                                                 const yonder::RandomSource& random) {
  SecretLookup found = secrets.lookup(kIdentitySecret);
  switch (found.state) {
    case SecretState::Present: {
      auto identity = yonder::identity_from_secret(found.value);
      if (!identity) return fail(RuntimeError::Kind::Identity, std::string(kBadIdentity));
      return *identity;
    }
    case SecretState::Undecodable: return fail(RuntimeError::Kind::Identity, std::string(kBadIdentity));
    case SecretState::Unreadable:
      return fail(RuntimeError::Kind::SecretStore,
                  "could not read the identity: " +
                      (found.problem.empty() ? secrets.where() + " is unreadable" : found.problem));
    case SecretState::Absent: break;
  }
  if (!store.data().pairs.empty() || secrets.holds_names_with_prefix("pair:"))
    return fail(RuntimeError::Kind::Identity,
                vorn::format("{} holds no identity while pairings made with it remain; not making a new one, "
                             "which would void them",
                             secrets.where()));
  yonder::Key32 seed{}, kx{};
  const yonder::RandomSource& draw = random ? random : yonder::RandomSource(yonder::random_bytes);
  if (!draw(seed) || !draw(kx)) return fail(RuntimeError::Kind::Identity, "could not read 32 random bytes from the OS");
  auto identity = yonder::DeviceIdentity::from_keys(seed, kx);
  if (!identity) return fail(RuntimeError::Kind::Identity, identity.error_text());
  Bytes blob = yonder::identity_to_secret(*identity);
  if (!secrets.put(kIdentitySecret, ByteView(blob)))
    return fail(RuntimeError::Kind::SecretStore, "could not persist the identity");
  return *identity;
}

}  // namespace

JsonValue stopped_reply() { return error_reply("stopped", "The remote-access runtime is stopped."); }

RuntimeHandle::~RuntimeHandle() { runtime_handle_shutdown(*this); }

std::variant<std::unique_ptr<RuntimeHandle>, RuntimeError> runtime_open(RuntimeOptions options,
                                                                        std::shared_ptr<SecretStore> secrets,
                                                                        RuntimeEventSink sink, RuntimeDeps deps) {
  if (!options.state_json)
    return fail(RuntimeError::Kind::State, "this build has no SQLite; set state_format = \"json\"");
  if (!deps.clock) deps.clock = &system_clock();
  if (!deps.start_thread) deps.start_thread = default_start_thread;
  if (!deps.sleep) deps.sleep = real_sleep;
  if (!deps.relay) deps.relay = [clock = deps.clock](const RelaySetup& s) { return https_relay(s, *clock); };

  auto store = state_open(options.state_path, StateFormat::Json, secrets, *deps.clock);
  if (!store) return fail(RuntimeError::Kind::State, store.error_text());

  // An account stored for the other role is not this host's.
  const std::string_view role = options.managed ? "host" : "device";
  if (auto stored = state_get_account(*store); stored && stored->role != role) {
    if (auto st = state_put_kv(*store, kKeyAccount, std::nullopt); !st)
      return fail(RuntimeError::Kind::State, st.error_text());
    if (auto st = state_put_kv(*store, kKeyControllers, "[]"); !st)
      return fail(RuntimeError::Kind::State, st.error_text());
  }
  auto account = std::make_shared<SharedAccount>();
  account->set(state_get_account(*store));

  auto identity = load_identity(*store, *secrets, deps.random);
  if (auto* e = std::get_if<RuntimeError>(&identity)) return std::move(*e);

  auto state = std::make_unique<RuntimeState>(std::move(*store));
  state->identity = std::get<yonder::DeviceIdentity>(identity);
  state->device_id = state->identity.device_id();
  auto [sender, receiver] = make_channel<RuntimeMessage>();
  state->sender = sender;
  state->relay = deps.relay(relay_setup(options, state->identity, sender));
  state->relay->relay_set_host_kind(options.managed ? "daemon" : "gui");
  state->account = account;
  state->sink = std::move(sink);
  // The allow-list as a later Configure would set it: a device is offered
  // the host calls from the first connection on.
  state->host_calls = options.host_calls;
  state->options = std::move(options);
  state->started = state->now_mono = deps.clock->monotonic();
  state->now_unix = unix_secs(deps.clock->wall());
  state->deps = deps;

  auto handle = std::make_unique<RuntimeHandle>();
  handle->device_id = state->device_id;
  handle->account = account;
  auto core = deps.start_thread("yonder-core",
                                [state = std::shared_ptr<RuntimeState>(std::move(state)),
                                 receiver = std::make_shared<Receiver<RuntimeMessage>>(std::move(receiver))]() mutable {
                                  runtime_main_loop(*state, *receiver);
                                });
  if (!core) {
    handle->stopped = true;
    return fail(RuntimeError::Kind::Stopped, "");
  }
  handle->core = std::move(*core);
  // Without a ticker the runtime still serves requests; only time stands still.
  if (auto tick = deps.start_thread("yonder-tick", [sender, clock = deps.clock, sleep = deps.sleep]() mutable {
        runtime_ticker(std::move(sender), *clock, sleep);
      }))
    if (tick->joinable()) tick->detach();
  handle->sender = std::move(sender);
  return handle;
}

bool runtime_send_request(RuntimeHandle& handle, std::uint64_t reply_id, std::string method, JsonValue params) {
  return handle.sender.send(msg::RemoteRequest{std::move(method), std::move(params), reply_id});
}

void runtime_handle_shutdown(RuntimeHandle& handle) {
  if (!handle.stopped.exchange(true)) {
    auto [ack_tx, ack_rx] = make_channel<std::monostate>();
    bool ended = true;
    if (handle.sender.send(msg::Stop{std::move(ack_tx)}))
      ended = ack_rx.recv_timeout(handle.stop_wait).status != RecvStatus::Timeout;
    // A yonder-core that never answered is left behind rather than waited
    // for: it must not keep the daemon from exiting. It owns its state.
    std::lock_guard lock(handle.join_mu);
    if (ended && handle.core.joinable()) handle.core.join();
  }
  handle.sender = Sender<RuntimeMessage>();
  std::lock_guard lock(handle.join_mu);
  if (handle.core.joinable()) handle.core.detach();
}

void runtime_ticker(Sender<RuntimeMessage> sender, const Clock& clock, const Sleeper& sleep) {
  for (;;) {
    sleep(std::chrono::seconds(1));
    if (!sender.send(msg::Tick{unix_secs(clock.wall()), clock.monotonic()})) return;
  }
}

}  // namespace vorn::yonder_runtime
