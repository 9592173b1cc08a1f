// The relay client: construction, the token cache, device authentication and
// the request engine.
#include "vorn/yonder_runtime/relay/client.hpp"

#include <cstring>

#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/quillon/unicode.hpp"
#include "vorn/yonder/session/error.hpp"
#include "vorn/yonder_transport/net/url.hpp"
#include "vorn/yonder_transport/relay/connection.hpp"

namespace vorn::yonder_runtime {

namespace yt = yonder_transport;

namespace {

// Talks to the relay's HTTP API for one device: a shared agent sends JSON requests, and each reply
// becomes a JSON value or a RelayError. Before a call, authenticate_device either hands out the
// cached bearer token or fetches a new one. Fetching registers the device again if its name or
// host kind changed, answers a signed challenge and stores the token with its expiry. relay_call
// wraps each API call in that step and retries once after a 401. The cache sits behind mu_, which
// is released during network traffic; once poisoned_ is set, the cache no longer changes and
// authentication fails.
std::string b64url(const uint8_t* data, size_t n) {
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(data), n));
}

template <size_t N>
std::string b64url(const std::array<uint8_t, N>& a) {
  return b64url(a.data(), N);
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

void append(yonder::Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }
void append(yonder::Bytes& out, const yonder::Key32& k) { out.insert(out.end(), k.begin(), k.end()); }

// Shared by garbled_reply_error and is_garbled_reply, so the test matches exactly the text the
// builder writes.
constexpr std::string_view kGarbledTail = " with a body that is not JSON";

}  // namespace

RelayError garbled_reply_error(std::uint16_t status) {
  return network_error(vorn::format("the relay answered HTTP {}{}", status, kGarbledTail));
}

// Recognises the error garbled_reply_error builds by its code, a zero status and the fixed start
// and end of its message; authenticate_device uses this to reword such failures.
bool is_garbled_reply(const RelayError& error) {
  return error.code == "network" && error.status == 0 && error.message.starts_with("the relay answered HTTP ") &&
         error.message.ends_with(kGarbledTail);
}

JsonValue relay_error_json(const RelayError& error) {
  JsonValue v = JsonValue::object();
  v["error"] = error.code;
  v["message"] = error.message;
  return v;
}

// Trims white space and then trailing slashes; a setting that ends up empty, such as "  /", falls
// back to kDefaultRelayEndpoint. configure compares endpoints through this, so cosmetic
// differences don't count as a change.
std::string relay_base_url(std::string_view setting) {
  std::string s = strip_trailing_slashes(std::string(quillon::trim_white_space(setting)));
  return s.empty() ? std::string(kDefaultRelayEndpoint) : s;
}

yt::HttpAgentOptions relay_agent_options() {
  yt::HttpAgentOptions opt;
  opt.user_agent = "vorn-yonder-runtime/0.1.0";
  opt.proxy = yt::ProxyConfig::from_process_env();
  return opt;
}

std::shared_ptr<HttpsRelayClient> relay_client_new(std::string base_url, yonder::DeviceIdentity identity,
                                                   std::string device_name, std::string platform,
                                                   std::string app_version, RelayClientEnv env) {
  return std::make_shared<HttpsRelayClient>(std::move(base_url), std::move(identity), std::move(device_name),
                                            std::move(platform), std::move(app_version), std::move(env));
}

HttpsRelayClient::HttpsRelayClient(std::string base_url, yonder::DeviceIdentity identity, std::string device_name,
                                   std::string platform, std::string app_version, RelayClientEnv env)
    : base_url_(strip_trailing_slashes(std::move(base_url))),
      platform_(std::move(platform)),
      app_version_(std::move(app_version)),
      identity_(identity),
      env_(std::move(env)) {
  // An agent configuration from env_ is used as given, except that an empty user agent gets the
  // default.
  auto options = env_.agent ? *env_.agent : relay_agent_options();
  if (options.user_agent.empty()) options.user_agent = "vorn-yonder-runtime/0.1.0";
  agent_ = std::make_shared<yt::HttpAgent>(std::move(options));
  // The starting name goes into the cache with no registered_name, so the first authentication
  // registers the device.
  cache_.device_name = std::move(device_name);
  // Said once per client: the API and the bearer would travel in clear.
  if (!base_url_.starts_with("https://") && env_.log)
    env_.log(1, vorn::format("relay endpoint {} is not https; the relay traffic is not encrypted", base_url_));
}

// Wall-clock seconds from the injected clock; token expiry is checked against this value.
int64_t HttpsRelayClient::now() const { return static_cast<int64_t>(unix_secs(env_.clock->wall())); }

