// The hand-written QUIC endpoint over ngtcp2 (GnuTLS backend) and Asio. The
// endpoint owns the UDP socket, the connection-ID map and the task permits,
// and its datagram handler is the accept loop; each ConnectionTask is one
// connection: handshake (5 s), authorization (5 s from the handshake's end),
// bridge, teardown. ngtcp2's callbacks only record what arrived; the work
// happens after ngtcp2 returns, so no callback re-enters the library.
#include "vorn/daemon/quic/endpoint.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/thread.hpp"
#include "vorn/daemon/quic/authorize.hpp"
#include "vorn/yonder/crypto/crypto.hpp"

namespace vorn::daemon {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using unix_stream = asio::local::stream_protocol;
using namespace std::chrono_literals;

constexpr auto handshake_limit = 5s;
constexpr auto authorize_limit = 5s;
// A last message of the daemon gets this long to be acknowledged before the
// connection close, so a QUIC client reads what a socket client reads.
constexpr auto flush_limit = 1s;
// Keep-alive is switched on only once the handshake is done, in start_authorization. idle_timeout
// goes into the transport parameters in init, converted to nanoseconds.
constexpr auto keep_alive = 10s;
constexpr auto idle_timeout = 45s;
// Every connection ID this endpoint issues has this length. on_datagram passes it to the decoder
// because short-header packets do not encode their destination ID's length.
constexpr std::size_t scid_length = 18;
// Bounds both each read from the daemon socket and each chunk written to it.
constexpr std::size_t copy_buffer = 8192;
// The initial flow-control windows are 256 KiB per stream and 1 MiB per connection. consumed()
// extends both only by bytes the daemon has accepted.
constexpr std::uint64_t stream_window = 256 * 1024;
constexpr std::uint64_t connection_window = 1024 * 1024;
// Unacknowledged bytes towards the client before the daemon side is paused.
constexpr std::uint64_t client_backlog = 1024 * 1024;
constexpr std::string_view relay_closed = "relay closed";
constexpr std::string_view authorization_failed = "authorization failed";
constexpr std::string_view daemon_shutdown = "daemon shutdown";
// The TLS alert used by start_authorization when the negotiated application protocol is missing or
// wrong.
constexpr std::uint8_t tls_alert_no_application_protocol = 120;

// ngtcp2 timestamps are steady_clock nanoseconds. time_point_of inverts this conversion so the
// Asio expiry timer fires at the instant ngtcp2 asked for.
ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::chrono::steady_clock::time_point time_point_of(ngtcp2_tstamp ts) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(ts)));
}

// Connection IDs are keyed as raw byte strings including their length, so IDs of different lengths
// are always different keys.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

// ngtcp2's random hook cannot fail; OpenSSL's generator does not fail once
// seeded, and TLS keys come from GnuTLS's own generator anyway.
void fill_random(std::uint8_t* dest, std::size_t len) { (void)yonder::random_bytes({dest, len}); }

// Copies the raw sockaddr bytes and sizes the endpoint to addrlen, so IPv4 and IPv6 peers both
// come through unchanged.
udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
  udp::endpoint ep;
  std::memcpy(ep.data(), addr.addr, addr.addrlen);
  ep.resize(addr.addrlen);
  return ep;
}

class ConnectionTask;

}  // namespace

struct QuicEndpoint::Impl {
  explicit Impl(QuicEndpointConfig c) : config(std::move(c)), socket(io) {}
  ~Impl();

  void receive();
  void on_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from);
  void refuse(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  void negotiate_version(const ngtcp2_version_cid& vc, const udp::endpoint& from);
  void send(const std::uint8_t* data, std::size_t len, const udp::endpoint& to);
  void close_all();

  QuicEndpointConfig config;
  // Concurrency hint 1: the io_context is run by the single worker thread started in start().
  asio::io_context io{1};
  udp::socket socket;
  int socket_fd = -1;
  sockaddr_storage local_addr{};
  socklen_t local_len = 0;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  // by_cid routes every live connection ID of a task to that task: the client's original
  // destination ID, the task's own source ID and any IDs issued later. connections holds the
  // owning references, so a task lives until destroy erases it or close_all clears the set.
  std::unordered_map<std::string, std::shared_ptr<ConnectionTask>> by_cid;
  std::unordered_set<std::shared_ptr<ConnectionTask>> connections;
  // Counts tasks still holding a permit. on_datagram refuses new connections once this reaches
  // quic_max_connection_tasks, and release_permit decrements it at close or destroy.
  std::size_t permits_taken = 0;
  bool closed = false;
  // rx is the single receive buffer. tx is scratch shared by every task, and each packet built
  // into tx is sent before tx is reused.
  std::array<std::uint8_t, 65536> rx{};
  std::array<std::uint8_t, 65536> tx{};
  udp::endpoint rx_from;
  std::thread worker;
};

