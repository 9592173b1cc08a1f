// The port-mapping worker: one attempt (PCP, NAT-PMP, UPnP in that order,
// SSDP searching in parallel), then renewals or retries, a network watch on
// every wake-up, and removal of the held mapping at the end.
#include "vorn/yonder_transport/port_mapping/worker.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "vorn/base/channel.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/thread.hpp"
#include "vorn/yonder/crypto/crypto.hpp"

namespace vorn::yonder_transport {

using std::chrono::milliseconds;

const char* map_kind_name(MapKind kind) {
  switch (kind) {
    case MapKind::Pcp: return "PCP";
    case MapKind::NatPmp: return "NAT-PMP";
    case MapKind::Upnp: return "UPnP";
  }
  return "?";
}

session_proto::Candidate mapped_candidate(const PortMapping& m) {
  session_proto::Candidate c;
  c.kind = session_proto::CandidateKind::Mapped;
  c.proto = m.proto == MapProto::Tcp ? session_proto::CandidateProto::Tcp : session_proto::CandidateProto::Udp;
  c.addr = ipv4_port_text(m.public_ip, m.external_port);
  return c;
}

// published is cleared before stop is set under the same lock, and publish checks stop under that
// lock, so no mapping is published afterwards. notify_all wakes both sleep_until and
// wait_finished.
void PortMapShared::request_stop() {
  {
    std::lock_guard lock(mu);
    published.reset();
    stop = true;
  }
  cv.notify_all();
}

// False when timeout passes before run sets finished.
bool PortMapShared::wait_finished(milliseconds timeout) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, timeout, [&] { return finished; });
}

// Doubles after capping at limit. With a 60 s limit, 1 s gives 2 s and 40 s gives 80 s, while 80 s
// or more gives 120 s, where the backoff settles.
milliseconds next_retry_delay(milliseconds delay, milliseconds limit) { return std::min(delay, limit) * 2; }

// Renews at half the lifetime, never before floor. A granted 0 (a UPnP lease of 0, say) falls back
// to requested, so granted 0 with requested 3600 gives 1800 s; granted 20 with a 30 s floor gives
// 30 s.
milliseconds renewal_delay(std::uint32_t granted, std::uint32_t requested, milliseconds floor) {
  const std::uint64_t secs = granted != 0 ? granted : requested;
  return std::max(milliseconds(secs * 1000 / 2), floor);
}

namespace {

constexpr const char* text_network_changed = "the network changed; mapping again";
constexpr const char* text_renewal_failed = "renewal failed; mapping again";
constexpr const char* text_double_nat = "the router's public address is private (double NAT); no mapping";
constexpr const char* text_upnp_refused = "the UPnP router refused the mapping";
constexpr const char* text_upnp_no_route = "no route to the UPnP router";
constexpr const char* text_nothing_answered = "no PCP, NAT-PMP or UPnP router answered";

// What the network looked like at an attempt: gateway and local address.
struct Network {
  std::optional<Ipv4> gateway;
  std::optional<Ipv4> local;
  // Any difference from the network seen at the last attempt makes run map again.
  bool operator==(const Network&) const = default;
};

// The mapping held, with what renewal and removal need.
struct Held {
  PortMapping mapping;
  // Meaningful only when upnp is empty.
  PmpVariant variant = PmpVariant::Pcp;  // PCP and NAT-PMP
  // Kept so that renewal and removal send the same nonce as the mapping request.
  PcpNonce nonce{};
  std::uint32_t lifetime = 0;  // granted (PCP, NAT-PMP) or the lease asked for (UPnP)
  // Set only for UPnP mappings; remove and renew branch on it.
  std::optional<UpnpGateway> upnp;
};

class Worker {
 public:
  // env_ refers into c_, which is declared first and so is built first.
  explicit Worker(PortMapConfig c) : c_(std::move(c)), env_(*c_.env), delay_(c_.timers.first_retry) {}

  void run() {
    attempt();
    for (;;) {
      // Wakes for renewal while a mapping is held, and for the retry otherwise; wake_limit bounds
      // every sleep so network changes are seen.
      const auto next = held_ ? renew_at_ : retry_at_;
      env_.sleep_until(*c_.shared, std::min(next, env_.now() + c_.timers.wake_limit));
      if (stopped()) break;
      const auto net = read_network();
      if (held_ && net != attempt_net_) {
        drop_held();
        publish(std::nullopt, text_network_changed);
        delay_ = c_.timers.first_retry;
        attempt();
      } else if (!held_ && net != attempt_net_) {
        delay_ = c_.timers.first_retry;
        attempt();
      } else if (!held_ && env_.now() >= retry_at_) {
        attempt();
      }
      if (held_ && env_.now() >= renew_at_) renew();
    }
    // Removal happens on this thread before finished is set, so when wait_finished returns true,
    // any held mapping's removal has already been requested.
    drop_held();
    c_.callback = nullptr;
    {
      std::lock_guard lock(c_.shared->mu);
      c_.shared->finished = true;
    }
    c_.shared->cv.notify_all();
  }

