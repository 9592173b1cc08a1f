// The status record: exact key order and values, shares joined to the pane
// list, and UTC times on both sides of 1970.
#include "vorn/yonder_runtime/state/status.hpp"

#include <gtest/gtest.h>

namespace vorn::yonder_runtime {
namespace {

// Builds a pane with a fixed tab title that never shows up in the status record. The agent is set
// only when a name is given; its other two fields stay empty, and a pane without one renders
// "agent":null, as p1 does in FullRecord.
session_proto::PaneInfo pane(std::string id, std::uint32_t tab, std::string title,
                             std::optional<std::string> agent = {}) {
  session_proto::PaneInfo p;
  p.pane_id = std::move(id);
  p.tab_index = tab;
  p.title = std::move(title);
  p.tab_title = "tab title";
  if (agent) p.agent = session_proto::AgentInfo{*agent, {}, {}};
  return p;
}

// The options fill enabled, takeover, sessionTimeout, device name and the host flag. Here the host
// flag is true and renders hostKind "daemon"; FullRecord sets it false and gets "gui".
StatusInputs base_inputs() {
  StatusInputs in;
  in.options = StatusOptions{true, "always", 30, "my host", true};
  in.device_id = "DEV";
  in.relay_url = "https://relay.test";
  return in;
}

// With no account the key is still present as null. Empty lists and port 0 are written out, and
// keys come out sorted at every level.
TEST(Status, WithoutAccountEveryKeyIsPresent) {
  EXPECT_EQ(status_build(base_inputs()).dump(),
            R"({"account":null,"device":{"hostKind":"daemon","id":"DEV","name":"my host"},)"
            R"("direct":{"addrs":[],"port":0},"enabled":true,"introShown":false,)"
            R"("relay":{"connected":false,"url":"https://relay.test"},"sessionTimeout":30,"shares":[],)"
            R"("takeover":"always"})");
}

TEST(Status, FullRecord) {
  StatusInputs in = base_inputs();
  in.account = Account{"host", "a@b.c", "pro", "trusted", "id-1"};
  in.options.host = false;
  in.options.enabled = false;
  in.options.takeover = "off";
  in.intro_shown = true;
  in.relay_connected = true;
  in.direct_port = 7443;
  in.direct_addrs = {"192.0.2.1", "2001:db8::1"};
  // The panes are listed p2 then p1, while the output lists p1 first. The share "gone" has no
  // matching pane and is dropped. Each remaining share takes its tabIndex, title and agent from
  // its pane.
  in.panes = {pane("p2", 1, "vim", "claude"), pane("p1", 0, "shell")};
  in.shared_panes = {
      SharedPane{"gone", {JoinedDevice{"x", "x", "x", "x", 0, Transport::Relay}}},
      SharedPane{"p1",
                 {JoinedDevice{"pair-1", "dev-1", "Phone", "ios", 0, Transport::Direct},
                  JoinedDevice{"pair-2", "dev-2", "Web", "web", 86399, Transport::Relay}}},
      SharedPane{"p2", {JoinedDevice{"pair-3", "dev-3", "Tab", "android", -1, Transport::Relay}}},
  };
  // Account "id-1" does not appear in the output, and the join seconds 0, 86399 and -1 become RFC
  // 3339 strings.
  EXPECT_EQ(status_build(in).dump(),
            R"({"account":{"email":"a@b.c","member":false,"owned":true,"role":"host","tier":"pro","trust":"trusted"},)"
            R"("device":{"hostKind":"gui","id":"DEV","name":"my host"},)"
            R"("direct":{"addrs":["192.0.2.1","2001:db8::1"],"port":7443},"enabled":false,"introShown":true,)"
            R"("relay":{"connected":true,"url":"https://relay.test"},"sessionTimeout":30,"shares":[)"
            R"({"agent":null,"joined":[)"
            R"({"deviceId":"dev-1","name":"Phone","pairId":"pair-1","platform":"ios",)"
            R"("since":"1970-01-01T00:00:00Z","transport":"direct"},)"
            R"({"deviceId":"dev-2","name":"Web","pairId":"pair-2","platform":"web",)"
            R"("since":"1970-01-01T23:59:59Z","transport":"relay"}],"paneId":"p1","tabIndex":0,"title":"shell"},)"
            R"({"agent":"claude","joined":[{"deviceId":"dev-3","name":"Tab","pairId":"pair-3","platform":"android",)"
            R"("since":"1969-12-31T23:59:59Z","transport":"relay"}],"paneId":"p2","tabIndex":1,"title":"vim"}],)"
            R"("takeover":"off"})");
}

// owned needs trust exactly "trusted" with role "host" or "device". member needs role "device" as
// well. Both matches are case-sensitive, so "Device" and "Trusted" give false.
TEST(Status, OwnedAndMember) {
  struct Case {
    const char* role;
    const char* trust;
    bool owned, member;
  };
  const Case cases[] = {
      {"host", "trusted", true, false},    {"device", "trusted", true, true},   {"unknown", "trusted", false, false},
      {"device", "pending", false, false}, {"Device", "trusted", false, false}, {"host", "Trusted", false, false},
  };
  for (const auto& c : cases) {
    StatusInputs in = base_inputs();
    in.account = Account{c.role, "e", "t", c.trust, std::nullopt};
    JsonValue s = status_build(in);
    const JsonValue* account = s.get("account");
    EXPECT_EQ(account->get("owned")->as_bool(), c.owned) << c.role << " " << c.trust;
    EXPECT_EQ(account->get("member")->as_bool(), c.member) << c.role << " " << c.trust;
    // The account id is never written, whether it is given or nullopt.
    EXPECT_FALSE(account->get("id"));
  }
}

// Negative seconds count back from 1970: -86400 is the start of 1969-12-31. Years are zero-padded
// to four digits from year 1 up to 9999, and 951782400 lands on the 2000 leap day.
TEST(Status, UtcTimes) {
  struct Case {
    std::int64_t secs;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-86400, "1969-12-31T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1700000000, "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339_utc(c.secs), c.text) << c.secs;
}

}  // namespace
}  // namespace vorn::yonder_runtime