namespace {

// A task is kept alive by the shared_ptrs in ep.connections and by_cid and by the self captured in
// each pending Asio handler. Once destroy drops the first two, the last pending handler's
// completion frees it.
class ConnectionTask : public std::enable_shared_from_this<ConnectionTask> {
 public:
  using Impl = QuicEndpoint::Impl;

  explicit ConnectionTask(Impl& ep) : ep_(ep), phase_timer_(ep.io), expiry_timer_(ep.io), daemon_(ep.io) {}
  ~ConnectionTask();

  bool init(const ngtcp2_pkt_hd& hd, const udp::endpoint& from);
  void on_packet(const udp::endpoint& from, const std::uint8_t* data, std::size_t len);
  void close_for_shutdown();

 private:
  // The normal path runs Handshake, Authorize, Connecting, Bridge, Flushing, Closing, Gone.
  // Failures jump straight to Closing or Gone from earlier phases.
  enum class Phase { Handshake, Authorize, Connecting, Bridge, Flushing, Closing, Gone };

  // user_data is the this pointer given to ngtcp2_conn_server_new. ref_ lets the ngtcp2 GnuTLS
  // glue get back from the TLS session to conn_ through get_conn.
  static ConnectionTask& of(void* user_data) { return *static_cast<ConnectionTask*>(user_data); }
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return of(ref->user_data).conn_; }
  static int on_handshake_completed(ngtcp2_conn*, void* user_data);
  static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                 const std::uint8_t* data, std::size_t len, void* user_data, void*);
  static int on_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len,
                                  void* user_data, void*);
  static int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                             void*);
  static int on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* user_data,
                             void*);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { fill_random(dest, len); }
  static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                  void* user_data);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data);

  void path_for(const udp::endpoint& remote, ngtcp2_path_storage& ps) const;
  void advance();
  void start_authorization();
  void authorize_step();
  void connect_daemon();
  void on_daemon_connected(const boost::system::error_code& ec);
  void read_daemon();
  void pump_to_daemon();
  void consumed(std::size_t n);
  void end_bridge();
  void maybe_finish_flush();
  void write();
  void arm_expiry();
  void arm_phase_timer(std::chrono::steady_clock::duration d);
  void on_phase_timeout();
  void on_expiry();
  void fail_with_library_error(int rv);
  void close_with(std::uint64_t code, std::string_view reason);
  void send_transport_close(const ngtcp2_connection_close_error& ccerr);
  void destroy();
  void release_permit();

  Impl& ep_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  Phase phase_ = Phase::Handshake;
  bool holds_permit_ = false;
  // Every by_cid key this task added, so destroy and on_remove_connection_id can remove exactly
  // these.
  std::vector<std::string> keys_;
  asio::steady_timer phase_timer_;
  asio::steady_timer expiry_timer_;
  // The last CONNECTION_CLOSE packet built, replayed in Closing to any packet that still arrives
  // from the peer.
  std::string close_packet_;

  // Flags set by the callbacks, handled by advance().
  bool handshake_done_ = false;
  // Stays -1 until the client's first bidirectional stream delivers data. authorize_step waits on
  // it.
  std::int64_t stream_ = -1;
  bool client_fin_ = false;
  bool stream_gone_ = false;

  // Client to daemon: bytes received in order and not yet written.
  std::string inbound_;
  // The chunk in flight to the daemon. It must stay untouched until async_write completes, since
  // Asio writes straight from this buffer.
  std::string writing_;
  bool daemon_writing_ = false;
  std::optional<PreambleKind> kind_;
  // Kept after authorize_step because on_daemon_connected needs it to rotate a resume secret.
  Secret32 presented_{};

  // Daemon to client: chunks stay put until acknowledged (ngtcp2 keeps
  // pointers to sent data).
  std::deque<std::string> out_;
  std::uint64_t out_base_ = 0;  // stream offset of out_.front()
  // out_total_ counts bytes queued for the client and out_sent_ bytes ngtcp2 has accepted into
  // packets. out_total_ minus out_acked_ is the backlog that read_daemon compares with
  // client_backlog.
  std::uint64_t out_total_ = 0;
  std::uint64_t out_sent_ = 0;
  std::uint64_t out_acked_ = 0;
  bool fin_pending_ = false;
  // fin_pending_ is set by end_bridge. fin_sent_ is set once a FIN-flagged write took the final
  // queued byte.
  bool fin_sent_ = false;

  unix_stream::socket daemon_;
  bool daemon_reading_ = false;
  std::array<char, copy_buffer> daemon_buf_{};
};

