// Sealed notifications from paired devices, through the inbox's dispatch.
#include "vorn/yonder_runtime/shared/inbox_notify.hpp"

#include "../pairing/pairing_fixture.hpp"
#include "vorn/yonder/notification.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::PairingFixture;

// The cases below treat this second as now; payload timestamps are in milliseconds and expiries in
// seconds.
constexpr std::int64_t kNow = 1'700'000'000;

struct InboxNotify : PairingFixture {
  std::string sender;
  Key32 secret{};

  void SetUp() override {
    PairingFixture::SetUp();
    // The sender is an account pair built from identity byte 9; the secret is derived from that
    // identity's key exchange secret and the host's public keys, as the sender would derive it.
    sender = add_guest("p1", 9, PairKind::Account);
    // The sender's side of the pair secret.
    auto peer = testing::identity_from_byte(9);
    secret = *derive_pair_secret(peer.kx_secret, peer.sign_pk, state->identity.kx_pk, state->identity.sign_pk);
  }

  static yonder::NotificationPayload payload() {
    yonder::NotificationPayload n;
    n.title = "Build done";
    n.body = "all green";
    n.pane_id = "pane-1";
    n.host_name = "laptop";
    n.ts = kNow * 1000;
    n.event_id = "ev-1";
    n.kind = "agent";
    n.expires_at = kNow + 900;
    return n;
  }

  // The outer envelope repeats kind and event_id beside the sealed payload, and the cases below
  // compare them with the opened ones.
  JsonValue message(const yonder::NotificationPayload& n) {
    JsonValue m = JsonValue::object();
    m["t"] = "notify";
    m["from"] = sender;
    m["kind"] = "agent";
    m["event_id"] = "ev-1";
    m["payload"] = *yonder::seal_notification(secret, n);
    return m;
  }

  std::vector<ev::Notification> notifications() const {
    std::vector<ev::Notification> out;
    for (const auto& e : events)
      if (auto* n = std::get_if<ev::Notification>(&e)) out.push_back(*n);
    return out;
  }

  void send(const JsonValue& m) {
    // Events are cleared first, so counts and logs cover this one message.
    events.clear();
    control(m.dump());
  }
};

TEST_F(InboxNotify, AnOpenedNotificationReachesTheDaemon) {
  send(message(payload()));
  auto got = notifications();
  ASSERT_EQ(got.size(), 1u) << ::testing::PrintToString(logs());
  EXPECT_EQ(got[0].title, "Build done");
  EXPECT_EQ(got[0].body, "all green");
  EXPECT_EQ(got[0].kind, "agent");
  EXPECT_EQ(got[0].pane_id, "pane-1");
  EXPECT_EQ(got[0].host_name, "laptop");
  // from_device_id is the sender's pair id.
  EXPECT_EQ(got[0].from_device_id, sender);
}

TEST_F(InboxNotify, OuterFieldsDecideBeforeAndAfterOpening) {
  using Inner = yonder::NotificationPayload;
  using Outer = JsonValue::Object;
  auto same = [](auto&) {};
  struct Case {
    const char* name;
    std::function<void(Inner&)> inner;
    std::function<void(Outer&)> outer;
    bool delivered;
  } cases[] = {
      {"alert true", same, [](Outer& m) { m["alert"] = true; }, true},
      {"alert false", same, [](Outer& m) { m["alert"] = false; }, false},
      {"alert of another kind", same, [](Outer& m) { m["alert"] = 0; }, true},
      {"expires this second", same, [](Outer& m) { m["expires_at"] = kNow; }, false},
      {"expires next second", same, [](Outer& m) { m["expires_at"] = kNow + 1; }, true},
      {"expiry above the signed range", same, [](Outer& m) { m["expires_at"] = std::uint64_t{1} << 63; }, true},
      {"expiry as a text", same, [](Outer& m) { m["expires_at"] = "0"; }, true},
      {"outer event id missing", same, [](Outer& m) { m.erase("event_id"); }, false},
      {"outer event id differs", same, [](Outer& m) { m["event_id"] = "ev-2"; }, false},
      {"no inner event id", [](Inner& n) { n.event_id.reset(); }, [](Outer& m) { m["event_id"] = 7; }, true},
      {"outer kind differs", same, [](Outer& m) { m["kind"] = "bell"; }, false},
      {"outer kind missing", same, [](Outer& m) { m.erase("kind"); }, false},
      {"no inner kind", [](Inner& n) { n.kind.reset(); }, [](Outer& m) { m["kind"] = "bell"; }, true},
      {"inner expiry now", [](Inner& n) { n.expires_at = kNow; }, same, false},
      {"no inner expiry", [](Inner& n) { n.expires_at.reset(); }, same, true},
  };
  // The cases give the rules: alert false suppresses but a non-boolean alert is ignored; an outer
  // expiry at or before now suppresses while a later, out-of-range or text one does not; outer
  // event_id and kind must be present and match the inner ones unless the inner one is absent; an
  // inner expiry at now suppresses too.
  for (const auto& c : cases) {
    auto inner = payload();
    c.inner(inner);
    JsonValue m = message(inner);
    c.outer(*m.as_object());
    send(m);
    EXPECT_EQ(notifications().size(), c.delivered ? 1u : 0u) << c.name;
    // Suppressed notifications are dropped without any warning.
    EXPECT_TRUE(logs(LogLevel::Warning).empty()) << c.name;
  }
}

TEST_F(InboxNotify, StrangersAndUnreadablePayloadsAreLogged) {
  JsonValue m = message(payload());
  m["from"] = testing::identity_from_byte(40).device_id();
  // An unpaired sender is warned about with the first eight characters of its id and an ellipsis.
  send(m);
  EXPECT_TRUE(notifications().empty());
  const std::string stranger = *m.get("from")->as_string();
  EXPECT_EQ(logs(LogLevel::Warning),
            std::vector<std::string>{"notify from an unpaired device " + stranger.substr(0, 8) + "…"});

  m = message(payload());
  // A base64 text that is not a sealed payload fails to open, with one warning naming the pair.
  m["payload"] = "bm90IHNlYWxlZA==";
  send(m);
  EXPECT_TRUE(notifications().empty());
  auto warned = logs(LogLevel::Warning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].starts_with("could not open a notification from guest-p1: ")) << warned[0];

  // Sealed for another pair: the sender's row does not open it.
  Key32 other{};
  other.fill(3);
  m = message(payload());
  // Sealed with a different key, the payload does not open under the sender's pair secret.
  m["payload"] = *yonder::seal_notification(other, payload());
  send(m);
  EXPECT_TRUE(notifications().empty());
  EXPECT_TRUE(logged("could not open a notification from guest-p1: ", LogLevel::Warning));
}

}  // namespace
}  // namespace vorn::yonder_runtime
