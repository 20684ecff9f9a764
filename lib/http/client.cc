#include "http/client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <tuple>

#include "base/url.h"
#include "http/stream.h"
#include "http/transfer.h"
#include "http/watchdog.h"

namespace qtb::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

struct Client::Tls {
  std::shared_ptr<ssl::context> ctx;
};

struct Client::Conn {
  std::shared_ptr<ByteStream> stream;
  Executor strand;
  int fd = -1;
  std::string key;
  SteadyClock::time_point idle_since;
};

namespace {

constexpr std::size_t kReadBuffer = 64 * 1024;
// Reads of a body of declared length handed to a sink.
constexpr std::size_t kSinkPiece = 256 * 1024;
// Interim answers read before the final one; a server sending more is broken or hostile.
constexpr int kMaxInterimAnswers = 16;

std::string OpenSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown OpenSSL error" : out;
}

Result<> LoadTrust(SSL_CTX* ctx, const std::string& pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    int ok = X509_STORE_add_cert(store, cert);
    X509_free(cert);
    if (!ok) {
      BIO_free(bio);
      return Fail(Code::kInvalid, "tls trust anchor: " + OpenSslErrors());
    }
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (count == 0) return Fail(Code::kInvalid, "tls trust anchor: no PEM certificate");
  return {};
}

// Ends a connection attempt or an exchange when its deadline passes or its context is
// cancelled, by closing the connection. Used on the connection's strand only.
using Guard = Watchdog;

bool Idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

// True when an idle connection has been closed by the far end or has unexpected bytes waiting.
bool Stale(int fd) {
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  return r != 0;
}

struct Outcome {
  Result<ClientResponse> response = Fail("no exchange");
  bool reusable = false;
  bool retryable = false;
};

Error Failure(const ClientRequest& req, Code code, std::string_view why) {
  return Error::Of(code, req.method + " \"" + req.url + "\": " + std::string(why));
}

Error GuardedFailure(const ClientRequest& req, Guard::Reason reason, std::string_view why) {
  if (reason == Guard::Reason::kDeadline) {
    return Failure(req, Code::kDeadline, "deadline exceeded");
  }
  if (reason == Guard::Reason::kCancelled)
    return Failure(req, Code::kCancelled, "context cancelled");
  return Failure(req, Code::kUnavailable, why);
}

// Fails with the context's own reason once it has ended.
Result<> CheckLive(const ClientRequest& req, const Context& ctx) {
  auto live = ctx.Check();
  if (live) return {};
  return Fail(
      Failure(req, live.error().code,
              live.error().code == Code::kDeadline ? "deadline exceeded" : "context cancelled"));
}

SteadyClock::time_point DeadlineOf(const Context& ctx) {
  auto d = ctx.Deadline();
  return d ? *d : SteadyClock::time_point::max();
}

}  // namespace

Result<std::shared_ptr<ssl::context>> MakeTlsContext(const TlsSettings& t) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native,
                                t.min_version == TlsVersion::k13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (t.trust_pem.empty()) {
    // The compiled-in system locations; SSL_CTX_set_default_verify_paths would also honour
    // SSL_CERT_FILE and SSL_CERT_DIR from the environment, which must not change whom we trust.
    SSL_CTX_load_verify_locations(native, X509_get_default_cert_file(), nullptr);
    SSL_CTX_load_verify_dir(native, X509_get_default_cert_dir());
    ERR_clear_error();
  } else if (auto ok = LoadTrust(native, t.trust_pem); !ok) {
    return Fail(ok.error());
  }
  if (!t.client_cert_pem.empty() || !t.client_key_pem.empty()) {
    error_code ec;
    ctx->use_certificate_chain(net::buffer(t.client_cert_pem), ec);
    if (ec) return Fail(Code::kInvalid, "tls client certificate: " + ec.message());
    ctx->use_private_key(net::buffer(t.client_key_pem), ssl::context::pem, ec);
    if (ec) return Fail(Code::kInvalid, "tls client key: " + ec.message());
    if (SSL_CTX_check_private_key(native) != 1) {
      ERR_clear_error();
      return Fail(Code::kInvalid, "tls client key does not match the certificate");
    }
  }
  return ctx;
}

Client::Client(Executor ex, ClientSettings settings)
    : ex_(std::move(ex)), settings_(std::move(settings)) {}

Client::~Client() { CloseIdle(); }

Result<std::shared_ptr<Client>> Client::Make(Executor ex, ClientSettings settings) {
  auto client = std::shared_ptr<Client>(new Client(std::move(ex), std::move(settings)));
  const TlsSettings& tls = client->settings_.tls;
  if (!tls.trust_pem.empty() || !tls.client_cert_pem.empty() || !tls.client_key_pem.empty()) {
    if (auto made = client->TlsContext(); !made) return Fail(made.error());
  }
  return client;
}

Result<std::shared_ptr<Client::Tls>> Client::TlsContext() {
  MutexLock lock(&tls_mu_);
  if (tls_) return tls_;
  auto ctx = MakeTlsContext(settings_.tls);
  if (!ctx) return Fail(ctx.error());
  auto tls = std::make_shared<Tls>();
  tls->ctx = std::move(*ctx);
  tls_ = tls;
  return tls;
}

