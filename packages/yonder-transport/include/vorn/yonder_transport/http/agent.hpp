// The HTTP/1.1 client of the relay API: Boost.Beast writes and parses the
// messages, our Stream carries them (plain, TLS, or through an HTTP proxy with
// CONNECT for https). One overall deadline per request, a small pool of
// keep-alive connections, redirects followed with the bearer kept to its
// origin. Thread-safe; error statuses are ordinary responses.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/yonder_transport/http/proxy.hpp"
#include "vorn/yonder_transport/net/stream.hpp"

namespace vorn::yonder_transport {

struct HttpAgentOptions {
  std::string user_agent;
  std::chrono::nanoseconds timeout = std::chrono::seconds(20);
  size_t max_idle = 10;
  size_t max_idle_per_host = 3;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(15);
  int max_redirects = 10;
  size_t header_limit = 64 * 1024;
  size_t body_limit = 10 * 1024 * 1024;
  ProxyConfig proxy;
  std::shared_ptr<TlsClientContext> tls;  // null: the system trust store, loaded once
};

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // A header that only the request's own origin may see ("authorization").
  std::optional<std::pair<std::string, std::string>> credential;
};

struct HttpResponse {
  uint16_t status = 0;
  std::string content_type;
  std::string body;
  bool body_complete = true;  // false: too long or cut short; `body` is then empty
};

class HttpAgent {
 public:
  explicit HttpAgent(HttpAgentOptions options);

  // The response, or the description of why none arrived (or why the request
  // could not be built).
  Result<HttpResponse> send(const HttpRequest& request);

  const HttpAgentOptions& options() const { return opt_; }
  size_t idle_connections();

 private:
  struct Idle {
    Stream stream;
    std::chrono::steady_clock::time_point since;
  };
  Result<Stream> open(const Url& target, const Url* proxy, Deadline deadline);
  std::optional<Stream> take_idle(const std::string& key);
  void put_idle(const std::string& key, Stream stream);

  HttpAgentOptions opt_;
  std::mutex mu_;
  std::map<std::string, std::vector<Idle>> idle_;
};

// A valid HTTP method token, and a header value without CR, LF or NUL.
bool http_token_valid(std::string_view method);
bool http_header_value_valid(std::string_view value);

}  // namespace vorn::yonder_transport