HttpsRelayClient::CacheView HttpsRelayClient::cache_view() {
  std::lock_guard lock(mu_);
  return CacheView{cache_.device_name,     cache_.host_kind,  cache_.token,
                   cache_.registered_name, cache_.expires_at, poisoned_};
}

void HttpsRelayClient::poison_cache_for_test() {
  std::lock_guard lock(mu_);
  poisoned_ = true;
}

// Drops only the token. registered_name stays, so the next authentication skips registration and
// goes straight to the challenge.
void HttpsRelayClient::relay_forget_token() {
  std::lock_guard lock(mu_);
  if (poisoned_) return;
  cache_.token.reset();
  cache_.expires_at = 0;
}

// The token is kept, but authenticate_device sees that the new name differs from registered_name
// and registers again before reusing anything.
void HttpsRelayClient::relay_set_device_name(std::string name) {
  std::lock_guard lock(mu_);
  if (poisoned_) return;
  cache_.device_name = std::move(name);
}

void HttpsRelayClient::relay_set_host_kind(std::string kind) {
  std::lock_guard lock(mu_);
  // Setting the same kind does nothing. A new kind clears registered_name and the token, so the
  // next authentication registers with that kind.
  if (poisoned_ || kind == cache_.host_kind) return;
  cache_.host_kind = std::move(kind);
  cache_.registered_name.reset();
  cache_.token.reset();
}

RelayResult<std::string> HttpsRelayClient::authenticate_device() {
  bool need_register;
  std::string name;
  {
    std::lock_guard lock(mu_);
    if (poisoned_) return network_error("token cache poisoned");
    // The cached token is reused only when at least 900 seconds remain and it was registered under
    // the current name. For example, expires_at = now + 1000 reuses it, while now + 899 fetches a
    // new one.
    if (cache_.token && cache_.expires_at - now() >= 900 && cache_.registered_name &&
        *cache_.registered_name == cache_.device_name)
      return *cache_.token;
    need_register = !cache_.registered_name || *cache_.registered_name != cache_.device_name;
    // The name is copied under the lock, and mu_ is released before any request, so other threads
    // never wait on network time.
    name = cache_.device_name;
  }
  const std::string device_id = b64url(identity_.sign_pk);
  if (need_register) {
    yonder::Bytes msg;
    // The registration signature covers kRegisterLabel, the key-exchange key and the name, joined
    // with no separators.
    append(msg, kRegisterLabel);
    append(msg, identity_.kx_pk);
    append(msg, name);
    auto sig = identity_.sign(msg);
    std::string kind;
    {
      std::lock_guard lock(mu_);
      kind = poisoned_ ? "gui" : cache_.host_kind;
    }
    JsonValue body = JsonValue::object();
    body["sign_pk"] = device_id;
    body["kx_pk"] = b64url(identity_.kx_pk);
    body["name"] = name;
    body["platform"] = platform_;
    body["app_version"] = app_version_;
    body["host_kind"] = kind;
    body["sig"] = b64url(sig);
    if (kind == "daemon") {
      yonder::Bytes claim;
      uint32_t n = static_cast<uint32_t>(kHostKindLabel.size());
      // Writes the length of kHostKindLabel as four big-endian bytes; a 10-byte label would give
      // 00 00 00 0A. Further down, a zero byte separates the name from "daemon".
      for (int i = 3; i >= 0; --i) claim.push_back(static_cast<uint8_t>(n >> (8 * i)));
      append(claim, kHostKindLabel);
      append(claim, identity_.sign_pk);
      append(claim, identity_.kx_pk);
      append(claim, name);
      claim.push_back(0);
      append(claim, "daemon");
      body["host_kind_sig"] = b64url(identity_.sign(claim));
    }
    auto reg = send_relay_request("POST", "/device/register", body, std::nullopt);
    if (!reg.ok()) return std::move(reg).error();
    std::lock_guard lock(mu_);
    // Recorded only after the relay accepted the registration; if it fails, the next call
    // registers again.
    if (!poisoned_) cache_.registered_name = name;
  }

  JsonValue challenge_body = JsonValue::object();
  challenge_body["device_id"] = device_id;
  auto challenge = send_relay_request("POST", "/device/challenge", challenge_body, std::nullopt);
  // A 2xx reply that is not JSON is reported as a missing challenge rather than with the generic
  // wording.
  if (!challenge.ok() && is_garbled_reply(challenge.error())) return network_error("the relay returned no challenge");
  if (!challenge.ok()) return std::move(challenge).error();
  const JsonValue* nonce_value = challenge->get("nonce");
  if (!nonce_value || !nonce_value->is_string()) return network_error("the relay returned no challenge");
  const std::string nonce_text = *nonce_value->as_string();
  auto nonce = base64url_decode(nonce_text);
  // The nonce is decoded only to be signed; the token request sends back the original text.
  if (!nonce.ok()) return network_error(yonder::SessionError::bad_base64("challenge nonce").text());

  yonder::Bytes auth;
  append(auth, kTokenLabel);
  append(auth, *nonce);
  auto sig = identity_.sign(auth);
  JsonValue token_body = JsonValue::object();
  token_body["device_id"] = device_id;
  token_body["nonce"] = nonce_text;
  token_body["sig"] = b64url(sig);
  auto reply = send_relay_request("POST", "/device/token", token_body, std::nullopt);
  if (!reply.ok() && is_garbled_reply(reply.error())) return network_error("the relay returned no token");
  if (!reply.ok()) return std::move(reply).error();
  const JsonValue* token = reply->get("token");
  if (!token || !token->is_string()) return network_error("the relay returned no token");
  // Without a usable expires_at, the token is assumed to last 82800 seconds, which is 23 hours.
  int64_t expiry = now() + 82800;
  // Only a whole-number expires_at replaces the default; a float or any non-number leaves the
  // default in place.
  if (const JsonValue* e = reply->get("expires_at"); e && !e->is_f64()) {
    if (auto i = e->as_i64()) expiry = *i;
  }
  std::string result = *token->as_string();
  std::lock_guard lock(mu_);
  // When the cache is poisoned, the token is still returned but not kept.
  if (!poisoned_) {
    cache_.token = result;
    cache_.expires_at = expiry;
  }
  return result;
}