// conn_ holds tls_ as its native handle, so the connection is deleted first.
ConnectionTask::~ConnectionTask() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

void ConnectionTask::path_for(const udp::endpoint& remote, ngtcp2_path_storage& ps) const {
  ngtcp2_path_storage_init(&ps, reinterpret_cast<const ngtcp2_sockaddr*>(&ep_.local_addr), ep_.local_len,
                           reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
                           static_cast<ngtcp2_socklen>(remote.size()), nullptr);
}

// Every failure path returns false before the task is registered anywhere, so on_datagram dropping
// its shared_ptr frees it.
bool ConnectionTask::init(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_remote = stream_window;
  params.initial_max_stream_data_bidi_local = stream_window;
  params.initial_max_data = connection_window;
  // The client may open exactly one bidirectional stream and no unidirectional streams, which
  // matches the single stream_ the task relays.
  params.initial_max_streams_bidi = 1;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(idle_timeout).count();
  // A server must echo the client's original destination ID in its transport parameters.
  params.original_dcid = hd.dcid;
  params.stateless_reset_token_present = 1;
  fill_random(params.stateless_reset_token, sizeof params.stateless_reset_token);

  ngtcp2_cid scid;
  scid.datalen = scid_length;
  fill_random(scid.data, scid.datalen);

  ngtcp2_path_storage ps;
  path_for(from, ps);
  // The client's source ID becomes this connection's destination, and the connection uses the
  // version from the client's header.
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &ps.path, hd.version, &cb, &settings, &params, nullptr, this) !=
      0) {
    conn_ = nullptr;
    return false;
  }
  // Ticket sending is left to the application and end-of-early-data handling is disabled, as QUIC
  // carries these itself rather than in TLS records.
  if (gnutls_init(&tls_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_AUTO_SEND_TICKET |
                             GNUTLS_NO_END_OF_EARLY_DATA) != 0) {
    tls_ = nullptr;
    return false;
  }
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(quic_alpn)),
                            static_cast<unsigned>(std::strlen(quic_alpn))};
  if (gnutls_priority_set(tls_, ep_.priority) != 0 || ngtcp2_crypto_gnutls_configure_server_session(tls_) != 0 ||
      gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_.credentials) != 0 ||
      gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0)
    return false;
  // Client certificates are never requested; clients prove themselves with the preamble secret
  // instead.
  gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_IGNORE);
  ref_.get_conn = get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);

  auto self = shared_from_this();
  // Both IDs route here because the client keeps addressing its early packets to the original
  // destination ID until it learns the server's ID.
  for (const std::string& key : {cid_key(hd.dcid), cid_key(scid)}) {
    ep_.by_cid[key] = self;
    keys_.push_back(key);
  }
  ep_.connections.insert(self);
  ++ep_.permits_taken;
  holds_permit_ = true;
  // The handshake's five seconds start here; start_authorization re-arms the same timer.
  arm_phase_timer(handshake_limit);
  return true;
}

// ---- callbacks: record only ----

int ConnectionTask::on_handshake_completed(ngtcp2_conn*, void* user_data) {
  of(user_data).handshake_done_ = true;
  return 0;
}

int ConnectionTask::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  ConnectionTask& c = of(user_data);
  // Only the first bidirectional stream the client opens is taken.
  if (c.stream_ < 0 && (stream_id & 0x3) == 0) c.stream_ = stream_id;
  if (stream_id != c.stream_) return 0;
  // inbound_ cannot grow without bound: the client gets new credit only through consumed().
  c.inbound_.append(reinterpret_cast<const char*>(data), len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) c.client_fin_ = true;
  return 0;
}

int ConnectionTask::on_acked_stream_data(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len,
                                         void* user_data, void*) {
  ConnectionTask& c = of(user_data);
  if (stream_id != c.stream_) return 0;
  // A chunk is popped once its end is at or below out_acked_. For example, with out_base_ 0 and
  // chunks of 100 and 50 bytes, an ack reaching 120 frees the first chunk and moves out_base_ to
  // 100.
  c.out_acked_ = std::max(c.out_acked_, offset + len);
  while (!c.out_.empty() && c.out_base_ + c.out_.front().size() <= c.out_acked_) {
    c.out_base_ += c.out_.front().size();
    c.out_.pop_front();
  }
  return 0;
}

int ConnectionTask::on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t stream_id, std::uint64_t, void* user_data,
                                    void*) {
  ConnectionTask& c = of(user_data);
  if (stream_id == c.stream_) c.stream_gone_ = true;
  return 0;
}