 private:
  bool stopped() {
    std::lock_guard lock(c_.shared->mu);
    return c_.shared->stop;
  }

  Network read_network() {
    // A fixed public destination stands for the default route; the local address chosen toward it
    // changes when the network does.
    return {env_.default_gateway(), env_.local_address_toward(SocketAddress::v4({1, 1, 1, 1}, 80))};
  }

  // After stop nothing is stored or reported; the callback runs outside the lock.
  void publish(const std::optional<PortMapping>& m, const std::string& text) {
    {
      std::lock_guard lock(c_.shared->mu);
      if (c_.shared->stop) return;
      c_.shared->published = m;
    }
    if (c_.callback) c_.callback(m, text);
  }

  std::uint16_t draw_port() {
    std::array<std::uint8_t, 2> b{};
    (void)env_.random_bytes(b);
    // Ports fall in 32768..65534: a value of 0 gives 32768, and 65535 gives 32769.
    return static_cast<std::uint16_t>(32768 + (b[0] << 8 | b[1]) % 32767);
  }

  PmpRequest pmp_request(const SocketAddress& gw, const Ipv4& local, PmpVariant variant, const PcpNonce& nonce,
                         std::uint16_t suggested, std::uint64_t lifetime, MonotonicTime deadline) const {
    PmpRequest r;
    r.gateway = gw;
    r.local = local;
    r.proto = c_.proto;
    r.internal_port = c_.internal_port;
    r.suggested_port = suggested;
    r.lifetime = lifetime;
    r.variant = variant;
    r.nonce = nonce;
    r.deadline = deadline;
    return r;
  }

  // A configured gateway wins; otherwise the default route's gateway is used at pmp_port.
  std::optional<SocketAddress> pmp_gateway() const {
    if (c_.gateway_override) return c_.gateway_override;
    if (auto gw = env_.default_gateway()) return SocketAddress::v4(*gw, pmp_port);
    return std::nullopt;
  }

  // UPnP mappings are deleted by port. PCP and NAT-PMP ones are requested again with lifetime 0 at
  // the gateway of the last PMP attempt, PCP with its external port and nonce. Failures are
  // ignored.
  void remove(const Held& h) {
    if (h.upnp) {
      (void)env_.upnp().delete_port(*h.upnp, h.mapping.external_port);
      return;
    }
    auto gw = pmp_gateway_of_attempt_;
    if (!gw) return;
    const std::uint16_t suggested = h.variant == PmpVariant::Pcp ? h.mapping.external_port : 0;
    (void)env_.request_mapping(pmp_request(*gw, h.mapping.local_ip, h.variant, h.nonce, suggested, 0,
                                           env_.now() + c_.timers.removal_deadline));
  }

  void drop_held() {
    if (!held_) return;
    remove(*held_);
    held_.reset();
  }

  // One attempt; ends with success (a held mapping) or a failure report.
  void attempt() {
    // The discovery window starts now. PMP must finish inside it, and UPnP waits up to ssdp_grace
    // past it for the SSDP search begun below.
    const auto start = env_.now();
    const auto window_end = start + c_.discovery_time;
    attempt_net_ = read_network();

    Receiver<std::optional<UpnpGateway>> ssdp;
    if (c_.try_upnp) ssdp = start_ssdp();

    bool private_seen = false;
    if (c_.try_pmp) {
      if (auto held = try_pmp(window_end)) {
        // A private public address means another NAT sits upstream; the mapping is removed, and
        // UPnP still gets its chance.
        if (!is_private_ipv4(held->mapping.public_ip)) return succeed(std::move(*held));
        remove(*held);
        private_seen = true;
      }
    }

    std::string failure;
    if (c_.try_upnp) {
      const auto wait = window_end + c_.timers.ssdp_grace - env_.now();
      // Clamped at zero when PMP used up both the window and the grace.
      auto got = ssdp.recv_timeout(std::max(wait, MonotonicTime::duration::zero()));
      if (got.ok() && *got.value) {
        auto outcome = try_upnp(**got.value);
        if (!outcome) return;  // mapped
        failure = *outcome;
      }
    }
    if (failure.empty()) failure = private_seen ? text_double_nat : text_nothing_answered;
    fail(failure, start);
  }

