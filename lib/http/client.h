#pragma once

// The HTTP/1.1 client: pooled keep-alive connections per host, a total deadline per exchange, a
// dial time-out, no proxy, and by default no redirects (a 3xx answer is handed back as the
// answer). A client that must follow redirects the ordinary way sets max_redirects.
//
// TLS (https URLs) runs on OpenSSL with peer verification, SNI and host-name verification always
// on (IP-literal hosts are checked against the certificate's IP addresses and get no SNI). Trust
// comes from the system store (OpenSSL's compiled-in default file and directory; the SSL_CERT_*
// environment variables are not consulted) or, when trust_pem is set, from those certificates
// only. An optional client certificate and key are presented when the server asks.
//
// Thread safety: any method, any thread; exchanges may run concurrently. Do() may be awaited from
// any executor; it resumes there. The client is held by shared_ptr and stays alive while
// exchanges run. Blocking: never.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/url.h"
#include "http/limits.h"
#include "http/message.h"
#include "runtime/runtime.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace qtb::http {

enum class TlsVersion { k12, k13 };

struct TlsSettings {
  TlsVersion min_version = TlsVersion::k12;
  std::string trust_pem;        // PEM certificates to trust instead of the system store.
  std::string client_cert_pem;  // PEM certificate chain (leaf first), or "".
  std::string client_key_pem;   // PEM private key of the leaf, or "".
};

// An OpenSSL client context for these settings: the minimum version, peer verification on, trust
// from the compiled-in system store (never from SSL_CERT_* variables) or from the private PEM
// anchors alone, and the optional client certificate. Host-name checks are set per connection.
Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const TlsSettings& settings);

struct ClientSettings {
  Duration timeout = std::chrono::seconds(30);       // Whole exchange, dial included; zero: none.
  Duration dial_timeout = std::chrono::seconds(30);  // TCP connect (and TLS handshake).
  Duration response_header_timeout = Duration::zero();  // From request sent to answer head.
  std::size_t max_idle_per_host = 2;
  Duration idle_timeout = std::chrono::seconds(90);
  std::size_t max_response_body = 32u << 20;
  std::size_t max_response_header = kHeaderLimitMax;  // Lowered to kHeaderLimitMax.
  // Most bytes an exchange's read buffer holds; within [kReadBufferMin, kReadBufferMax].
  std::size_t read_buffer_limit = kReadBufferMax;
  Duration tcp_keepalive = Duration::zero();  // Idle time before TCP keep-alive probes; zero: off.
  // 0: a redirect answer is the answer. N > 0: follow up to N redirects within the exchange's
  // deadline (301/302/303 become GET without body, HEAD stays HEAD; 307/308 keep method and
  // body; Authorization and Cookie are dropped when the scheme, host or port changes), then fail.
  int max_redirects = 0;
  TlsSettings tls;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;  // Host, Content-Length, Connection and Transfer-Encoding are set by the client.
  std::string body;
  // When set, the body is sent from here instead of body: with Content-Length when its size is
  // known, else chunked. A source cannot be replayed: no retry once any byte of the request was
  // written, and redirects that keep the body (307, 308) are not followed.
  std::shared_ptr<BodySource> body_source;
  // When set, a 2xx answer's body (not HEAD's) is handed here piece by piece, on the exchange's
  // strand, instead of filling ClientResponse::body; other statuses fill body as usual. The
  // answer-body cap (max_response_body) still applies. A failed sink fails the exchange with its
  // error's code.
  std::function<Task<Result<>>(std::string_view piece)> body_sink;
  // Bounds of this exchange over the client's defaults (unset: the client's setting), so one
  // pooled client serves callers with different limits.
  std::optional<std::size_t> max_response_body;
  std::optional<Duration> response_header_timeout;  // Zero: none.
  // An answer whose body is over the bound comes back with its status and headers, an empty body
  // and body_over_limit set, instead of failing with kLimit: for callers whose next step depends
  // on the status (a server error is retried elsewhere whatever its size).
  bool keep_oversized_status = false;
  // Streamed exchanges (Client::Open) only: the longest time without a byte of the request body
  // or of the answer body moving, whichever side holds it up (the far end not reading or not
  // sending, the caller not supplying the request body or not reading the answer); then the
  // connection is closed and the exchange fails with kDeadline. Unset or zero: none.
  std::optional<Duration> progress_timeout;
};