int ConnectionTask::on_stream_reset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t, void* user_data,
                                    void*) {
  ConnectionTask& c = of(user_data);
  if (stream_id == c.stream_) c.stream_gone_ = true;
  return 0;
}

int ConnectionTask::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                                         void* user_data) {
  ConnectionTask& c = of(user_data);
  cid->datalen = cidlen;
  fill_random(cid->data, cidlen);
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string key = cid_key(*cid);
  c.ep_.by_cid[key] = c.shared_from_this();
  c.keys_.push_back(std::move(key));
  return 0;
}

int ConnectionTask::on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  ConnectionTask& c = of(user_data);
  std::string key = cid_key(*cid);
  auto it = c.ep_.by_cid.find(key);
  // The entry is erased only if it still points to this task, since a map slot may have been
  // reassigned.
  if (it != c.ep_.by_cid.end() && it->second.get() == &c) c.ep_.by_cid.erase(it);
  std::erase(c.keys_, key);
  return 0;
}

// ---- the task ----

void ConnectionTask::on_packet(const udp::endpoint& from, const std::uint8_t* data, std::size_t len) {
  // Holds the task alive through calls that may reach destroy, which drops the owning references
  // in the endpoint.
  auto self = shared_from_this();
  if (phase_ == Phase::Gone) return;
  // In Closing no packet is parsed; every arrival is answered with the stored close packet.
  if (phase_ == Phase::Closing) {
    if (!close_packet_.empty())
      ep_.send(reinterpret_cast<const std::uint8_t*>(close_packet_.data()), close_packet_.size(), from);
    return;
  }
  ngtcp2_path_storage ps;
  path_for(from, ps);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &ps.path, &pi, data, len, timestamp());
  if (rv != 0) {
    fail_with_library_error(rv);
    return;
  }
  // advance acts on what the callbacks recorded during read_pkt, then write sends whatever that
  // produced, including acknowledgements.
  advance();
  write();
}

void ConnectionTask::advance() {
  // Each check rereads the phase, so one call can go from Handshake into Authorize and consume a
  // preamble that arrived with the handshake's last flight.
  if (phase_ == Phase::Handshake && handshake_done_) start_authorization();
  if (phase_ == Phase::Authorize) authorize_step();
  if (phase_ == Phase::Bridge) {
    pump_to_daemon();
    read_daemon();
  }
  // Checked after the pump so bytes already received are handed on before the bridge winds down.
  if (phase_ == Phase::Bridge && stream_gone_) end_bridge();
}

void ConnectionTask::start_authorization() {
  // GnuTLS refuses a wrong protocol; a client that offers none must not
  // slip through either.
  gnutls_datum_t selected{};
  // Checks ALPN explicitly after the handshake. A missing or different protocol ends the
  // connection with a transport-level TLS alert and no application close.
  if (gnutls_alpn_get_selected_protocol(tls_, &selected) != 0 ||
      std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != quic_alpn) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, tls_alert_no_application_protocol, nullptr, 0);
    send_transport_close(ccerr);
    destroy();
    return;
  }
  phase_ = Phase::Authorize;
  // Keep-alive pings start only after the handshake, and authorization gets its own fresh five
  // seconds.
  ngtcp2_conn_set_keep_alive_timeout(conn_, std::chrono::duration_cast<std::chrono::nanoseconds>(keep_alive).count());
  arm_phase_timer(authorize_limit);
}

void ConnectionTask::authorize_step() {
  if (stream_ < 0) return;
  // The magic is classified as soon as its bytes arrive, so an unknown magic is refused without
  // waiting for the whole preamble.
  if (!kind_ && inbound_.size() >= preamble_magic_size) {
    kind_ = preamble_kind(std::string_view(inbound_).substr(0, preamble_magic_size));
    if (!kind_) return close_with(1, authorization_failed);
  }
  // A client that finishes or resets its stream before sending a full preamble is refused at once
  // rather than left to the timer.
  if (inbound_.size() < preamble_size) {
    if (client_fin_ || stream_gone_) close_with(1, authorization_failed);
    return;
  }
  // The secret follows the magic. Any bytes after the preamble stay in inbound_ and are relayed to
  // the daemon once bridged.
  std::memcpy(presented_.data(), inbound_.data() + preamble_magic_size, presented_.size());
  inbound_.erase(0, preamble_size);
  // Returns flow-control credit for the preamble, since these bytes will never reach the daemon.
  consumed(preamble_size);
  if (!authorize_secret(*ep_.config.tables, *kind_, presented_, system_clock()))
    return close_with(1, authorization_failed);
  phase_ = Phase::Connecting;
  connect_daemon();
}