  Receiver<std::optional<UpnpGateway>> start_ssdp() {
    auto [tx, rx] = make_channel<std::optional<UpnpGateway>>();
    auto env = c_.env;
    auto limit = c_.discovery_time;
    // The thread holds its own copies of the env pointer and limit, so it can finish after the
    // attempt has moved on.
    auto thread = spawn_named_thread("yonder-portmap-ssdp", [tx = std::move(tx), env, limit]() mutable {
      tx.send(env->upnp().find_gateway(limit));
    });
    // Not started: the sender is gone with the lambda and the wait sees no gateway.
    if (thread.ok()) thread->detach();
    return std::move(rx);
  }

  // PCP gets half the time left in the window. Only NoAnswer or UnsupportedVersion falls back to
  // NAT-PMP, which gets the rest: with 4 s left, PCP gives up at 2 s and NAT-PMP at 4 s. A PCP
  // result code ends the PMP step.
  std::optional<Held> try_pmp(MonotonicTime window_end) {
    pmp_gateway_of_attempt_ = pmp_gateway();
    if (!pmp_gateway_of_attempt_) return std::nullopt;
    const auto gw = *pmp_gateway_of_attempt_;
    auto local = env_.local_address_toward(gw);
    if (!local) return std::nullopt;
    PcpNonce nonce{};
    // Without a nonce there is no PMP attempt, because the same nonce must go out again on renewal
    // and removal.
    if (!env_.random_bytes(nonce).ok()) return std::nullopt;

    const auto now = env_.now();
    auto variant = PmpVariant::Pcp;
    auto r = env_.request_mapping(
        pmp_request(gw, *local, variant, nonce, c_.internal_port, c_.requested_lifetime, now + (window_end - now) / 2));
    if (!r.ok() && (r.error().kind == PmpErrorKind::NoAnswer || r.error().kind == PmpErrorKind::UnsupportedVersion)) {
      variant = PmpVariant::NatPmp;
      r = env_.request_mapping(
          pmp_request(gw, *local, variant, nonce, c_.internal_port, c_.requested_lifetime, window_end));
    }
    if (!r.ok()) return std::nullopt;
    Held h;
    h.mapping = {*local,
                 c_.internal_port,
                 r->public_ip,
                 r->external_port,
                 variant == PmpVariant::Pcp ? MapKind::Pcp : MapKind::NatPmp,
                 c_.proto};
    h.variant = variant;
    h.nonce = nonce;
    h.lifetime = r->lifetime;
    return h;
  }

  // None when mapped; else the failure text.
  std::optional<std::string> try_upnp(const UpnpGateway& gw) {
    // The order is: the same external port as the internal one, then lease 0 if the router takes
    // only permanent leases, then any port through upnp_add_any_port, again with lease 0 on the
    // same refusal. Port 1900 only picks the interface toward the router.
    auto& upnp = env_.upnp();
    std::optional<Ipv4> local;
    if (gw.address) local = env_.local_address_toward(SocketAddress::v4(*gw.address, 1900));
    if (!local) return text_upnp_no_route;
    auto external = upnp.external_ip(gw);
    // The public address is needed for the double NAT check below.
    if (!external.ok()) return text_upnp_refused;

    std::uint32_t lease = c_.requested_lifetime;
    std::optional<std::uint16_t> port;
    int rc = upnp_add_port(upnp, gw, c_.internal_port, c_.internal_port, *local, lease);
    if (rc == 0) port = c_.internal_port;
    if (!port && rc == upnp_only_permanent_leases) {
      lease = 0;
      if (upnp_add_port(upnp, gw, c_.internal_port, c_.internal_port, *local, 0) == 0) port = c_.internal_port;
    }
    if (!port) {
      auto draw = [this] { return draw_port(); };
      auto any = upnp_add_any_port(upnp, gw, c_.internal_port, *local, lease, draw);
      if (!any.ok() && any.error() == upnp_only_permanent_leases && lease != 0) {
        lease = 0;
        any = upnp_add_any_port(upnp, gw, c_.internal_port, *local, 0, draw);
      }
      if (any.ok()) port = *any;
    }
    if (!port) return text_upnp_refused;
    // A private WAN address means double NAT; the new mapping is deleted.
    if (is_private_ipv4(*external)) {
      (void)upnp.delete_port(gw, *port);
      return text_double_nat;
    }
    Held h;
    h.mapping = {*local, c_.internal_port, *external, *port, MapKind::Upnp, c_.proto};
    // 0 when only permanent leases were accepted; renewal_delay then uses the requested lifetime.
    h.lifetime = lease;
    h.upnp = gw;
    succeed(std::move(h));
    return std::nullopt;
  }

