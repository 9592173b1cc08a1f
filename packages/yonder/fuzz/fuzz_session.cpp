// Fuzzes the session engine: a host or a client session, brought by a real
// peer to the state the input asks for (handshake, established, joined, with
// a pane attached, closed), then fed arbitrary frames: raw, plaintext-marked,
// and inner messages sealed under the real peer's key so they reach the
// dispatch. Nothing may crash, and the bookkeeping must stay consistent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder/session/session.hpp"

using namespace vorn;
using namespace vorn::yonder;

namespace {

Key32 fill(std::uint8_t v) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(v + i);
  return k;
}

// Emits seed, seed+1, and so on, wrapping at 256. The lambda is mutable, so the count carries over
// between calls and no two draws repeat until it wraps.
RandomSource counter_random(std::uint8_t seed) {
  return [seed](std::span<std::uint8_t> out) mutable -> Status {
    for (auto& b : out) b = seed++;
    return {};
  };
}

// Traps when the bookkeeping breaks any of these rules: one flow per attached pane, every detached
// index naming an attached slot, joined implying an authenticated peer, and any state other than
// Handshake or Closed having an accepted HELLO.
void check(const E2eSession& s) {
  if (s.flows.size() != s.attached.size()) __builtin_trap();
  for (std::uint32_t n : s.detached)
    if (n >= s.attached.size()) __builtin_trap();
  if (s.joined() && !s.peer_authenticated) __builtin_trap();
  if (s.state != E2eSessionState::Handshake && !s.hello_accepted && s.state != E2eSessionState::Closed)
    __builtin_trap();
}

// byte() returns 0 once the input is used up, and take() clamps to what remains. A short input
// therefore never reads past its end.
struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  ByteView take(std::size_t want) {
    want = std::min(want, n);
    ByteView v(p, want);
    p += want;
    n -= want;
    return v;
  }
};

// Delivers every queued frame, ignores delivery errors, and drops the receiver's events.
void exchange(E2eSession& from, E2eSession& to) {
  for (Bytes& f : from.take_outbound()) (void)e2e_receive_frame(to, f);
  to.take_events();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const DeviceIdentity host_id = *DeviceIdentity::from_keys(fill(1), fill(2));
  static const DeviceIdentity client_id = *DeviceIdentity::from_keys(fill(3), fill(4));
  const Key32 pair = fill(5);
  Reader in{data, size};
  // The flag bits, from bit 0: Type permission, resume, shared sizing, peek/open/reopen panes,
  // tunnels, relay connection, PIN "1234" required, and target is the host.
  const std::uint8_t flags = in.byte();
  const std::uint8_t stage = in.byte() % 5;

  E2eOptions host;
  host.role = E2eRole::Host;
  host.permission = flags & 1 ? session_proto::Permission::Type : session_proto::Permission::View;
  host.resume = flags & 2;
  host.sizing = flags & 4 ? session_proto::Sizing::Shared : session_proto::Sizing::Host;
  host.peek = host.open_panes = host.reopen_panes = flags & 8;
  host.tunnels = flags & 16;
  host.relay_connection = flags & 32;
  host.host_calls = {"exec", "agent.outline"};
  host.unacked_limit = 4096;
  if (flags & 64) {
    host.pin = "1234";
    host.pin_required = true;
  }
  E2eOptions client;
  client.role = E2eRole::Client;
  client.auto_join = true;
  // Matches the host's PIN, so bit 6 does not by itself stop the join.
  client.join_pin = "1234";

  auto h = e2e_session_new(host, host_id, client_id.sign_pk, client_id.kx_pk, pair, counter_random(7));
  auto c = e2e_session_new(client, client_id, host_id.sign_pk, host_id.kx_pk, pair, counter_random(99));
  if (!h.ok() || !c.ok()) __builtin_trap();
  const bool target_is_host = flags & 128;
  E2eSession& target = target_is_host ? *h : *c;
  E2eSession& peer = target_is_host ? *c : *h;

  // Stages are cumulative: 1 swaps HELLOs, 2 runs one more round, 3 attaches "p1" if the host
  // joined, and 4 has the peer send BYE to the target.
  if (stage >= 1) exchange(*c, *h);  // the client's HELLO
  if (stage >= 1) exchange(*h, *c);  // the host's HELLO (and the client's JOIN)
  if (stage >= 2) {
    exchange(*c, *h);
    exchange(*h, *c);
  }
  if (stage >= 3 && h->joined()) {
    (void)e2e_send_attach_ok(*h, "p1", 80, 24, "snap", std::nullopt);
    exchange(*h, *c);
  }
  if (stage >= 4) {
    (void)e2e_send_message(peer, session_proto::Bye{"fuzz"});
    exchange(peer, target);
  }
  // Clears what setup left behind, so the loop sees only fuzzed effects.
  target.take_outbound();
  target.take_events();

  std::vector<Bytes> seen;
  while (in.n > 0) {
    const std::uint8_t op = in.byte();
    // Each op is an op byte and then a big-endian 16-bit length, for example 0x01 0x00 gives 256.
    // The body is clamped to the bytes that remain.
    const std::size_t len = static_cast<std::size_t>(in.byte()) << 8 | in.byte();
    ByteView body = in.take(len);
    Bytes frame;
    switch (op % 5) {
      case 0:  // raw frame
        frame.assign(body.begin(), body.end());
        break;
      case 1:  // plaintext-marked inner message
        append_frame_header(frame, 0);
        frame.push_back(kPlaintextMarker);
        frame.insert(frame.end(), body.begin(), body.end());
        break;
      case 2: {  // an inner message sealed by the real peer
        // Skipped while the peer has no send key. Advancing the peer's counter gives each sealed
        // frame a fresh nonce, as a real send would.
        if (!peer.send.key) continue;
        auto sealed = aead_seal(*peer.send.key, frame_nonce(peer.send.counter++), kFrameAad, body);
        if (!sealed.ok()) __builtin_trap();
        append_frame_header(frame, 0);
        frame.insert(frame.end(), sealed->begin(), sealed->end());
        break;
      }
      case 3:  // a frame seen before, again
        if (seen.empty()) continue;
        // The length picks which earlier frame to replay, modulo how many have been seen.
        frame = seen[len % seen.size()];
        break;
      // op % 5 == 4 drives the target's own send helpers; the tunnel id is len & 7, so it stays
      // within 0 to 7.
      default: {  // the owner's side: stream helpers on the target
        std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        (void)e2e_send_output(target, "p1", text);
        (void)e2e_send_input_seq(target, "p1", text);
        (void)e2e_send_tunnel_data(target, len & 7, text);
        (void)e2e_send_resync(target, "p1", text, 1, 1, std::nullopt);
        target.take_outbound();
        check(target);
        continue;
      }
    }
    auto r = e2e_receive_frame(target, frame);
    if (!r.ok()) (void)r.error().text();
    // Rejected frames are kept too, so replays can resend bad input.
    seen.push_back(std::move(frame));
    // The target's replies reach the peer, so the peer's state moves along with the target's.
    for (Bytes& f : target.take_outbound()) (void)e2e_receive_frame(peer, f);
    target.take_events();
    peer.take_events();
    peer.take_outbound();
    check(target);
  }
  return 0;
}
