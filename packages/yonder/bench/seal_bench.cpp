// Sealed-frame throughput: 16 KiB OUTPUT frames sealed by a joined host
// session and opened by its client, in MB/s of pane output.
#include <benchmark/benchmark.h>

#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder/session/session.hpp"

namespace vorn::yonder {
namespace {

// Gives 32 consecutive byte values starting at v, wrapping past 255. Each seed thus yields a
// distinct, repeatable key.
Key32 fill(std::uint8_t v) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(v + i);
  return k;
}

struct Pair {
  E2eSession host;
  E2eSession client;
};

// Both sides share pair key fill(5) and know each other's public keys. The loop shuttles frames
// until neither side has anything queued, which carries the handshake and the client's auto-join
// through.
Pair joined_pair() {
  DeviceIdentity h = *DeviceIdentity::from_keys(fill(1), fill(2));
  DeviceIdentity c = *DeviceIdentity::from_keys(fill(3), fill(4));
  E2eOptions ho;
  ho.role = E2eRole::Host;
  E2eOptions co;
  co.role = E2eRole::Client;
  co.auto_join = true;
  Pair p{*e2e_session_new(ho, h, c.sign_pk, c.kx_pk, fill(5)), *e2e_session_new(co, c, h.sign_pk, h.kx_pk, fill(5))};
  while (!p.host.outbound.empty() || !p.client.outbound.empty()) {
    for (Bytes& f : p.client.take_outbound()) (void)e2e_receive_frame(p.host, f);
    for (Bytes& f : p.host.take_outbound()) (void)e2e_receive_frame(p.client, f);
  }
  (void)e2e_send_attach_ok(p.host, "p1", 80, 24, "", std::nullopt);
  // Delivering ATTACH_OK gives the client pane "p1", which both benchmarks send output to. The
  // setup events are discarded.
  for (Bytes& f : p.host.take_outbound()) (void)e2e_receive_frame(p.client, f);
  p.client.take_events();
  return p;
}

void BM_SealOpenOutput16K(benchmark::State& state) {
  Pair p = joined_pair();
  const std::string chunk(16384, 'x');
  for (auto _ : state) {
    if (!e2e_send_output(p.host, "p1", chunk).ok()) state.SkipWithError("send failed");
    // Marks every sent byte as acknowledged, as a client ACK would, so the unacked count never
    // builds up over iterations.
    p.host.flows[0].acked = p.host.flows[0].sent;  // an ACK for every frame
    // Each send queues one frame. It is taken off the host and opened by the client.
    Bytes frame = std::move(p.host.outbound.front());
    p.host.outbound.pop_front();
    if (!e2e_receive_frame(p.client, frame).ok()) state.SkipWithError("open failed");
    // Cleared so that events do not pile up across iterations.
    p.client.events.clear();
  }
  // Counts only pane output, not frame headers or tags.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_SealOpenOutput16K);

void BM_SealOnlyOutput16K(benchmark::State& state) {
  Pair p = joined_pair();
  const std::string chunk(16384, 'x');
  for (auto _ : state) {
    (void)e2e_send_message(p.host, session_proto::Output{0, chunk});
    // Dropping the frame unopened means only sealing is measured.
    p.host.outbound.clear();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16384);
}
BENCHMARK(BM_SealOnlyOutput16K);

}  // namespace
}  // namespace vorn::yonder
BENCHMARK_MAIN();
