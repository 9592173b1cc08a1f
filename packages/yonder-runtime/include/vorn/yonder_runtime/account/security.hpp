// The account's security methods as a host serves them: reading and checking
// their parameters, the relay calls each makes on a worker, and the status
// object built from the relay's tolerant replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/yonder_runtime/relay/client.hpp"

namespace vorn::yonder_runtime {

JsonValue validation_error(std::string_view message);
JsonValue not_signed_in_reply();

// Drops Unicode white space and "-", upper-cases ASCII letters.
std::string normalize_code(std::string_view code);
// The normalized `code`, or validation_error("code is required").
std::variant<std::string, JsonValue> code_param(const JsonValue& params);
std::optional<std::string> method_param(const JsonValue& params);
// "totp" for exactly six ASCII digits, else "recovery".
std::string infer_verify_method(std::string_view normalized_code);
// A time text, or null: a non-empty text unchanged; Unix seconds, or
// milliseconds above 100000000000, as RFC 3339.
JsonValue timestamp_json(const JsonValue* value);

namespace security {
struct Status {};
struct SetVerify {
  bool on = false;
  std::optional<std::string> code;
};
struct TotpSetup {};
struct TotpEnable {
  std::string code;
};
struct TotpDisable {
  std::string code;
};
struct RecoveryRegenerate {
  std::string code;
};
struct Decide {
  std::string request_id;
  bool approve = false;
};
struct Verify {
  std::string method;
  std::string code;
};
struct Recover {};
struct Resend {};
struct SetVerifyOnly {
  bool on = false;
};
}  // namespace security
using SecurityAction = std::variant<security::Status, security::SetVerify, security::TotpSetup, security::TotpEnable,
                                    security::TotpDisable, security::RecoveryRegenerate, security::Decide,
                                    security::Verify, security::Recover, security::Resend, security::SetVerifyOnly>;

// Whether the method is one of the remote.security.* methods.
bool is_security_method(std::string_view method);
// The action of a security method, or the parameter error to answer.
std::variant<SecurityAction, JsonValue> security_action_from(std::string_view method, const JsonValue& params);

struct SecurityOutcome {
  JsonValue result;
  bool account_changed = false;
  bool refresh_account = false;
};

// The worker's relay exchange.
SecurityOutcome account_security_call(RelayClient& relay, const SecurityAction& action);
JsonValue security_status_json(RelayClient& relay);

JsonValue parse_account_request(const JsonValue& element);
JsonValue parse_account_requests(const JsonValue& value);

// remote.account.signOut's wipe flag: `wipe_backups`, else `wipeBackups`.
bool sign_out_wipe_flag(const JsonValue& params);
// "/account/devices/{id}?wipe=true|false", the id percent-encoded.
std::string remove_device_path(std::string_view device_id, bool wipe);

}  // namespace vorn::yonder_runtime
