// Frames and keys against vectors computed by python3-cryptography
// (tools/gen_session_vectors.py): both HELLOs byte for byte, the key block, the
// nonces and associated data, sealed frames in both directions, the PIN proof
// and the sealed JOIN that carries it.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "session/fixture.hpp"
#include "vorn/base/hex.hpp"
#include "vorn/yonder/session/frame.hpp"

namespace vorn::yonder {
namespace {

using testing::bytes32;
using testing::scripted_random;

// Loads session_vectors.txt once per suite into a shared map. The helpers build both engines from
// the vector's keys, with scripted randomness, so every frame they emit is reproducible byte for
// byte.
class Vectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream in(YONDER_TEST_DATA "/session_vectors.txt");
    ASSERT_TRUE(in) << "missing " YONDER_TEST_DATA "/session_vectors.txt";
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      auto space = line.find(' ');
      values()[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  // A function-local static map lives for the whole run and is shared by every test in the suite.
  static std::map<std::string, std::string>& values() {
    static std::map<std::string, std::string> v;
    return v;
  }
  static std::string text(const std::string& name) {
    // values()[name] would silently insert an empty string for an unknown name, so absence is
    // reported first.
    EXPECT_TRUE(values().contains(name)) << name;
    return values()[name];
  }
  static Bytes hex(const std::string& name) { return *from_hex(text(name)); }
  static Key32 key(const std::string& name) {
    Bytes b = hex(name);
    Key32 k{};
    EXPECT_EQ(b.size(), 32u) << name;
    // Copies at most 32 bytes, so a vector of the wrong length fails the check above rather than
    // overrunning k.
    std::copy(b.begin(), b.begin() + std::min<std::size_t>(32, b.size()), k.begin());
    return k;
  }

  DeviceIdentity client_identity() {
    return *DeviceIdentity::from_keys(key("client_sign_seed"), key("client_kx_secret"));
  }
  DeviceIdentity host_identity() { return *DeviceIdentity::from_keys(key("host_sign_seed"), key("host_kx_secret")); }

  E2eSession client(bool auto_join = false) {
    E2eOptions o;
    o.role = E2eRole::Client;
    o.frame_id = 7;
    o.auto_join = auto_join;
    o.join_pin = text("pin");
    DeviceIdentity host = host_identity();
    auto s = e2e_session_new(o, client_identity(), host.sign_pk, host.kx_pk, key("pair_key"),
                             scripted_random({hex("client_eph_secret"), hex("client_nonce")}));
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
  E2eSession host() {
    E2eOptions o;
    o.role = E2eRole::Host;
    o.frame_id = 7;
    DeviceIdentity client = client_identity();
    auto s = e2e_session_new(o, host_identity(), client.sign_pk, client.kx_pk, key("pair_key"),
                             scripted_random({hex("host_eph_secret"), hex("host_nonce")}));
    EXPECT_TRUE(s.ok());
    return std::move(s).value();
  }
};

TEST_F(Vectors, IdentitiesAndLabels) {
  DeviceIdentity c = client_identity(), h = host_identity();
  EXPECT_EQ(to_hex(c.sign_pk), text("client_sign_pk"));
  EXPECT_EQ(to_hex(c.kx_pk), text("client_kx_pk"));
  EXPECT_EQ(to_hex(h.sign_pk), text("host_sign_pk"));
  EXPECT_EQ(to_hex(h.kx_pk), text("host_kx_pk"));
  EXPECT_EQ(to_hex(hello_signed_message(key("client_eph_pk"), key("client_nonce"))), text("client_hello_signed"));
}

TEST_F(Vectors, HelloFramesOfBothSides) {
  E2eSession c = client();
  ASSERT_EQ(c.outbound.size(), 1u);
  EXPECT_EQ(to_hex(c.eph_pk), text("client_eph_pk"));
  EXPECT_EQ(to_hex(c.outbound.front()), text("client_hello_frame"));

  E2eSession h = host();
  EXPECT_TRUE(h.outbound.empty());  // the host answers, it never speaks first
  // The host's HELLO appears only after it has received the client's.
  ASSERT_TRUE(e2e_receive_frame(h, hex("client_hello_frame")).ok());
  ASSERT_EQ(h.outbound.size(), 1u);
  EXPECT_EQ(to_hex(h.outbound.front()), text("host_hello_frame"));
}

TEST_F(Vectors, KeyBlockNoncesAndAad) {
  auto shared = x25519_shared(key("client_eph_secret"), key("host_eph_pk"));
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(to_hex(*shared), text("shared_secret"));
  // The block is derived from the shared secret, the pair key and both nonces, client nonce first.
  // It is then split into one key per direction.
  auto block = derive_session_keys(*shared, key("pair_key"), key("client_nonce"), key("host_nonce"));
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(to_hex(*block), text("key_block"));
  EXPECT_EQ(to_hex(client_to_host_key(*block)), text("client_to_host_key"));
  EXPECT_EQ(to_hex(host_to_client_key(*block)), text("host_to_client_key"));
  EXPECT_EQ(to_hex(frame_nonce(0)), text("nonce_0"));
  EXPECT_EQ(to_hex(frame_nonce(1)), text("nonce_1"));
  // The all-ones counter checks that the full 64 bits of the counter reach the nonce.
  EXPECT_EQ(to_hex(frame_nonce(UINT64_MAX)), text("nonce_max"));
  EXPECT_EQ(to_hex(kFrameAad), text("aad"));

  // Both engines install the same block, each sending with its own half.
  E2eSession c = client(), h = host();
  // take_outbound drains each queue, so each HELLO is delivered exactly once. After both are
  // received, each side holds the key block.
  ASSERT_TRUE(e2e_receive_frame(h, c.take_outbound().front()).ok());
  ASSERT_TRUE(e2e_receive_frame(c, h.take_outbound().front()).ok());
  EXPECT_EQ(to_hex(*c.secrets.key_block), text("key_block"));
  EXPECT_EQ(to_hex(*h.secrets.key_block), text("key_block"));
  // What the client sends with, the host must receive with.
  EXPECT_EQ(*c.send.key, *h.recv.key);
  EXPECT_EQ(to_hex(*c.send.key), text("client_to_host_key"));
  EXPECT_EQ(to_hex(*h.send.key), text("host_to_client_key"));
}

TEST_F(Vectors, SealedFramesBothWays) {
  E2eSession c = client(), h = host();
  ASSERT_TRUE(e2e_receive_frame(h, c.take_outbound().front()).ok());
  ASSERT_TRUE(e2e_receive_frame(c, h.take_outbound().front()).ok());

  ASSERT_TRUE(e2e_send_message(c, session_proto::Input{0, "ls\r"}).ok());
  ASSERT_TRUE(e2e_send_message(c, session_proto::Ack{"p1", 5, 1}).ok());
  ASSERT_TRUE(e2e_send_message(h, session_proto::Output{0, "hello"}).ok());
  ASSERT_TRUE(e2e_send_message(h, session_proto::Output{3, ""}).ok());
  // Each side sealed two frames, at counters 0 and 1, which is what the vector names refer to.
  auto up = c.take_outbound(), down = h.take_outbound();
  ASSERT_EQ(up.size(), 2u);
  ASSERT_EQ(down.size(), 2u);
  EXPECT_EQ(to_hex(up[0]), text("c2h_0_input"));
  EXPECT_EQ(to_hex(up[1]), text("c2h_1_ack"));
  EXPECT_EQ(to_hex(down[0]), text("h2c_0_output"));
  EXPECT_EQ(to_hex(down[1]), text("h2c_1_output"));

  // The independent frames open in the engine (the host is not joined, so
  // it refuses them by state after opening, which advances its counter).
  auto r = e2e_receive_frame(h, hex("c2h_0_input"));
  EXPECT_EQ(r.error().code_text(), "not_established");
  // A counter of 1 shows the frame was decrypted and counted even though it was refused
  // afterwards.
  EXPECT_EQ(h.recv.counter, 1u);
}

TEST_F(Vectors, PinProofAndSealedJoin) {
  E2eSession c = client(/*auto_join=*/true), h = host();
  ASSERT_TRUE(e2e_receive_frame(h, c.take_outbound().front()).ok());
  ASSERT_TRUE(e2e_receive_frame(c, h.take_outbound().front()).ok());
  // The proof depends on both the key block and the PIN. With auto_join, the client queues the
  // JOIN as soon as the host's HELLO installs keys, making it the first sealed frame, at counter
  // 0.
  EXPECT_EQ(to_hex(pin_proof(*c.secrets.key_block, text("pin"))), text("pin_proof"));
  ASSERT_EQ(c.outbound.size(), 1u);
  EXPECT_EQ(to_hex(c.outbound.front()), text("c2h_0_join_pin"));
}

}  // namespace
}  // namespace vorn::yonder