RelayResult<JsonValue> HttpsRelayClient::send_relay_request(const std::string& method, const std::string& path,
                                                            const std::optional<JsonValue>& body,
                                                            const std::optional<std::string>& token) {
  yt::HttpRequest req;
  req.method = method;
  req.url = vorn::format("{}/v1{}", base_url_, path);
  if (token) req.credential = std::make_pair(std::string("authorization"), "Bearer " + *token);
  if (body) {
    req.headers.emplace_back("content-type", "application/json");
    req.body = body->dump();
  }
  auto res = agent_->send(req);
  if (!res.ok()) return network_error(res.error_text());

  const bool empty_body = res->body_complete && res->body.empty();
  std::string text;
  // Text is taken only from a complete body. text/ types are decoded with bad bytes replaced;
  // other types are kept only when they are valid UTF-8, and otherwise text stays empty.
  if (res->body_complete) {
    if (res->content_type.starts_with("text/"))
      text = utf8_lossy(res->body);
    else if (utf8_is_valid(res->body))
      text = std::move(res->body);
  }
  JsonValue value;
  bool parsed_ok = false;
  if (auto parsed = JsonValue::parse(text); parsed.ok()) {
    value = std::move(*parsed);
    parsed_ok = true;
  }
  if (res->status >= 200 && res->status <= 299) {
    // Only a body that is truly empty stands for null (204). Anything else
    // that does not read as JSON is a failed request: read as null it would
    // pass for an empty roster or a signed-out account.
    if (parsed_ok || empty_body) return value;
    return garbled_reply_error(res->status);
  }

  RelayError err;
  err.status = res->status;
  const JsonValue* code = value.get("error");
  // The code comes from a string "error" member; otherwise it is "http_error".
  err.code = code && code->is_string() ? *code->as_string() : "http_error";
  const JsonValue* message = value.get("message");
  if (message && message->is_string()) {
    err.message = *message->as_string();
  } else {
    std::string trimmed(quillon::trim_white_space(text));
    err.message = trimmed.empty() ? vorn::format("The relay answered HTTP {}.", res->status) : trimmed;
  }
  const JsonValue* wipe = value.get("wipe");
  // Only a boolean true sets wipe; the string "true" or the number 1 leaves it false.
  err.wipe = wipe && wipe->is_bool() && *wipe->as_bool();
  return err;
}

// Authenticates and sends. On a 401 whose code is not "bad_code", it forgets the token,
// authenticates again and sends once more, returning that second reply as it is, so there is at
// most one retry.
RelayResult<JsonValue> HttpsRelayClient::relay_call(const std::string& method, const std::string& path,
                                                    const std::optional<JsonValue>& body) {
  auto token = authenticate_device();
  if (!token.ok()) return std::move(token).error();
  auto first = send_relay_request(method, path, body, *token);
  if (first.ok() || first.error().status != 401 || first.error().code == "bad_code") return first;
  relay_forget_token();
  auto again = authenticate_device();
  if (!again.ok()) return std::move(again).error();
  return send_relay_request(method, path, body, *again);
}

}  // namespace vorn::yonder_runtime