std::size_t Client::IdleCount() const {
  MutexLock lock(&mu_);
  std::size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

void Client::CloseIdle() {
  std::map<std::string, std::deque<std::shared_ptr<Conn>>> all;
  {
    MutexLock lock(&mu_);
    all.swap(idle_);
  }
  for (auto& [key, list] : all) {
    for (auto& c : list) net::post(c->strand, [c] { c->stream->Close(); });
  }
}

std::shared_ptr<Client::Conn> Client::TakeIdle(const std::string& key) {
  std::vector<std::shared_ptr<Conn>> drop;
  std::shared_ptr<Conn> found;
  auto now = SteadyClock::now();
  {
    MutexLock lock(&mu_);
    auto it = idle_.find(key);
    if (it != idle_.end()) {
      auto& list = it->second;
      while (!list.empty()) {
        auto c = std::move(list.back());
        list.pop_back();
        if (now - c->idle_since > settings_.idle_timeout || Stale(c->fd)) {
          drop.push_back(std::move(c));
          continue;
        }
        found = std::move(c);
        break;
      }
      if (list.empty()) idle_.erase(it);
    }
  }
  for (auto& c : drop) net::post(c->strand, [c] { c->stream->Close(); });
  return found;
}

void Client::PutIdle(std::shared_ptr<Conn> conn) {
  std::vector<std::shared_ptr<Conn>> drop;
  auto now = SteadyClock::now();
  conn->idle_since = now;
  {
    MutexLock lock(&mu_);
    // Sweep connections idle for too long, on every host.
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& list = it->second;
      while (!list.empty() && now - list.front()->idle_since > settings_.idle_timeout) {
        drop.push_back(std::move(list.front()));
        list.pop_front();
      }
      it = list.empty() ? idle_.erase(it) : std::next(it);
    }
    auto& list = idle_[conn->key];
    if (list.size() < settings_.max_idle_per_host) {
      list.push_back(std::move(conn));
    } else {
      drop.push_back(std::move(conn));
      if (list.empty()) idle_.erase(drop.back()->key);
    }
  }
  for (auto& c : drop) net::post(c->strand, [c] { c->stream->Close(); });
}

namespace {

// Dials a new connection on strand: resolve, connect, and for https the TLS handshake.
Task<Result<std::shared_ptr<Client::Conn>>> Dial(Executor strand, Context ctx, Url url,
                                                 const ClientRequest& req, ClientSettings settings,
                                                 std::shared_ptr<Client::Tls> tls) {
  co_await net::this_coro::throw_if_cancelled(false);
  auto conn = std::make_shared<Client::Conn>();
  conn->strand = strand;
  std::string host = url.Hostname();
  std::uint16_t port = url.PortOrDefault();
  conn->key = url.scheme + "://" + JoinHostPort(host, port);

  auto socket = std::make_shared<tcp::socket>(strand);
  auto resolver = std::make_shared<tcp::resolver>(strand);
  auto dial_deadline = settings.dial_timeout.count() > 0
                           ? SteadyClock::now() + settings.dial_timeout
                           : SteadyClock::time_point::max();
  Guard guard(
      strand,
      [socket, resolver] {
        resolver->cancel();
        error_code ignored;
        socket->close(ignored);
      },
      ctx);
  guard.ArmAt(std::min(dial_deadline, DeadlineOf(ctx)));

  std::vector<tcp::endpoint> endpoints;
  error_code ec;
  auto literal = net::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    auto [rec, results] = co_await resolver->async_resolve(host, std::to_string(port),
                                                           net::as_tuple(net::use_awaitable));
    if (rec) co_return Fail(GuardedFailure(req, guard.reason(), "dial: " + rec.message()));
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }
  {
    auto [cec, endpoint] =
        co_await net::async_connect(*socket, endpoints, net::as_tuple(net::use_awaitable));
    if (cec) co_return Fail(GuardedFailure(req, guard.reason(), "dial: " + cec.message()));
  }
  socket->set_option(tcp::no_delay(true), ec);
  if (settings.tcp_keepalive.count() > 0) {
    socket->set_option(net::socket_base::keep_alive(true), ec);
    int idle = static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(settings.tcp_keepalive).count());
    if (idle < 1) idle = 1;
    ::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(socket->native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  }
  conn->fd = socket->native_handle();

  if (url.scheme == "http") {
    conn->stream = MakeTcpStream(std::move(*socket));
    co_return conn;
  }