  // Resets the backoff and the last failure, so a later identical failure is reported again.
  void succeed(Held h) {
    const auto& m = h.mapping;
    publish(m, format("{} maps {} → {}", map_kind_name(m.kind), ipv4_port_text(m.public_ip, m.external_port),
                      ipv4_port_text(m.local_ip, m.local_port)));
    renew_at_ = env_.now() + renewal_delay(h.lifetime, c_.requested_lifetime, c_.timers.renewal_floor);
    delay_ = c_.timers.first_retry;
    last_failure_.reset();
    held_ = std::move(h);
  }

  // Repeated identical failures are reported once. The retry counts from the attempt's start: with
  // a 2 s delay and a 3 s attempt, the next attempt begins at once.
  void fail(const std::string& text, MonotonicTime start) {
    if (last_failure_ != text) {
      publish(std::nullopt, text);
      last_failure_ = text;
    }
    retry_at_ = start + delay_;
    delay_ = next_retry_delay(delay_, c_.timers.retry_doubling_limit);
  }

  // Re-attempts at once instead of waiting for the retry time.
  void renewal_failed() {
    drop_held();
    publish(std::nullopt, text_renewal_failed);
    delay_ = c_.timers.first_retry;
    attempt();
  }

  // UPnP renewal re-adds the same port with the lease held, and PMP renewal sends the held nonce
  // with the current external port as the suggestion. A failed renewal, or a PMP reply with a
  // private address, drops the mapping and maps again; a moved port or address is published.
  void renew() {
    Held& h = *held_;
    if (h.upnp) {
      if (env_.upnp().add_port(*h.upnp, h.mapping.external_port, c_.internal_port, h.mapping.local_ip, h.lifetime) != 0)
        return renewal_failed();
      renew_at_ = env_.now() + renewal_delay(h.lifetime, c_.requested_lifetime, c_.timers.renewal_floor);
      return;
    }
    if (!pmp_gateway_of_attempt_) return renewal_failed();
    auto r = env_.request_mapping(pmp_request(*pmp_gateway_of_attempt_, h.mapping.local_ip, h.variant, h.nonce,
                                              h.mapping.external_port, c_.requested_lifetime,
                                              env_.now() + c_.timers.renewal_deadline));
    if (!r.ok() || is_private_ipv4(r->public_ip)) return renewal_failed();
    h.lifetime = r->lifetime;
    renew_at_ = env_.now() + renewal_delay(h.lifetime, c_.requested_lifetime, c_.timers.renewal_floor);
    PortMapping moved = h.mapping;
    moved.public_ip = r->public_ip;
    moved.external_port = r->external_port;
    if (moved != h.mapping) {
      h.mapping = moved;
      publish(moved, format("{} moved the mapping to {}", map_kind_name(moved.kind),
                            ipv4_port_text(moved.public_ip, moved.external_port)));
    }
  }

  PortMapConfig c_;
  PortMapEnv& env_;
  std::optional<Held> held_;
  Network attempt_net_;
  // Set by each try_pmp; PMP renewal and removal go to this gateway.
  std::optional<SocketAddress> pmp_gateway_of_attempt_;
  MonotonicTime retry_at_{};
  MonotonicTime renew_at_{};
  milliseconds delay_;
  std::optional<std::string> last_failure_;
};

class SystemEnv final : public PortMapEnv {
 public:
  explicit SystemEnv(SystemPortMapEnvOptions o) : opts_(std::move(o)), upnp_(miniupnpc_client(opts_.upnp)) {}
  MonotonicTime now() override { return system_clock().monotonic(); }
  // Returns at until, or as soon as stop is set.
  void sleep_until(PortMapShared& shared, MonotonicTime until) override {
    std::unique_lock lock(shared.mu);
    shared.cv.wait_until(lock, until, [&] { return shared.stop; });
  }
  std::optional<Ipv4> default_gateway() override { return yonder_transport::default_gateway(opts_.route_file); }
  std::optional<Ipv4> local_address_toward(const SocketAddress& t) override {
    return yonder_transport::local_address_toward(t);
  }
  Status random_bytes(std::span<std::uint8_t> out) override { return yonder::random_bytes(out); }
  PmpResult request_mapping(const PmpRequest& req) override { return pmp_request_mapping(req); }
  UpnpClient& upnp() override { return *upnp_; }

 private:
  SystemPortMapEnvOptions opts_;
  std::unique_ptr<UpnpClient> upnp_;
};

}  // namespace

std::shared_ptr<PortMapEnv> system_portmap_env(SystemPortMapEnvOptions options) {
  return std::make_shared<SystemEnv>(std::move(options));
}

// Fills a missing env and shared with defaults, then runs on the calling thread until a stop.
void portmap_worker(PortMapConfig config) {
  if (!config.env) config.env = system_portmap_env();
  if (!config.shared) config.shared = std::make_shared<PortMapShared>();
  Worker(std::move(config)).run();
}

}  // namespace vorn::yonder_transport