void ConnectionTask::connect_daemon() {
  // Non-blocking and close-on-exec, as Asio's async_connect expects a non-blocking descriptor.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  boost::system::error_code ec;
  if (fd < 0) return close_with(1, authorization_failed);
  daemon_.assign(unix_stream(), fd, ec);
  // A path too long for sun_path cannot form a unix endpoint. If assign succeeded, daemon_ owns fd
  // and closes it itself; otherwise fd is closed here.
  if (ec || ep_.config.socket_path.size() >= sizeof(sockaddr_un::sun_path)) {
    if (ec) ::close(fd);
    return close_with(1, authorization_failed);
  }
  daemon_.async_connect(
      unix_stream::endpoint(ep_.config.socket_path),
      [self = shared_from_this()](const boost::system::error_code& e) { self->on_daemon_connected(e); });
}

void ConnectionTask::on_daemon_connected(const boost::system::error_code& ec) {
  // A close or destroy during the connect moves the phase elsewhere, and the late completion is
  // then ignored.
  if (phase_ != Phase::Connecting) return;
  if (ec) return close_with(1, authorization_failed);
  // The answer is computed only after the daemon socket connects, so a resume secret rotates only
  // when the bridge can begin. The answer is queued on out_ first, so it precedes every daemon
  // byte.
  auto answer = authorization_answer(*ep_.config.tables, *kind_, presented_, system_clock());
  if (!answer) return close_with(1, authorization_failed);
  out_.push_back(std::move(*answer));
  out_total_ += out_.back().size();
  phase_ = Phase::Bridge;
  // Bridge has no deadline; from here the transport's idle timeout governs.
  phase_timer_.cancel();
  advance();
  write();
}

void ConnectionTask::read_daemon() {
  // Reading pauses while 1 MiB or more is unacknowledged. advance restarts it on a later packet,
  // once acknowledgements have lowered the backlog.
  if (daemon_reading_ || phase_ != Phase::Bridge || out_total_ - out_acked_ >= client_backlog) return;
  daemon_reading_ = true;
  daemon_.async_read_some(asio::buffer(daemon_buf_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                            self->daemon_reading_ = false;
                            if (self->phase_ != Phase::Bridge) return;
                            if (ec) return self->end_bridge();
                            // Each read becomes its own chunk of at most copy_buffer bytes, kept
                            // in out_ until acknowledged.
                            self->out_.emplace_back(self->daemon_buf_.data(), n);
                            self->out_total_ += n;
                            self->write();
                            self->read_daemon();
                          });
}

void ConnectionTask::pump_to_daemon() {
  if (phase_ != Phase::Bridge || daemon_writing_) return;
  if (inbound_.empty()) {
    // A client FIN with every received byte delivered ends the bridge and forwards the FIN.
    if (client_fin_) end_bridge();
    return;
  }
  // Takes at most copy_buffer bytes per write; the completion handler calls pump_to_daemon again
  // for the rest.
  const std::size_t n = std::min(inbound_.size(), copy_buffer);
  writing_.assign(inbound_, 0, n);
  inbound_.erase(0, n);
  daemon_writing_ = true;
  asio::async_write(daemon_, asio::buffer(writing_),
                    [self = shared_from_this(), n](const boost::system::error_code& ec, std::size_t) {
                      self->daemon_writing_ = false;
                      if (self->phase_ != Phase::Bridge) return;
                      if (ec) return self->end_bridge();
                      // Credit goes back only after the daemon has taken the n bytes of this
                      // chunk, so a slow daemon throttles the client.
                      self->consumed(n);
                      self->pump_to_daemon();
                      self->write();
                    });
}