  using TlsStream = ssl::stream<tcp::socket>;
  auto stream = std::make_shared<TlsStream>(std::move(*socket), *tls->ctx);
  SSL* native = stream->native_handle();
  error_code ip_ec;
  net::ip::make_address(host, ip_ec);
  if (ip_ec) {
    SSL_set_tlsext_host_name(native, host.c_str());
    SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(native, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
  }
  Guard tls_guard(
      strand,
      [stream] {
        error_code ignored;
        stream->lowest_layer().close(ignored);
      },
      ctx);
  tls_guard.ArmAt(std::min(dial_deadline, DeadlineOf(ctx)));
  auto [hec] =
      co_await stream->async_handshake(ssl::stream_base::client, net::as_tuple(net::use_awaitable));
  if (hec) {
    std::string why = "tls handshake: " + hec.message();
    long verify = SSL_get_verify_result(native);
    if (verify != X509_V_OK) {
      why += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    }
    ERR_clear_error();
    co_return Fail(GuardedFailure(req, tls_guard.reason(), why));
  }
  conn->stream =
      std::make_shared<AsioByteStream<TlsStream>>(std::move(*stream), [tls](TlsStream& s) {
        error_code ignored;
        s.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        s.lowest_layer().close(ignored);
      });
  co_return conn;
}

// How writing a request went.
struct SendOutcome {
  std::optional<Error> error;  // The exchange fails with it (unless early_answer).
  bool retryable = false;      // The request may go again on a new connection.
  // The write was cut short by the server's close after some bytes: an answer it sent before
  // closing may already wait in the receive queue, so the answer is read before error stands.
  bool early_answer = false;
};

// Writes the request's head and body on the connection's strand: a body in a string with the
// head in one write, a body source in pieces after the head.
Task<SendOutcome> SendRequest(ByteStream& stream, Guard& guard, const Url& url,
                              const ClientRequest& req, bool reused) {
  SendOutcome out;
  bhttp::request<bhttp::empty_body> r;
  r.version(11);
  r.method_string(req.method);
  r.target(url.RequestTarget());
  std::string authority = url.Authority();
  // A field Beast cannot hold (it would throw) or that would break the head is the caller's
  // mistake: refuse it before anything is sent.
  if (!FieldWritable("Host", authority)) {
    out.error = Failure(req, Code::kInvalid, "invalid or oversized header field");
    co_return out;
  }
  r.set(bhttp::field::host, authority);
  for (const auto& [name, value] : req.headers.fields()) {
    if (EqualFold(name, "Host") || EqualFold(name, "Content-Length") ||
        EqualFold(name, "Connection") || EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    if (!FieldWritable(name, value)) {
      out.error = Failure(req, Code::kInvalid, "invalid or oversized header field");
      co_return out;
    }
    r.insert(name, value);
  }
  bool body_method = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  r.keep_alive(true);
  if (req.body_source) {
    // The head, then the body in pieces. Once any byte is out the source cannot be replayed.
    auto size = req.body_source->Size();
    bhttp::request<bhttp::empty_body> head(std::move(r.base()));
    if (size) {
      head.content_length(*size);
    } else {
      head.chunked(true);
    }
    bhttp::request_serializer<bhttp::empty_body> serializer(head);
    auto [wec, written] =
        co_await bhttp::async_write_header(stream, serializer, net::as_tuple(net::use_awaitable));
    if (wec) {
      out.retryable = reused && written == 0;
      out.error = GuardedFailure(req, guard.reason(), "write: " + wec.message());
      co_return out;
    }
    detail::Sent sent = co_await detail::SendBody(stream, *req.body_source, !size);
    if (sent.error) {
      out.error = sent.stream_failed ? GuardedFailure(req, guard.reason(), sent.error->message)
                                     : Failure(req, sent.error->code, sent.error->message);
    }
    co_return out;
  }
  // The body is written from the caller's string where it lies, with the head in one write.
  bhttp::request<bhttp::span_body<const char>> sr(std::move(r.base()));
  if (!req.body.empty() || body_method) sr.content_length(req.body.size());
  sr.body() = boost::beast::span<const char>(req.body.data(), req.body.size());
  bhttp::request_serializer<bhttp::span_body<const char>> serializer(sr);
  auto [wec, written] =
      co_await bhttp::async_write(stream, serializer, net::as_tuple(net::use_awaitable));
  if (wec) {
    out.retryable = reused && (written == 0 || Idempotent(req.method));
    out.error = GuardedFailure(req, guard.reason(), "write: " + wec.message());
    // A server may answer before the body is all in (a refusal of its size) and close; the
    // close resets our write, but its answer already waits in the receive queue: read it.
    out.early_answer = written > 0 && guard.reason() == Guard::Reason::kNone &&
                       (wec == net::error::broken_pipe || wec == net::error::connection_reset);
  }
  co_return out;
}

using HeadParser = bhttp::response_parser<bhttp::empty_body>;

// A new parser for the head of an answer, within the bounds of the exchange.
void FreshParser(std::optional<HeadParser>& parser, const ClientRequest& req,
                 const ClientSettings& settings, std::size_t body_limit) {
  parser.emplace();
  parser->header_limit(static_cast<std::uint32_t>(ClampHeaderLimit(settings.max_response_header)));
  parser->body_limit(body_limit);
  if (req.method == "HEAD") parser->skip(true);
}

struct HeadRead {
  error_code ec;
  std::size_t n = 0;  // Bytes the failed read had consumed.
  int interim = 0;    // Interim answers read and dropped.
  bool too_many = false;
};

// Reads the final answer's head. Interim answers (1xx but 101, such as "100 Continue" or
// "103 Early Hints") come before the final one on the same connection: they are read and
// dropped, each within the head limit.
Task<HeadRead> ReadFinalHead(ByteStream& stream, beast::flat_buffer& buffer,
                             std::optional<HeadParser>& parser, const ClientRequest& req,
                             const ClientSettings& settings, std::size_t body_limit) {
  HeadRead out;
  for (;; ++out.interim) {
    std::tie(out.ec, out.n) = co_await bhttp::async_read_header(stream, buffer, *parser,
                                                                net::as_tuple(net::use_awaitable));
    if (out.ec) co_return out;
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) co_return out;
    if (out.interim >= kMaxInterimAnswers) {
      out.too_many = true;
      co_return out;
    }
    FreshParser(parser, req, settings, body_limit);
  }
}

// One request and answer on conn, run on the connection's strand.
Task<Outcome> Exchange(std::shared_ptr<Client::Conn> conn, Context ctx, Url url,
                       const ClientRequest& req, ClientSettings settings, bool reused) {
  co_await net::this_coro::throw_if_cancelled(false);
  Outcome out;
  auto stream = conn->stream;
  Guard guard(
      conn->strand, [stream] { stream->Close(); }, ctx);
  auto deadline = DeadlineOf(ctx);
  guard.ArmAt(deadline);

  // Set when the body's write was cut short by the server's close after an early answer.
  std::optional<Error> write_error;
  {
    SendOutcome sent = co_await SendRequest(*stream, guard, url, req, reused);
    if (sent.error) {
      out.retryable = sent.retryable;
      out.response = Fail(*sent.error);
      if (!sent.early_answer) co_return out;
      write_error = std::move(sent.error);
    }
  }

  // Beast reads no more than the buffer's free capacity (512 bytes at the least): without room
  // reserved, a large body arrives in hundreds of thousands of small reads.
  beast::flat_buffer buffer = MakeReadBuffer(settings.read_buffer_limit);
  buffer.reserve(std::min(kReadBuffer, buffer.max_size()));
  // The head; the body parser follows. A new one for each interim answer.
  std::optional<HeadParser> parser;
  const std::size_t body_limit = req.max_response_body.value_or(settings.max_response_body);
  FreshParser(parser, req, settings, body_limit);
  const Duration header_timeout =
      req.response_header_timeout.value_or(settings.response_header_timeout);
  if (header_timeout.count() > 0) {
    guard.ArmAt(std::min(deadline, SteadyClock::now() + header_timeout));
  }
  // An answer over the body bound, for a caller that asked to see its status. The connection is
  // not reused: the rest of the body was never read.
  auto oversized = [&]() -> bool {
    if (!req.keep_oversized_status || !parser->is_header_done()) return false;
    const auto& msg = parser->get();
    ClientResponse res;
    res.status = static_cast<int>(msg.result_int());
    res.reason = std::string(msg.reason());
    for (const auto& f : msg) res.headers.Add(std::string(f.name_string()), std::string(f.value()));
    res.body_over_limit = true;
    out.reusable = false;
    out.response = std::move(res);
    return true;
  };
  HeadRead head_read = co_await ReadFinalHead(*stream, buffer, parser, req, settings, body_limit);
  if (head_read.too_many) {
    out.response = Fail(Failure(req, Code::kUnavailable, "too many interim answers"));
    co_return out;
  }
  const error_code hec = head_read.ec;
  const std::size_t hn = head_read.n;
  const int interim = head_read.interim;
  if (hec && write_error) {
    // No early answer after all: the write's own failure stands (its retry rule was set above).
    out.response = Fail(std::move(*write_error));
    co_return out;
  }
  if (hec) {
    bool nothing = buffer.size() == 0 && hn == 0 && interim == 0;
    out.retryable =
        reused && nothing && Idempotent(req.method) && guard.reason() == Guard::Reason::kNone;
    if (guard.reason() != Guard::Reason::kNone) {
      out.response = Fail(GuardedFailure(req, guard.reason(), ""));
    } else if (hec == bhttp::error::header_limit || hec == bhttp::error::buffer_overflow) {
      out.response = Fail(Failure(req, Code::kLimit, "answer head too large"));
    } else if (hec == bhttp::error::body_limit) {
      // A declared length over the limit is refused as soon as the head arrives.
      if (!oversized()) out.response = Fail(Failure(req, Code::kLimit, "answer body too large"));
    } else {
      out.response = Fail(Failure(req, Code::kUnavailable, "read answer: " + hec.message()));
    }
    co_return out;
  }
  if (header_timeout.count() > 0) guard.ArmAt(deadline);
  ClientResponse res;
  {
    const auto& head = parser->get();
    res.status = static_cast<int>(head.result_int());
    res.reason = std::string(head.reason());
    for (const auto& f : head)
      res.headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  bool keep_alive = parser->get().keep_alive();
  auto fail_body = [&](error_code bec) {
    if (guard.reason() != Guard::Reason::kNone) {
      out.response = Fail(GuardedFailure(req, guard.reason(), ""));
    } else if (bec == bhttp::error::body_limit && req.keep_oversized_status) {
      // The head alone, for a caller that asked to see the status of an oversized answer. The
      // connection is not reused: the rest of the body was never read.
      res.body.clear();
      res.body_over_limit = true;
      out.reusable = false;
      out.response = std::move(res);
    } else if (bec == bhttp::error::body_limit) {
      out.response = Fail(Failure(req, Code::kLimit, "answer body too large"));
    } else if (bec == bhttp::error::buffer_overflow) {
      out.response = Fail(Failure(req, Code::kLimit, "answer chunk line or trailer too large"));
    } else {
      out.response = Fail(Failure(req, Code::kUnavailable, "read answer: " + bec.message()));
    }
  };
  bool sink = req.body_sink && res.status >= 200 && res.status < 300 && req.method != "HEAD";
  if (sink && !parser->is_done() && parser->content_length() && !parser->chunked()) {
    // A body of declared length goes to the sink in large reads, around the parser->
    detail::FixedBodyReader reader(*stream, buffer, *parser->content_length());
    std::vector<char> piece(kSinkPiece);
    while (reader.left() > 0) {
      auto got = co_await reader.Read(piece);
      if (got.ec) {
        fail_body(got.ec == net::error::eof ? error_code(bhttp::error::partial_message) : got.ec);
        co_return out;
      }
      auto taken = co_await req.body_sink(std::string_view(piece.data(), got.n));
      if (!taken) {
        out.response =
            Fail(Failure(req, taken.error().code, "answer body sink: " + taken.error().message));
        co_return out;
      }
    }
  } else if (sink) {
    bhttp::response_parser<bhttp::buffer_body> body_parser(std::move(*parser));
    body_parser.body_limit(body_limit);
    std::vector<char> piece(kReadBuffer);
    while (!body_parser.is_done()) {
      auto& body = body_parser.get().body();
      body.data = piece.data();
      body.size = piece.size();
      body.more = true;
      auto [bec, bn] = co_await bhttp::async_read_some(*stream, buffer, body_parser,
                                                       net::as_tuple(net::use_awaitable));
      if (bec == bhttp::error::need_buffer) bec = {};
      if (bec) {
        fail_body(bec);
        co_return out;
      }
      std::size_t got = piece.size() - body_parser.get().body().size;
      if (got == 0) continue;
      auto taken = co_await req.body_sink(std::string_view(piece.data(), got));
      if (!taken) {
        out.response =
            Fail(Failure(req, taken.error().code, "answer body sink: " + taken.error().message));
        co_return out;
      }
    }
  } else if (!parser->is_done() && parser->content_length() && !parser->chunked()) {
    // A body of declared length (within the bound, checked with the head) is read straight into
    // the answer's string, in reads as large as the socket gives.
    const auto length = static_cast<std::size_t>(*parser->content_length());
    if (error_code bec = co_await detail::ReadBodyInto(*stream, buffer, length, res.body)) {
      fail_body(bec == net::error::eof ? error_code(bhttp::error::partial_message) : bec);
      co_return out;
    }
  } else {
    bhttp::response_parser<bhttp::string_body> body_parser(std::move(*parser));
    body_parser.body_limit(body_limit);
    auto [bec, bn] =
        co_await bhttp::async_read(*stream, buffer, body_parser, net::as_tuple(net::use_awaitable));
    if (bec) {
      fail_body(bec);
      co_return out;
    }
    res.body = std::move(body_parser.get().body());
  }
  // After "101 Switching Protocols" the connection speaks something else.
  out.reusable = keep_alive && res.status != 101 && buffer.size() == 0 &&
                 guard.reason() == Guard::Reason::kNone && !write_error;
  out.retryable = false;
  out.response = std::move(res);
  co_return out;
}

}  // namespace

Task<Result<ClientResponse>> Client::Do(Context ctx, ClientRequest request) {
  auto self = shared_from_this();
  Context xctx =
      settings_.timeout.count() > 0 ? ctx.WithTimeout(settings_.timeout) : ctx.WithCancel();
  for (int hops = 0;; ++hops) {
    auto res = co_await DoOnce(xctx, request);
    if (!res && res.error().code == Code::kUnavailable) {
      // A transport failure caused by the context ending (for instance an Asio cancellation
      // that reached the socket first) reports the context's reason.
      if (auto live = xctx.Check(); !live) {
        co_return Fail(Failure(
            request, live.error().code,
            live.error().code == Code::kDeadline ? "deadline exceeded" : "context cancelled"));
      }
    }
    if (!res || settings_.max_redirects <= 0) co_return res;
    int status = res->status;
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
      co_return res;
    }
    std::string location = res->headers.Get("Location");
    if (location.empty()) co_return res;
    // A streamed body has been spent: a redirect that must send it again is the answer.
    if (request.body_source && (status == 307 || status == 308)) co_return res;
    if (hops >= settings_.max_redirects) {
      co_return Fail(Failure(request, Code::kUnavailable,
                             "stopped after " + std::to_string(hops) + " redirects"));
    }
    auto next = ResolveReference(request.url, location);
    if (!next) co_return Fail(Failure(request, Code::kInvalid, next.error().message));
    auto from = ParseUrl(request.url);
    auto to = ParseUrl(*next);
    if (!from || !to) co_return Fail(Failure(request, Code::kInvalid, "invalid redirect"));
    if (from->scheme != to->scheme || from->Hostname() != to->Hostname() ||
        from->PortOrDefault() != to->PortOrDefault()) {
      request.headers.Remove("Authorization");
      request.headers.Remove("Cookie");
    }
    if (status == 301 || status == 302 || status == 303) {
      if (request.method != "HEAD") request.method = "GET";
      request.body.clear();
      request.body_source.reset();
      request.headers.Remove("Content-Type");
    }
    request.url = std::move(*next);
  }
}

