// Bringing the state in line with the relay's account reply (GET /me) and
// the account's roster (GET /account/devices): the stored Account and its
// transitions (sign-in, sign-out, trust gained or lost, a switch), the pair
// rows the relay no longer lists, and one account row with its pair secret per
// device that may reach this host. The runtime around it is reached through
// AccountRuntime, which the runtime implements and tests fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/base/json.hpp"
#include "vorn/yonder/crypto/identity.hpp"
#include "vorn/yonder_runtime/state/db.hpp"

namespace vorn::yonder_runtime {

// Stored when an account reply names no tier.
inline constexpr std::string_view kDefaultTier = "free";

// What was announced last: the account, its loss, or its loss with a wipe.
enum class TrustAnnounced { Nothing, Account, Loss, LossWithWipe };

// A request waiting for a device's account row, with the device as the
// request recorded it.
struct PendingAccountLink {
  std::uint64_t request = 0;
  std::string name;
  std::string platform;
};

// The stored Account as worker threads see it.
class SharedAccount {
 public:
  std::optional<Account> get() const {
    std::lock_guard lock(mu_);
    return account_;
  }
  void set(std::optional<Account> account) {
    std::lock_guard lock(mu_);
    account_ = std::move(account);
  }

 private:
  mutable std::mutex mu_;
  std::optional<Account> account_;
};

// The parts of the runtime's state that account and roster replies read and
// change. The runtime holds it; the flags are acted on at the end of its step.
struct AccountState {
  std::int64_t now = 0;  // Unix seconds of the latest tick
  bool host = true;      // the expected role is "host", else "device"
  std::map<std::string, PendingAccountLink, std::less<>> pending_account_links;  // by device id
  std::set<std::string, std::less<>> completed_links;
  bool local_sign_out = false;
  TrustAnnounced trust_announced = TrustAnnounced::Nothing;
  SharedAccount* shared_account = nullptr;
  bool status_changed = false;
  bool services_recheck = false;
};

// The runtime, the relay client and the event sink, as seen from here.
class AccountRuntime {
 public:
  virtual ~AccountRuntime() = default;
  // Level 0 and 1 reach the audit log, 2 does not.
  virtual void log(std::string text, int level) = 0;
  virtual void post_account_changed() = 0;
  virtual void post_show_intro(std::string_view step) = 0;
  virtual void post_device_joined(const std::string& device_id, const std::string& name,
                                  const std::string& platform) = 0;
  virtual void post_account_trust(bool signed_in, bool trusted_device) = 0;
  virtual void post_pair_confirmed(std::uint64_t request, JsonValue result) = 0;
  // The pair ids of the pairing requests still in progress.
  virtual std::vector<std::string> pairing_pair_ids() = 0;
  virtual void relay_forget_token() = 0;
  virtual void close_pair_connections(std::string_view pair_id, std::string_view reason) = 0;
  virtual void clear_account_scoped_state(std::string_view reason) = 0;
  virtual void on_account_lost(bool wipe, std::string_view reason) = 0;
  virtual void refresh_trust() = 0;
  virtual void start_port_mapping() = 0;
  virtual void link_account_devices() = 0;
};

struct AccountEnv {
  StateStore& store;
  const yonder::DeviceIdentity& identity;
  AccountState& state;
  AccountRuntime& runtime;
};

// The Account a reply names, or none (no object under "account", or no text
// "email" in it). A role other than the expected one becomes "unknown".
std::optional<Account> account_from_reply(const JsonValue& reply, bool host);

void apply_account_reply(AccountEnv& env, const JsonValue& reply);
// True when the stored account changed.
bool state_put_account(AccountEnv& env, const std::optional<Account>& account);
void apply_roster(AccountEnv& env, const std::vector<RosterDevice>& roster);

// Trust "trusted", no revoked value set, role "host" or "device".
bool roster_device_is_trusted(const RosterDevice& device);
// True, a number other than the integer 0, or a non-empty text.
bool revoked_is_set(const JsonValue& revoked);

// The reply names an account: an object whose "account" is present and not null.
bool account_reply_done(const JsonValue& reply);

// The body of the yonder-link-poll thread: every 3 seconds for 900 seconds,
// fetch the account and hand the outcome to the runtime, until a reply names
// an account or the runtime's channel is closed. Reply is the relay client's
// result type: a JSON reply or a relay error.
template <class Reply>
struct LinkPollHooks {
  std::function<Reply()> get_me;
  std::function<bool(Reply)> send;  // false: the runtime has stopped
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<const JsonValue*(const Reply&)> reply_json;  // none for an error
};

template <class Reply>
void poll_account_link(const Clock& clock, const LinkPollHooks<Reply>& hooks) {
  const MonotonicTime deadline = clock.monotonic() + std::chrono::seconds(900);
  while (clock.monotonic() < deadline) {
    hooks.sleep(std::chrono::seconds(3));
    Reply reply = hooks.get_me();
    const JsonValue* json = hooks.reply_json(reply);
    bool done = json && account_reply_done(*json);
    if (!hooks.send(std::move(reply))) return;
    if (done) return;
  }
}

}  // namespace vorn::yonder_runtime