// Credit goes back to the client only for bytes the daemon has taken.
void ConnectionTask::consumed(std::size_t n) {
  ngtcp2_conn_extend_max_stream_offset(conn_, stream_, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

void ConnectionTask::end_bridge() {
  if (phase_ != Phase::Bridge) return;
  phase_ = Phase::Flushing;
  fin_pending_ = true;
  boost::system::error_code ec;
  // Shutting down the send side before closing lets the daemon see end of input.
  daemon_.shutdown(unix_stream::socket::shutdown_send, ec);
  daemon_.close(ec);
  // The flush gets one second; on timeout on_phase_timeout closes with relay_closed anyway.
  arm_phase_timer(flush_limit);
  write();
}

void ConnectionTask::maybe_finish_flush() {
  if (phase_ != Phase::Flushing) return;
  // Closes with code 0 once the FIN and every queued byte are acknowledged, or at once if the
  // stream is gone.
  if (stream_gone_ || (fin_sent_ && out_acked_ >= out_total_)) close_with(0, relay_closed);
}

void ConnectionTask::write() {
  if (phase_ == Phase::Gone || phase_ == Phase::Closing) return;
  const std::size_t max_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const ngtcp2_tstamp ts = timestamp();
  // Once flow control blocks the stream, later iterations send only non-stream frames such as
  // ACKs, until ngtcp2 has nothing left.
  bool stream_blocked = false;
  for (;;) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::int64_t sid = -1;
    std::uint32_t flags = 0;
    std::array<ngtcp2_vec, 16> vecs{};
    std::size_t vcount = 0;
    const bool streaming = phase_ == Phase::Bridge || phase_ == Phase::Flushing;
    if (streaming && stream_ >= 0 && !stream_blocked && !stream_gone_ &&
        (out_sent_ < out_total_ || (fin_pending_ && !fin_sent_))) {
      sid = stream_;
      std::uint64_t offset = out_base_;
      // Becomes false when unsent data does not fit into the 16 vectors. The FIN is then held back
      // for a later write.
      bool all_unsent = true;
      for (const std::string& chunk : out_) {
        const std::uint64_t end = offset + chunk.size();
        if (end > out_sent_ && vcount == vecs.size()) all_unsent = false;
        if (end > out_sent_ && vcount < vecs.size()) {
          // Skips the part of a chunk already sent. Example: a 50-byte chunk at offset 100 with
          // out_sent_ 120 yields a 30-byte vector starting 20 bytes in.
          const std::size_t skip = out_sent_ > offset ? out_sent_ - offset : 0;
          vecs[vcount++] = {reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data())) + skip,
                            chunk.size() - skip};
        }
        offset = end;
      }
      // The FIN only rides on the packet that carries the last byte.
      if (fin_pending_ && all_unsent) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize datalen = -1;
    // n is the packet size to send. datalen is how many stream bytes ngtcp2 took from the vectors,
    // or -1 if none.
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, ep_.tx.data(), std::min(max_size, ep_.tx.size()),
                                               &datalen, flags, sid, vcount ? vecs.data() : nullptr, vcount, ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream_blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        stream_gone_ = true;
        continue;
      }
      fail_with_library_error(static_cast<int>(n));
      return;
    }
    if (datalen >= 0) {
      out_sent_ += static_cast<std::uint64_t>(datalen);
      // For example, with 150 bytes queued and out_sent_ 100, a FIN-flagged write that took all 50
      // remaining bytes sets fin_sent_.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && out_sent_ == out_total_) fin_sent_ = true;
    }
    // Zero means ngtcp2 has nothing more to send right now.
    if (n == 0) break;
    ep_.send(ep_.tx.data(), static_cast<std::size_t>(n), endpoint_of(ps.path.remote));
  }
  // Records the send time, then re-arms the expiry timer from the connection's new deadline.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_expiry();
  maybe_finish_flush();
}

void ConnectionTask::arm_expiry() {
  if (phase_ == Phase::Gone || phase_ == Phase::Closing) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // UINT64_MAX means ngtcp2 has no pending deadline, so the timer is simply cancelled.
  if (expiry == UINT64_MAX) {
    expiry_timer_.cancel();
    return;
  }
  expiry_timer_.expires_at(time_point_of(expiry));
  expiry_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->on_expiry();
  });
}

void ConnectionTask::on_expiry() {
  if (phase_ == Phase::Gone || phase_ == Phase::Closing) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
  if (rv != 0) {
    fail_with_library_error(rv);
    return;
  }
  write();
}

void ConnectionTask::arm_phase_timer(std::chrono::steady_clock::duration d) {
  phase_timer_.expires_after(d);
  phase_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->on_phase_timeout();
  });
}

void ConnectionTask::on_phase_timeout() {
  switch (phase_) {
    case Phase::Handshake:
      destroy();  // no close of our own; the client's transport gives up
      break;
    case Phase::Authorize:
    case Phase::Connecting: close_with(1, authorization_failed); break;
    case Phase::Flushing: close_with(0, relay_closed); break;
    // Fires after the three-PTO window started in close_with; the task then drops out of every
    // table.
    case Phase::Closing: destroy(); break;
    // Bridge cancels its timer on entry, and Gone has already cancelled everything, so both ignore
    // a stray firing.
    case Phase::Bridge:
    case Phase::Gone: break;
  }
}