// The request is borrowed from Do's frame, which awaits this to the end: a body held in a string
// is never copied on its way to the socket, retries included.
namespace {

// The request's URL, when the client can dial it.
Result<Url> TargetOf(const ClientRequest& request) {
  auto url = ParseUrl(request.url);
  if (!url) return Fail(Failure(request, Code::kInvalid, url.error().message));
  if (url->scheme != "http" && url->scheme != "https") {
    return Fail(
        Failure(request, Code::kInvalid, "unsupported protocol scheme \"" + url->scheme + "\""));
  }
  if (url->Hostname().empty()) return Fail(Failure(request, Code::kInvalid, "no host in URL"));
  if (url->PortOrDefault() == 0) return Fail(Failure(request, Code::kInvalid, "invalid port"));
  return url;
}

}  // namespace

Task<Result<std::shared_ptr<Client::Conn>>> Client::Connect(Context xctx, const Url& url,
                                                            const ClientRequest& request,
                                                            bool reuse, bool* reused) {
  std::string key = url.scheme + "://" + JoinHostPort(url.Hostname(), url.PortOrDefault());
  std::shared_ptr<Conn> conn = reuse ? TakeIdle(key) : nullptr;
  *reused = conn != nullptr;
  if (conn) co_return conn;
  std::shared_ptr<Tls> tls;
  if (url.scheme == "https") {
    auto made = TlsContext();
    if (!made) co_return Fail(Failure(request, made.error().code, made.error().message));
    tls = std::move(*made);
  }
  // Failures are values; an exception from a library on the way (none is expected) becomes
  // one here rather than leaving the exchange.
  auto strand = net::make_strand(ex_);
  Result<std::shared_ptr<Conn>> dialled = Fail("no connection");
  try {
    dialled = co_await net::co_spawn(strand, Dial(strand, xctx, url, request, settings_, tls),
                                     UnboundAwaitable());
  } catch (const std::exception& e) {
    dialled = Fail(Failure(request, Code::kFailed, std::string("dial: ") + e.what()));
  }
  if (!dialled) co_return Fail(dialled.error());
  dials_.fetch_add(1);
  co_return std::move(*dialled);
}

