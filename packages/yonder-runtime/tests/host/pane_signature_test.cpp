// Which pane fields change the signature that gates PANE_LIST fan-out.
#include "vorn/yonder_runtime/host/pane_signature.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace vorn::yonder_runtime {
namespace {

// Leaves cwd and the optional fields at their defaults, so each case below changes one field away
// from its default.
session_proto::PaneInfo pane(std::string id) {
  session_proto::PaneInfo p;
  p.pane_id = std::move(id);
  p.tab_index = 1;
  p.title = "shell";
  p.cols = 80;
  p.rows = 24;
  return p;
}

TEST(PaneSignature, FieldsDevicesSeeChangeItOthersDoNot) {
  // base signs the list in a, b order; every case alters only b and compares against it.
  const std::string base = pane_list_signature({pane("a"), pane("b")});
  struct Case {
    const char* what;
    std::function<void(session_proto::PaneInfo&)> change;
    bool changes;
  } cases[] = {
      {"cols", [](auto& p) { p.cols = 81; }, true},
      {"title", [](auto& p) { p.title = "vim"; }, true},
      {"cwd", [](auto& p) { p.cwd = "/tmp"; }, true},
      {"shareable", [](auto& p) { p.shareable = true; }, true},
      {"agent",
       [](auto& p) {
         p.agent = session_proto::AgentInfo{"claude", session_proto::AgentState::Processing, {}};
       },
       true},
      {"activity", [](auto& p) { p.activity = session_proto::PaneActivity{.text = "building"}; }, true},
      {"tab_title", [](auto& p) { p.tab_title = "other"; }, false},
      {"icon", [](auto& p) { p.icon = "x"; }, false},
      {"host_icon", [](auto& p) { p.host_icon = "x"; }, false},
  };
  for (const auto& c : cases) {
    auto b = pane("b");
    c.change(b);
    // Fields devices see alter the signature, while tab_title, icon and host_icon do not. That is
    // why the fan-out test's rename sends no list.
    EXPECT_EQ(pane_list_signature({pane("a"), b}) != base, c.changes) << c.what;
  }
  // An empty list signs as the empty string. Order is part of the signature: b, a differs from a,
  // b.
  EXPECT_EQ(pane_list_signature({}), "");
  EXPECT_NE(pane_list_signature({pane("b"), pane("a")}), base);
}

TEST(PaneSignature, AgentSessionIdIsLeftOut) {
  auto a = pane("a"), b = pane("a");
  a.agent = session_proto::AgentInfo{"claude", session_proto::AgentState::Idle, "s1"};
  b.agent = session_proto::AgentInfo{"claude", session_proto::AgentState::Idle, "s2"};
  // The two agents differ only in session id, so equal signatures show that it is left out.
  EXPECT_EQ(pane_list_signature({a}), pane_list_signature({b}));
}

}  // namespace
}  // namespace vorn::yonder_runtime