// Errors of the transport itself: the peer's close (draining), the idle
// timeout, a failed handshake or a protocol violation.
void ConnectionTask::fail_with_library_error(int rv) {
  // For draining, idle close and a dropped connection, no close is sent: the peer already left, or
  // ngtcp2 says to drop silently.
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_DROP_CONN) {
    destroy();
    return;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  // A crypto failure carries the TLS alert ngtcp2 recorded; every other library error is reported
  // as such.
  if (rv == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  send_transport_close(ccerr);
  destroy();
}

void ConnectionTask::send_transport_close(const ngtcp2_connection_close_error& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, ep_.tx.data(), ep_.tx.size(), &ccerr,
                                                      timestamp());
  // The packet is kept for replay in Closing even when send fails, since the peer may retransmit.
  if (n > 0) {
    close_packet_.assign(reinterpret_cast<const char*>(ep_.tx.data()), static_cast<std::size_t>(n));
    ep_.send(ep_.tx.data(), static_cast<std::size_t>(n), endpoint_of(ps.path.remote));
  }
}

void ConnectionTask::close_with(std::uint64_t code, std::string_view reason) {
  if (phase_ == Phase::Closing || phase_ == Phase::Gone) return;
  // The permit is freed when closing starts, so a new connection can take it while this one still
  // answers stragglers.
  release_permit();
  boost::system::error_code ec;
  daemon_.close(ec);
  expiry_timer_.cancel();
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_transport_close(ccerr);
  phase_ = Phase::Closing;
  // Answer the peer's stragglers with the same close for three PTOs.
  arm_phase_timer(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
}

// The task is kept alive across destroy, which drops the endpoint's references. Shutdown skips the
// three-PTO Closing window.
void ConnectionTask::close_for_shutdown() {
  auto self = shared_from_this();
  close_with(0, daemon_shutdown);
  destroy();
}

void ConnectionTask::release_permit() {
  if (!holds_permit_) return;
  holds_permit_ = false;
  --ep_.permits_taken;
}

void ConnectionTask::destroy() {
  if (phase_ == Phase::Gone) return;
  auto self = shared_from_this();
  release_permit();
  phase_ = Phase::Gone;
  phase_timer_.cancel();
  expiry_timer_.cancel();
  boost::system::error_code ec;
  daemon_.close(ec);
  for (const std::string& key : keys_) {
    auto it = ep_.by_cid.find(key);
    // Only entries still pointing at this task are erased.
    if (it != ep_.by_cid.end() && it->second.get() == this) ep_.by_cid.erase(it);
  }
  keys_.clear();
  // After this, only the selves captured by pending handlers remain. The cancelled timers and
  // closed socket complete those handlers, and they return early on Gone.
  ep_.connections.erase(self);
}

}  // namespace

// ---- the endpoint ----

QuicEndpoint::Impl::~Impl() {
  if (priority) gnutls_priority_deinit(priority);
  if (credentials) gnutls_certificate_free_credentials(credentials);
}

// An aborted receive, a closed socket or the closed flag ends the loop. Any other error skips the
// datagram and re-arms the receive.
void QuicEndpoint::Impl::receive() {
  socket.async_receive_from(asio::buffer(rx), rx_from, [this](const boost::system::error_code& ec, std::size_t n) {
    if (closed || ec == asio::error::operation_aborted || !socket.is_open()) return;
    if (!ec) on_datagram(rx.data(), n, rx_from);
    receive();
  });
}

void QuicEndpoint::Impl::on_datagram(const std::uint8_t* data, std::size_t len, const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  // Decodes just the version and IDs; passing scid_length lets short-header packets be matched
  // against this endpoint's IDs.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, scid_length);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) return negotiate_version(vc, from);
  if (rv != 0) return;
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    // A copy keeps the task alive even if on_packet removes it from by_cid and connections.
    std::shared_ptr<ConnectionTask> c = it->second;
    c->on_packet(from, data, len);
    return;
  }
  ngtcp2_pkt_hd hd;
  // Anything that is not an acceptable client Initial, and matches no known ID, is dropped
  // silently.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  // At the cap, the client gets a CONNECTION_REFUSED close built without any connection state.
  if (permits_taken >= quic_max_connection_tasks) return refuse(hd, from);
  auto c = std::make_shared<ConnectionTask>(*this);
  if (!c->init(hd, from)) return;  // never registered; dropping it frees it
  c->on_packet(from, data, len);
}

void QuicEndpoint::Impl::refuse(const ngtcp2_pkt_hd& hd, const udp::endpoint& from) {
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(tx.data(), tx.size(), hd.version, &hd.scid, &hd.dcid,
                                                        NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) send(tx.data(), static_cast<std::size_t>(n), from);
}