// The request is borrowed from Do's frame, which awaits this to the end: a body held in a string
// is never copied on its way to the socket, retries included.
Task<Result<ClientResponse>> Client::DoOnce(Context xctx, const ClientRequest& request) {
  auto url = TargetOf(request);
  if (!url) co_return Fail(url.error());
  if (auto live = CheckLive(request, xctx); !live) co_return Fail(live.error());

  // Asio cancellation of this coroutine (a task group closing, an awaitable operator) reaches the
  // dial and the exchange through their context, and they are spawned with no cancellation slot:
  // this Boost's co_spawn posts a cancellation to the connection's strand, where it could run
  // after the exchange had ended and freed its signal.
  Context bounded = xctx.WithCancel();
  auto cancellation = co_await net::this_coro::cancellation_state;
  CancellationBridge bridge(cancellation.slot(), bounded);
  xctx = bounded;

  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto connected = co_await Connect(xctx, *url, request, attempt == 0, &reused);
    if (!connected) co_return Fail(connected.error());
    std::shared_ptr<Conn> conn = std::move(*connected);
    Outcome outcome;
    try {
      outcome = co_await net::co_spawn(
          conn->strand, Exchange(conn, xctx, *url, request, settings_, reused), UnboundAwaitable());
    } catch (const std::exception& e) {
      outcome = Outcome{};
      outcome.response = Fail(Failure(request, Code::kFailed, e.what()));
    }
    if (outcome.response) {
      if (outcome.reusable) {
        PutIdle(std::move(conn));
      } else {
        net::post(conn->strand, [conn] { conn->stream->Close(); });
      }
      co_return std::move(outcome.response);
    }
    net::post(conn->strand, [conn] { conn->stream->Close(); });
    if (!(outcome.retryable && attempt == 0)) co_return std::move(outcome.response);
  }
}

