// Requests through Beast's serializer and parser over our Stream.
#include "vorn/yonder_transport/http/agent.hpp"

#include <boost/beast/http.hpp>

#include <array>
#include <sstream>

#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/utf8.hpp"

namespace vorn::yonder_transport {

namespace http = boost::beast::http;

// Accepts only the token characters (letters, digits and !#$%&'*+-.^_`|~), and rejects empty
// input. It checks methods, header names and the credential's name: "GET" passes, "GE T" fails.
bool http_token_valid(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Rejects CR, LF, NUL, DEL and every other control byte except tab, so a value cannot start a new
// header line. Empty values and bytes of 0x80 and above pass.
bool http_header_value_valid(std::string_view v) {
  for (unsigned char c : v)
    if (c == '\r' || c == '\n' || c == 0 || (c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

namespace {

// Adding the proxy's origin keeps connections opened through a proxy apart from direct ones to the
// same origin.
std::string pool_key(const Url& target, const Url* proxy) {
  std::string key = target.origin();
  if (proxy) key += " via " + proxy->origin();
  return key;
}

// Only these five statuses are followed; for example, 300 and 304 are returned to the caller.
bool is_redirect(unsigned s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

std::string bytes_of(const http::request<http::string_body>& req) {
  std::ostringstream os;
  os << req;
  return os.str();
}

struct Exchange {
  HttpResponse response;
  bool reusable = false;
  std::string location;
};

// Reads one response into `out`; the body is dropped when over the limit.
Result<Exchange> read_response(Stream& stream, Deadline deadline, const HttpAgentOptions& opt, bool head) {
  // Header and body limits come from the options. For HEAD, and for the CONNECT reply, skip(true)
  // tells the parser no body follows, so it does not wait for Content-Length bytes.
  http::response_parser<http::string_body> p;
  p.header_limit(static_cast<uint32_t>(opt.header_limit));
  p.body_limit(opt.body_limit);
  if (head) p.skip(true);
  std::array<char, 16384> buf;
  // Bytes read but not yet taken by the parser; put may consume only part of them.
  std::string pending;
  bool eof = false, too_long = false;
  while (!p.is_done()) {
    if (pending.empty()) {
      auto n = stream.read_some(buf, deadline);
      if (!n.ok()) {
        if (n.error().kind == IoKind::TimedOut) return make_error("operation timed out");
        return make_error(n.error().text);
      }
      // A read of 0 bytes is end of stream. put_eof completes a body that is delimited by the
      // close. After a complete header an error only means the body was cut short, which is
      // reported through body_complete rather than as a failure.
      if (*n == 0) {
        eof = true;
        // Beast may only hear of the end after some bytes.
        if (!p.got_some()) return make_error("connection closed before a complete response");
        boost::beast::error_code ec;
        p.put_eof(ec);
        if (ec) {
          if (p.is_header_done()) break;  // body cut short
          return make_error("connection closed before a complete response");
        }
        break;
      }
      pending.assign(buf.data(), *n);
    }
    boost::beast::error_code ec;
    size_t used = p.put(boost::asio::buffer(pending.data(), pending.size()), ec);
    pending.erase(0, used);
    if (ec == http::error::need_more) continue;
    // Over the body limit: reading stops and the status and headers are still returned. The body
    // is left out and the stream is not reused.
    if (ec == http::error::body_limit) {
      too_long = true;
      break;
    }
    if (ec) return make_error(vorn::format("invalid response: {}", ec.message()));
  }
  if (!p.is_header_done()) return make_error("connection closed before a complete response");
  Exchange ex;
  auto& res = p.get();
  ex.response.status = static_cast<uint16_t>(res.result_int());
  if (auto it = res.find(http::field::content_type); it != res.end())
    ex.response.content_type = std::string(it->value());
  if (auto it = res.find(http::field::location); it != res.end()) ex.location = std::string(it->value());
  if (too_long || !p.is_done()) {
    ex.response.body_complete = false;
  } else {
    ex.response.body = std::move(res.body());
  }
  // A connection is pooled only if the whole message was parsed within limits, no end of stream
  // was seen, the reply allows keep-alive, and no surplus bytes are left that would belong to no
  // request.
  ex.reusable = p.is_done() && !too_long && !eof && p.keep_alive() && pending.empty();
  return ex;
}

}  // namespace

HttpAgent::HttpAgent(HttpAgentOptions options) : opt_(std::move(options)) {
  // With no context given, the system trust store is loaded once here and used for every TLS
  // connection of this agent.
  if (!opt_.tls) opt_.tls = TlsClientContext::load_system();
}

// Counts over all keys, including expired entries that the next put_idle has not pruned yet.
size_t HttpAgent::idle_connections() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& [k, v] : idle_) n += v.size();
  return n;
}

// Takes the most recently stored stream first. Any expired or dead stream met on the way is popped
// and discarded, not put back.
std::optional<Stream> HttpAgent::take_idle(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return std::nullopt;
  auto now = std::chrono::steady_clock::now();
  while (!it->second.empty()) {
    Idle idle = std::move(it->second.back());
    it->second.pop_back();
    if (now - idle.since < opt_.idle_timeout && idle.stream.idle_alive()) return std::move(idle.stream);
  }
  return std::nullopt;
}

// First prunes expired streams under every key and drops empty lists, then checks the caps on what
// remains. For example, with max_idle 4 and 4 still live, the new stream is dropped, which closes
// it.
void HttpAgent::put_idle(const std::string& key, Stream stream) {
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  size_t total = 0;
  for (auto it = idle_.begin(); it != idle_.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const Idle& i) { return now - i.since >= opt_.idle_timeout; });
    total += list.size();
    it = list.empty() ? idle_.erase(it) : std::next(it);
  }
  auto& list = idle_[key];
  if (list.size() >= opt_.max_idle_per_host || total >= opt_.max_idle) return;
  list.push_back(Idle{std::move(stream), now});
}

// Connects to the proxy when one applies to the URL, otherwise to the target, using the time left
// until the deadline. An https target through a proxy is tunnelled with CONNECT, and TLS then runs
// inside the tunnel, checked against the target's host name. Plain http through a proxy gets no
// tunnel.
Result<Stream> HttpAgent::open(const Url& target, const Url* proxy, Deadline deadline) {
  const Url& hop = proxy ? *proxy : target;
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= Duration::zero()) return make_error("operation timed out");
  auto conn = Stream::connect_tcp(hop.host, hop.effective_port(), left);
  if (!conn.ok()) {
    if (conn.error().kind == IoKind::TimedOut) return make_error("operation timed out");
    return make_error(conn.error().text);
  }
  if (proxy && target.secure()) {
    // An IPv6 literal is bracketed: host ::1 on port 443 gives "[::1]:443".
    std::string authority = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    authority += ":" + std::to_string(target.effective_port());
    std::string req = vorn::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", authority, authority);
    if (!proxy->userinfo.empty()) req += "Proxy-Authorization: Basic " + base64_encode(proxy->userinfo) + "\r\n";
    req += "\r\n";
    if (auto w = conn->write_all(req, deadline); !w.ok()) return make_error("proxy: " + w.error().text);
    // head=true, because a CONNECT reply has no body to wait for. Any 2xx opens the tunnel.
    auto res = read_response(*conn, deadline, opt_, true);
    if (!res.ok()) return make_error("proxy: " + res.error_text());
    if (res->response.status / 100 != 2)
      return make_error(vorn::format("proxy refused CONNECT with HTTP {}", res->response.status));
  }
  if (target.secure()) {
    if (auto t = conn->start_tls(opt_.tls, target.host, deadline); !t.ok()) {
      if (t.error().kind == IoKind::TimedOut) return make_error("operation timed out");
      return make_error(t.error().text);
    }
  }
  return std::move(*conn);
}

// The URL, method, headers and credential are checked before anything is sent. One deadline from
// opt_.timeout covers every redirect and retry of the call.
Result<HttpResponse> HttpAgent::send(const HttpRequest& request) {
  auto parsed = parse_url(request.url);
  if (!parsed.ok()) return make_error(vorn::format("builder error: {}", parsed.error_text()));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return make_error(vorn::format("builder error: URL scheme is not allowed: {}", parsed->scheme));
  if (!http_token_valid(request.method)) return make_error("builder error: invalid HTTP method");
  for (const auto& [k, v] : request.headers)
    if (!http_token_valid(k) || !http_header_value_valid(v)) return make_error("builder error: invalid header value");
  if (request.credential &&
      (!http_token_valid(request.credential->first) || !http_header_value_valid(request.credential->second)))
    return make_error("builder error: invalid header value");

  Deadline deadline = deadline_after(std::chrono::duration_cast<Duration>(opt_.timeout));
  Url url = *parsed;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  // Once a redirect leaves the first origin this stays false for the rest of the call, even if a
  // later hop returns to that origin.
  bool send_credential = request.credential.has_value();
  const std::string first_origin = url.origin();

  for (int hop = 0;; ++hop) {
    // A request the server may already have acted on is not sent twice.
    const bool idempotent = method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
                            method == "OPTIONS";
    const Url* proxy = opt_.proxy.proxy_for(url);
    if (url.origin() != first_origin) send_credential = false;
    // If bearer_allowed refuses this hop, the whole call fails rather than continuing without the
    // credential.
    if (send_credential && !bearer_allowed(url, proxy))
      return make_error(vorn::format("refusing to send the bearer token in clear to {}", url.host));

    http::request<http::string_body> req;
    req.method_string(method);
    req.version(11);
    // Plain http through a proxy uses the absolute URL as the target. A tunnelled https request
    // uses only the path.
    req.target(proxy && !url.secure() ? url.scheme + "://" + url.authority() + url.target : url.target);
    req.set(http::field::host, url.authority());
    if (!opt_.user_agent.empty()) req.set(http::field::user_agent, opt_.user_agent);
    req.set(http::field::accept, "*/*");
    // set replaces, so a caller header named Host, User-Agent or Accept overrides the default
    // above, and the credential, set afterwards, overrides a caller header with its name.
    for (const auto& [k, v] : request.headers) req.set(k, v);
    if (send_credential) req.set(request.credential->first, request.credential->second);
    // Proxy credentials go in the request only when there is no tunnel; a tunnel carries them in
    // its CONNECT instead.
    if (proxy && !url.secure() && !proxy->userinfo.empty())
      req.set(http::field::proxy_authorization, "Basic " + base64_encode(proxy->userinfo));
    if (body) req.body() = *body;
    req.prepare_payload();
    std::string wire = bytes_of(req);

    std::string key = pool_key(url, proxy);
    Result<Exchange> ex = make_error("");
    // A pooled connection may have been closed by the server just now: one
    // fresh attempt follows a failed write on a reused one, or a failed read
    // of an idempotent request.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Only the first attempt may take a pooled stream; a retry always opens a fresh connection.
      std::optional<Stream> pooled = attempt == 0 ? take_idle(key) : std::nullopt;
      bool reused = pooled.has_value();
      Stream stream;
      if (reused) {
        stream = std::move(*pooled);
      } else {
        auto opened = open(url, proxy, deadline);
        if (!opened.ok())
          return make_error(vorn::format("error sending request for url ({}): {}", request.url, opened.error_text()));
        stream = std::move(*opened);
      }
      if (auto w = stream.write_all(wire, deadline); !w.ok()) {
        if (reused) continue;
        return make_error(vorn::format("error sending request for url ({}): {}", request.url,
                                       w.error().kind == IoKind::TimedOut ? "operation timed out" : w.error().text));
      }
      ex = read_response(stream, deadline, opt_, method == "HEAD");
      if (!ex.ok()) {
        // A time-out is not retried: the one shared deadline has already passed.
        if (reused && idempotent && ex.error_text() != "operation timed out") continue;
        return make_error(vorn::format("error sending request for url ({}): {}", request.url, ex.error_text()));
      }
      // A stream that is not pooled is closed when it goes out of scope at the end of the attempt.
      if (ex->reusable) put_idle(key, std::move(stream));
      break;
    }
    if (!ex.ok())
      return make_error(vorn::format("error sending request for url ({}): {}", request.url, ex.error_text()));

    HttpResponse& res = ex->response;
    // Redirects without a Location header, and all other statuses, are returned as they are.
    if (!is_redirect(res.status) || ex->location.empty()) return std::move(res);
    // hop counts redirects already followed: with max_redirects 2, two redirects are followed and
    // a third fails.
    if (hop >= opt_.max_redirects)
      return make_error(vorn::format("error following redirect for url ({}): too many redirects", request.url));
    auto next = resolve_location(url, ex->location);
    if (!next.ok() || (next->scheme != "http" && next->scheme != "https"))
      return make_error(vorn::format("error following redirect for url ({}): bad location", request.url));
    // 303 turns anything but HEAD into GET and always drops the body. 301 and 302 do this only for
    // POST. 307 and 308 keep both the method and the body.
    if (res.status == 303 || ((res.status == 301 || res.status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.reset();
    }
    url = std::move(*next);
  }
}

}  // namespace vorn::yonder_transport