void QuicEndpoint::Impl::negotiate_version(const ngtcp2_version_cid& vc, const udp::endpoint& from) {
  // Only QUIC version 1 is offered.
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  // The first header byte's unused bits are randomised.
  fill_random(&unused, 1);
  ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(tx.data(), tx.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, 1);
  if (n > 0) send(tx.data(), static_cast<std::size_t>(n), from);
}

void QuicEndpoint::Impl::send(const std::uint8_t* data, std::size_t len, const udp::endpoint& to) {
  boost::system::error_code ec;
  socket.send_to(asio::buffer(data, len), to, 0, ec);  // a dropped datagram is QUIC's to recover
}

void QuicEndpoint::Impl::close_all() {
  closed = true;
  // Copies the set because close_for_shutdown calls destroy, which erases from connections during
  // the loop.
  std::vector<std::shared_ptr<ConnectionTask>> all(connections.begin(), connections.end());
  for (auto& c : all) c->close_for_shutdown();
  connections.clear();
  by_cid.clear();
  boost::system::error_code ec;
  socket.close(ec);
}

QuicEndpoint::QuicEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

QuicEndpoint::~QuicEndpoint() {
  if (!impl_) return;
  // close_all runs on the worker thread, which owns every task. join then waits for io.run to
  // return.
  if (impl_->worker.joinable()) {
    asio::post(impl_->io, [impl = impl_.get()] { impl->close_all(); });
    impl_->worker.join();
  } else {
    impl_->close_all();
  }
}

Result<std::uint16_t> QuicEndpoint::local_port() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(impl_->socket_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return make_error(last_os_error());
  // Reads the bound port from the kernel, so a socket bound to port 0 reports its assigned port.
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

Result<std::unique_ptr<QuicEndpoint>> QuicEndpoint::start(UniqueFd udp_socket, QuicEndpointConfig config) {
  auto impl = std::make_unique<Impl>(std::move(config));
  auto fail = [](std::string_view what, std::string_view detail) {
    return make_error(vorn::format("{}: {}", what, detail));
  };

  if (int rv = gnutls_certificate_allocate_credentials(&impl->credentials); rv != 0)
    return fail("TLS credentials", gnutls_strerror(rv));
  const gnutls_datum_t cert{impl->config.certificate_der.data(),
                            static_cast<unsigned>(impl->config.certificate_der.size())};
  const gnutls_datum_t key{impl->config.private_key_pkcs8_der.data(),
                           static_cast<unsigned>(impl->config.private_key_pkcs8_der.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem2(impl->credentials, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                    GNUTLS_PKCS_PLAIN);
      rv < 0)
    return fail("TLS certificate", gnutls_strerror(rv));
  // The TLS layer is now the key's only holder.
  std::fill(impl->config.private_key_pkcs8_der.begin(), impl->config.private_key_pkcs8_der.end(), 0);
  impl->config.private_key_pkcs8_der.clear();
  // QUIC requires TLS 1.3 without the middlebox compatibility mode, so every other version is
  // disabled.
  if (int rv = gnutls_priority_init(&impl->priority, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE",
                                    nullptr);
      rv != 0)
    return fail("TLS settings", gnutls_strerror(rv));

  const int fd = udp_socket.get();
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return fail("endpoint", last_os_error());
  boost::system::error_code ec;
  // The Asio protocol must match the socket's existing family, found from getsockname.
  const udp protocol = local.ss_family == AF_INET6 ? udp::v6() : udp::v4();
  // release hands the descriptor to Asio. If assign fails, neither owner holds it, so it is closed
  // by hand.
  impl->socket.assign(protocol, udp_socket.release(), ec);
  if (ec) {
    ::close(fd);
    return fail("endpoint", ec.message());
  }
  impl->socket.non_blocking(true, ec);
  if (ec) return fail("endpoint", ec.message());
  impl->socket_fd = fd;
  impl->local_addr = local;
  impl->local_len = len;
  // The first receive is queued before the worker starts, so io.run has work and does not return
  // immediately.
  impl->receive();

  // The raw pointer stays valid because ~QuicEndpoint joins the worker before impl_ is freed.
  Impl* raw = impl.get();
  auto worker = spawn_named_thread("vornd-quic", [raw] {
    // Exceptions end the handler that threw, never the worker.
    for (;;) {
      try {
        // run returns only when the io_context runs out of work; after an exception the loop calls
        // run again.
        raw->io.run();
        return;
      } catch (...) {
      }
    }
  });
  if (!worker) return fail("runtime", worker.error_text());
  impl->worker = std::move(*worker);
  return std::unique_ptr<QuicEndpoint>(new QuicEndpoint(std::move(impl)));
}

}  // namespace vorn::daemon