// ---- Streamed exchanges

namespace {

std::int64_t NowTicks() { return SteadyClock::now().time_since_epoch().count(); }

std::string Milliseconds(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// The last moment a byte of a streamed exchange moved, marked from either side of it.
struct ProgressMark {
  std::atomic<std::int64_t> at{NowTicks()};
  void Mark() { at.store(NowTicks(), std::memory_order_relaxed); }
  SteadyClock::time_point When() const {
    return SteadyClock::time_point(SteadyClock::duration(at.load(std::memory_order_relaxed)));
  }
};

// Closes a streamed exchange's connection once its progress mark is older than the limit. The
// timer sleeps until the mark's expiry and looks again, so marking costs one atomic store.
// Used on the connection's strand only.
class ProgressWatch : public std::enable_shared_from_this<ProgressWatch> {
 public:
  ProgressWatch(Executor strand, Duration limit, std::shared_ptr<ProgressMark> mark,
                std::function<void()> close)
      : timer_(strand), limit_(limit), mark_(std::move(mark)), close_(std::move(close)) {}
  void Start() { Arm(); }
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }
  Duration limit() const { return limit_; }

 private:
  void Arm() {
    timer_.expires_at(mark_->When() + limit_);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->stopped_) return;
      if (SteadyClock::now() < self->mark_->When() + self->limit_) {
        self->Arm();
        return;
      }
      self->fired_ = true;
      self->close_();
    });
  }

  net::steady_timer timer_;
  const Duration limit_;
  std::shared_ptr<ProgressMark> mark_;
  std::function<void()> close_;
  bool stopped_ = false;
  bool fired_ = false;
};

// A request body that belongs to another executor (typically a request being received on another
// connection's strand): each read runs there, and the exchange resumes on its own strand.
class OriginSource final : public BodySource {
 public:
  OriginSource(Executor origin, std::shared_ptr<BodySource> inner,
               std::shared_ptr<ProgressMark> mark)
      : origin_(std::move(origin)), inner_(std::move(inner)), mark_(std::move(mark)) {}
  std::optional<std::uint64_t> Size() const override { return inner_->Size(); }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    auto got = co_await net::co_spawn(origin_, inner_->Read(buffer), UnboundAwaitable());
    mark_->Mark();
    co_return got;
  }

 private:
  Executor origin_;
  std::shared_ptr<BodySource> inner_;
  std::shared_ptr<ProgressMark> mark_;
};

using Recycle = std::function<void(std::shared_ptr<Client::Conn>)>;

// The body of a streamed answer: the connection, its read buffer and parser, and the exchange's
// watchdogs, which keep bounding it while the body is read. Reads run on the connection's strand.
class AnswerBody final : public BodySource, public std::enable_shared_from_this<AnswerBody> {
 public:
  AnswerBody(std::shared_ptr<Client::Conn> conn, ClientRequest ident,
             const ClientSettings& settings, std::shared_ptr<ProgressMark> mark, Recycle recycle)
      : conn_(std::move(conn)),
        ident_(std::move(ident)),
        buffer_(MakeReadBuffer(settings.read_buffer_limit)),
        mark_(std::move(mark)),
        recycle_(std::move(recycle)) {
    buffer_.reserve(std::min(kReadBuffer, buffer_.max_size()));
  }
  ~AnswerBody() override {
    // The watchdogs belong to the strand; the connection is closed unless it went back to the
    // pool at the body's end.
    net::post(conn_->strand, [conn = conn_, guard = std::move(guard_), watch = std::move(watch_),
                              close = !released_]() mutable {
      guard.reset();
      if (watch) watch->Stop();
      if (close) conn->stream->Close();
    });
  }

