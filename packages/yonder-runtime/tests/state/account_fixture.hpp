// A store with a trusted account and helpers to add the account's other
// devices (rows, pair secrets, roles, controllers), for the runtime tests.
#pragma once

#include <string>
#include <vector>

#include "state_fixture.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/yonder/crypto/identity.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"
#include "vorn/yonder_runtime/state/records.hpp"

namespace vorn::yonder_runtime::testing {

// A device of the account as add_device records it: its generated identity, its id, the pair id
// acct: plus that id, and the pair secret derived with the host's keys.
struct AccountDevice {
  yonder::DeviceIdentity identity;
  std::string id;
  std::string pair_id;
  Key32 secret{};
};

// Starts signed in to a trusted account with role host; roles and controllers accumulate across
// add_device calls.
struct AccountFixture : StoreFixture {
  yonder::DeviceIdentity host = *yonder::DeviceIdentity::generate();
  std::string host_id = host.device_id();
  PeerRoles roles;
  std::vector<std::string> controllers;
  StateStore* db = nullptr;  // where the helpers write; none: the fixture's store

  // Helpers write to db when it is set and to the fixture's own store otherwise.
  StateStore& target() { return db ? *db : *store; }

  void SetUp() override {
    StoreFixture::SetUp();
    set_account("trusted", "host");
  }

  void set_account(std::string trust, std::string role) {
    Account a;
    a.email = "me@example.test";
    a.trust = std::move(trust);
    a.role = std::move(role);
    ASSERT_TRUE(state_put_kv(target(), kKeyAccount, account_to_json(a)).ok());
  }

  // Records a new account device: a row named dev- plus the first four characters of its id, of
  // kind Account, with the secret derived from the host's exchange secret and signing key and the
  // device's public keys. A role is recorded only when given; the device joins the controllers
  // only when controller is true.
  AccountDevice add_device(std::string platform, std::optional<std::string> role, bool controller,
                           std::int64_t created_at = 1) {
    AccountDevice d{*yonder::DeviceIdentity::generate()};
    d.id = d.identity.device_id();
    d.pair_id = "acct:" + d.id;
    auto keys = decode_peer_keys(
        d.id, std::nullopt, base64url_encode(std::string(reinterpret_cast<const char*>(d.identity.kx_pk.data()), 32)));
    PairView view = peer_pair_view(d.pair_id, d.id, "dev-" + d.id.substr(0, 4), platform, *keys);
    view.kind = PairKind::Account;
    view.created_at = created_at;
    d.secret = *derive_pair_secret(host.kx_secret, host.sign_pk, d.identity.kx_pk, d.identity.sign_pk);
    EXPECT_TRUE(state_write_pair_with_secret(target(), view, d.secret));
    // Both lists are rewritten whole on each call, so the store holds every device added so far,
    // not just this one.
    if (role) roles[d.id] = *role;
    state_put_peer_roles(target(), roles);
    if (controller) controllers.push_back(d.id);
    state_put_controllers(target(), controllers);
    return d;
  }
};

}  // namespace vorn::yonder_runtime::testing