struct ClientResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  std::string body;  // Empty for HEAD.
  // The body was over the bound and was not kept (only with keep_oversized_status).
  bool body_over_limit = false;
};

// An answer whose body has not been read yet (Client::Open).
struct StreamedResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  // The answer's body, read on demand from any executor: each read runs on the connection's
  // strand and resumes the reader on its own. Never null; already at its end for HEAD, 1xx, 204
  // and 304 answers. Size() is the declared length of a body framed by Content-Length. A read
  // failure reports the exchange's failure (deadline, cancellation, transport, kLimit over the
  // body bound). The connection goes back to the pool once the body has been read to its end;
  // dropping the source before that closes the connection.
  std::shared_ptr<BodySource> body;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails on unusable TLS material (bad PEM, key not matching the certificate).
  static Result<std::shared_ptr<Client>> Make(Executor ex, ClientSettings settings);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // One exchange, bounded by ctx and settings.timeout. Any status is a successful answer.
  // Failures: kDeadline (time-out), kCancelled (ctx cancelled), kInvalid (bad URL or scheme, a
  // header field too large to send),
  // kLimit (answer too large: its body, its head, or a chunk line or trailer over the read
  // buffer), kUnavailable (dial, TLS or transport failure); the message reads
  // `<METHOD> "<url>": <reason>`. A request that fails on a reused connection before any answer
  // byte arrived is retried once on a new connection when it is idempotent or was not written.
  Task<Result<ClientResponse>> Do(Context ctx, ClientRequest request);

  // One exchange that returns as soon as the final answer's head is in, with its body left to
  // read (StreamedResponse::body), for any status. The exchange's bounds (ctx, settings.timeout,
  // the answer head time-out, progress_timeout) keep running while the body is read. Redirects
  // are never followed: a 3xx is an answer like any other. The request's body_source is read on
  // the executor Open was awaited from, never on the connection's strand, so a source that
  // belongs to another connection (a request body being received) stays on its own strand.
  // Failures, retries and messages as for Do.
  Task<Result<StreamedResponse>> Open(Context ctx, ClientRequest request);

  // Closes every idle pooled connection.
  void CloseIdle() EXCLUDES(mu_);

  // Counters for tests and status: connections dialled, idle connections kept.
  std::uint64_t dials() const { return dials_.load(); }
  std::size_t IdleCount() const EXCLUDES(mu_);

  // Internal: a pooled connection and the OpenSSL context (defined in client.cc).
  struct Conn;
  struct Tls;

 private:
  Client(Executor ex, ClientSettings settings);
  Task<Result<ClientResponse>> DoOnce(Context xctx, const ClientRequest& request);
  // A connection for key: an idle one when reuse is allowed, else dialled.
  Task<Result<std::shared_ptr<Conn>>> Connect(Context xctx, const Url& url,
                                              const ClientRequest& request, bool reuse,
                                              bool* reused);
  std::shared_ptr<Conn> TakeIdle(const std::string& key) EXCLUDES(mu_);
  void PutIdle(std::shared_ptr<Conn> conn) EXCLUDES(mu_);

  Executor ex_;
  const ClientSettings settings_;
  // The OpenSSL context of https exchanges. Made in Make() when the settings bring their own
  // material (so that bad material fails there), else at the first https dial: a client that
  // only speaks http, or lives for one exchange, never loads the system's trust store.
  Result<std::shared_ptr<Tls>> TlsContext() EXCLUDES(tls_mu_);
  Mutex tls_mu_;
  std::shared_ptr<Tls> tls_ GUARDED_BY(tls_mu_);
  std::atomic<std::uint64_t> dials_{0};
  mutable Mutex mu_;  // Guards the idle pool.
  std::map<std::string, std::deque<std::shared_ptr<Conn>>> idle_ GUARDED_BY(mu_);
};

}  // namespace qtb::http