  std::optional<std::uint64_t> Size() const override { return size_; }

  Task<Result<std::size_t>> Read(std::span<char> out) override {
    auto self = shared_from_this();
    Result<std::size_t> got = Fail("no read");
    try {
      got = co_await net::co_spawn(conn_->strand, self->ReadHere(out), UnboundAwaitable());
    } catch (const std::exception& e) {
      got = Fail(Failure(ident_, Code::kFailed, std::string("read answer: ") + e.what()));
    }
    co_return got;
  }

  // Set up by the exchange on the strand.
  std::shared_ptr<Guard> guard_;
  std::shared_ptr<ProgressWatch> watch_;
  std::optional<HeadParser> head_;
  std::size_t body_limit_ = 0;
  bool keep_alive_ = false;
  bool write_failed_ = false;
  int status_ = 0;

  beast::flat_buffer& buffer() { return buffer_; }

  // Called once the head is in: the body is read around the parser when its length is declared.
  void Begin() {
    if (head_->is_done()) {
      size_ = 0;  // Nothing follows the head (HEAD, 1xx, 204, 304, an empty body).
      Finish();
      return;
    }
    if (head_->content_length() && !head_->chunked()) {
      size_ = *head_->content_length();
      fixed_.emplace(*conn_->stream, buffer_, *size_);
      return;
    }
    parser_.emplace(std::move(*head_));
    parser_->body_limit(body_limit_);
  }

  // Why the exchange failed: the watchdogs first, then the stream's error.
  Error FailureOf(error_code ec, std::string_view step) const {
    if (watch_ && watch_->fired()) {
      return Failure(ident_, Code::kDeadline, "no progress for " + Milliseconds(watch_->limit()));
    }
    if (guard_ && guard_->reason() != Guard::Reason::kNone) {
      return GuardedFailure(ident_, guard_->reason(), "");
    }
    if (ec == bhttp::error::body_limit)
      return Failure(ident_, Code::kLimit, "answer body too large");
    if (ec == bhttp::error::buffer_overflow) {
      return Failure(ident_, Code::kLimit, "answer chunk line or trailer too large");
    }
    return Failure(ident_, Code::kUnavailable, std::string(step) + ec.message());
  }

 private:
  Task<Result<std::size_t>> ReadHere(std::span<char> out) {
    if (failed_) co_return Fail(*failed_);
    if (done_ || out.empty()) co_return 0;
    std::size_t got = 0;
    if (fixed_) {
      auto r = co_await fixed_->Read(out);
      if (r.ec) {
        co_return Fail(
            Broken(r.ec == net::error::eof ? error_code(bhttp::error::partial_message) : r.ec));
      }
      got = r.n;
      if (fixed_->left() == 0) Finish();
    } else {
      for (;;) {
        auto& body = parser_->get().body();
        body.data = out.data();
        body.size = out.size();
        body.more = true;
        auto [ec, n] = co_await bhttp::async_read_some(*conn_->stream, buffer_, *parser_,
                                                       net::as_tuple(net::use_awaitable));
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) co_return Fail(Broken(ec));
        got = out.size() - parser_->get().body().size;
        if (parser_->is_done()) {
          Finish();
          break;
        }
        if (got > 0) break;
      }
    }
    mark_->Mark();
    co_return got;
  }

  Error Broken(error_code ec) {
    failed_ = FailureOf(ec, "read answer: ");
    done_ = true;
    conn_->stream->Close();
    return *failed_;
  }

  // The body has been read to its end: the watchdogs stop, and a connection fit for another
  // exchange goes back to the pool.
  void Finish() {
    done_ = true;
    const bool clean = guard_->reason() == Guard::Reason::kNone && !(watch_ && watch_->fired());
    guard_->Disarm();
    if (watch_) watch_->Stop();
    if (keep_alive_ && status_ != 101 && buffer_.size() == 0 && clean && !write_failed_) {
      released_ = true;
      recycle_(conn_);
    } else {
      conn_->stream->Close();
    }
  }

  std::shared_ptr<Client::Conn> conn_;
  const ClientRequest ident_;  // Method and URL, for messages.
  beast::flat_buffer buffer_;
  std::shared_ptr<ProgressMark> mark_;
  Recycle recycle_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  std::optional<detail::FixedBodyReader> fixed_;
  std::optional<std::uint64_t> size_;
  std::optional<Error> failed_;
  bool done_ = false;
  bool released_ = false;
};

struct Opened {
  Result<StreamedResponse> response = Fail("no exchange");
  bool retryable = false;
};

// Sends the request and reads the answer's head on the connection's strand; the body is left to
// the answer's source.
Task<Opened> OpenExchange(std::shared_ptr<Client::Conn> conn, Context ctx, Url url,
                          const ClientRequest& req, ClientSettings settings, bool reused,
                          std::shared_ptr<ProgressMark> mark, Recycle recycle) {
  co_await net::this_coro::throw_if_cancelled(false);
  Opened out;
  ClientRequest ident;
  ident.method = req.method;
  ident.url = req.url;
  auto body =
      std::make_shared<AnswerBody>(conn, std::move(ident), settings, mark, std::move(recycle));
  auto stream = conn->stream;
  body->guard_ = std::make_shared<Guard>(
      conn->strand, [stream] { stream->Close(); }, ctx);
  Guard& guard = *body->guard_;
  const auto deadline = DeadlineOf(ctx);
  guard.ArmAt(deadline);
  const Duration progress = req.progress_timeout.value_or(Duration::zero());
  if (progress.count() > 0) {
    mark->Mark();
    body->watch_ = std::make_shared<ProgressWatch>(conn->strand, progress, mark,
                                                   [stream] { stream->Close(); });
    body->watch_->Start();
  }

  std::optional<Error> write_error;
  {
    SendOutcome sent = co_await SendRequest(*stream, guard, url, req, reused);
    if (sent.error) {
      out.retryable = sent.retryable;
      out.response = Fail(body->watch_ && body->watch_->fired() ? body->FailureOf({}, "")
                                                                : std::move(*sent.error));
      if (!sent.early_answer) co_return out;
      write_error = out.response.error();
      body->write_failed_ = true;
    }
  }
  mark->Mark();

  body->body_limit_ = req.max_response_body.value_or(settings.max_response_body);
  FreshParser(body->head_, req, settings, body->body_limit_);
  const Duration header_timeout =
      req.response_header_timeout.value_or(settings.response_header_timeout);
  if (header_timeout.count() > 0) {
    guard.ArmAt(std::min(deadline, SteadyClock::now() + header_timeout));
  }
  HeadRead head_read = co_await ReadFinalHead(*stream, body->buffer(), body->head_, req, settings,
                                              body->body_limit_);
  if (head_read.too_many) {
    out.response = Fail(Failure(req, Code::kUnavailable, "too many interim answers"));
    co_return out;
  }
  if (head_read.ec && write_error) {
    out.response = Fail(std::move(*write_error));
    co_return out;
  }
  if (head_read.ec) {
    const bool nothing = body->buffer().size() == 0 && head_read.n == 0 && head_read.interim == 0;
    out.retryable = reused && nothing && Idempotent(req.method) &&
                    guard.reason() == Guard::Reason::kNone && !req.body_source;
    const error_code hec = head_read.ec;
    if (hec == bhttp::error::header_limit || hec == bhttp::error::buffer_overflow) {
      out.response = Fail(Failure(req, Code::kLimit, "answer head too large"));
    } else if (hec == bhttp::error::body_limit) {
      out.response = Fail(Failure(req, Code::kLimit, "answer body too large"));
    } else {
      out.response = Fail(body->FailureOf(hec, "read answer: "));
    }
    co_return out;
  }
  if (header_timeout.count() > 0) guard.ArmAt(deadline);
  mark->Mark();

  StreamedResponse res;
  {
    const auto& head = body->head_->get();
    res.status = static_cast<int>(head.result_int());
    res.reason = std::string(head.reason());
    for (const auto& f : head)
      res.headers.Add(std::string(f.name_string()), std::string(f.value()));
    body->keep_alive_ = head.keep_alive();
    body->status_ = res.status;
  }
  body->Begin();
  out.retryable = false;
  res.body = std::move(body);
  out.response = std::move(res);
  co_return out;
}

}  // namespace

Task<Result<StreamedResponse>> Client::Open(Context ctx, ClientRequest request) {
  auto self = shared_from_this();
  Context xctx =
      settings_.timeout.count() > 0 ? ctx.WithTimeout(settings_.timeout) : ctx.WithCancel();
  auto url = TargetOf(request);
  if (!url) co_return Fail(url.error());
  if (auto live = CheckLive(request, xctx); !live) co_return Fail(live.error());

  // As in DoOnce: Asio cancellation reaches the dial and the head through the context. Once the
  // head is in, the body's reads are bounded by the context alone.
  auto cancellation = co_await net::this_coro::cancellation_state;
  CancellationBridge bridge(cancellation.slot(), xctx);

  auto mark = std::make_shared<ProgressMark>();
  if (request.body_source) {
    Executor origin = co_await net::this_coro::executor;
    request.body_source =
        std::make_shared<OriginSource>(std::move(origin), std::move(request.body_source), mark);
  }
  Recycle recycle = [weak = weak_from_this()](std::shared_ptr<Conn> conn) {
    if (auto client = weak.lock()) {
      client->PutIdle(std::move(conn));
    } else {
      conn->stream->Close();
    }
  };

  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    mark->Mark();
    auto connected = co_await Connect(xctx, *url, request, attempt == 0, &reused);
    if (!connected) co_return Fail(connected.error());
    std::shared_ptr<Conn> conn = std::move(*connected);
    Opened opened;
    try {
      opened = co_await net::co_spawn(
          conn->strand, OpenExchange(conn, xctx, *url, request, settings_, reused, mark, recycle),
          UnboundAwaitable());
    } catch (const std::exception& e) {
      opened = Opened{};
      opened.response = Fail(Failure(request, Code::kFailed, e.what()));
    }
    if (opened.response) co_return std::move(opened.response);
    net::post(conn->strand, [conn] { conn->stream->Close(); });
    if (!opened.response && opened.response.error().code == Code::kUnavailable) {
      if (auto live = CheckLive(request, xctx); !live) co_return Fail(live.error());
    }
    if (!(opened.retryable && attempt == 0)) co_return std::move(opened.response);
  }
}

}  // namespace qtb::http
