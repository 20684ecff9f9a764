/*
 * Runs a TLS server on loopback for tests and makes the certificates it needs with the openssl
 * command. Start sets up the TLS context and the listening socket, then spawns an accept loop that
 * gives each connection a handshake coroutine of its own. A connection that passes the handshake
 * is handed as a byte stream to an ordinary Server, which does the HTTP work. The coroutines hold
 * raw pointers to the server object and its Impl, so the destructor ends them before it closes the
 * connections. Handshake results are shared with the test thread under a mutex.
 */
#include "http/testing/tls_server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "http/stream.h"

namespace qtb::http::testing {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using net::ip::tcp;

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Result<TestPki> TestPki::Make(const std::string& dir) {
  {
    // The inner scope closes the file, so the configuration is fully written before openssl reads
    // it.
    std::ofstream cnf(dir + "/pki.cnf");
    cnf << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
           "[ca_ext]\nbasicConstraints = critical,CA:TRUE\n"
           "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n"
           "[server_ext]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
           "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
           "[wrong_ext]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
           "subjectAltName = DNS:elsewhere.invalid\n"
           "[client_ext]\nbasicConstraints = CA:FALSE\nextendedKeyUsage = clientAuth\n";
  }
  const std::string newkey = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  auto ca = [&](const std::string& name, const std::string& cn) {
    return "openssl req -x509 -config pki.cnf -extensions ca_ext" + newkey + " -keyout " + name +
           ".key -out " + name + ".pem -days 2 -subj /CN=" + cn;
  };
  // A leaf takes two steps: a key with a signing request, then a certificate signed by the issuer.
  // The names and usages come from the section given as ext, which the second command has to be
  // told again.
  auto leaf = [&](const std::string& name, const std::string& cn, const std::string& ext,
                  const std::string& issuer) {
    return "openssl req -new -config pki.cnf" + newkey + " -keyout " + name + ".key -out " + name +
           ".csr -subj /CN=" + cn + " && openssl x509 -req -in " + name + ".csr -CA " + issuer +
           ".pem -CAkey " + issuer + ".key -CAcreateserial -days 2 -extfile pki.cnf" +
           " -extensions " + ext + " -out " + name + ".pem";
  };
  // The issuers come first because the leaves are signed with their keys. "wrong" has a trusted
  // issuer but another host name, while "stranger" has the right name from the other issuer, so
  // each fails a client's check for one reason.
  std::string script = "cd '" + dir + "' && " + ca("ca", "qtb-test-ca") + " && " +
                       ca("other", "qtb-other-ca") + " && " +
                       leaf("server", "localhost", "server_ext", "ca") + " && " +
                       leaf("wrong", "elsewhere.invalid", "wrong_ext", "ca") + " && " +
                       leaf("client", "qtb-test-client", "client_ext", "ca") + " && " +
                       leaf("stranger", "localhost", "server_ext", "other") + " >/dev/null 2>&1";
  if (std::system(script.c_str()) != 0) return Fail("openssl failed to make the test PKI");
  TestPki pki;
  struct {
    std::string* out;
    const char* file;
  } files[] = {
      {&pki.ca_pem, "ca.pem"},
      {&pki.server_cert_pem, "server.pem"},
      {&pki.server_key_pem, "server.key"},
      {&pki.wrong_host_cert_pem, "wrong.pem"},
      {&pki.wrong_host_key_pem, "wrong.key"},
      {&pki.client_cert_pem, "client.pem"},
      {&pki.client_key_pem, "client.key"},
      {&pki.other_ca_pem, "other.pem"},
      {&pki.stranger_cert_pem, "stranger.pem"},
      {&pki.stranger_key_pem, "stranger.key"},
  };
  for (auto& f : files) {
    auto text = ReadFile(dir + "/" + f.file);
    if (!text) return Fail(text.error());
    *f.out = std::move(*text);
  }
  return pki;
}

struct TlsServer::Impl {
  Impl(Executor ex, Options o, Dispatch d)
      : ctx(ssl::context::tls_server),
        acceptor(net::make_strand(ex)),
        server(Server::Make(ex, ServerSettings{}, std::move(d))),
        options(std::move(o)) {}
  ssl::context ctx;
  tcp::acceptor acceptor;
  std::unique_ptr<Server> server;
  Options options;
  TaskGroup group;
};

Result<std::unique_ptr<TlsServer>> TlsServer::Start(Executor ex, Options options,
                                                    Dispatch dispatch) {
  std::unique_ptr<TlsServer> self(new TlsServer());
  auto impl = std::make_shared<Impl>(ex, std::move(options), std::move(dispatch));
  // This is set before the first early return, since the destructor that then runs on self
  // dereferences it.
  self->impl_ = impl;
  error_code ec;
  SSL_CTX* native = impl->ctx.native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  if (impl->options.max_tls12) SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
  impl->ctx.use_certificate_chain(net::buffer(impl->options.cert_pem), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first error when it
  // is checked.
  if (!ec) impl->ctx.use_private_key(net::buffer(impl->options.key_pem), ssl::context::pem, ec);
  if (!ec && !impl->options.client_ca_pem.empty()) {
    impl->ctx.add_certificate_authority(net::buffer(impl->options.client_ca_pem), ec);
    // SSL_VERIFY_PEER alone asks for a client certificate and rejects a bad one, but lets a client
    // without any through. The extra flag makes a missing one fail as well.
    int mode = SSL_VERIFY_PEER;
    if (impl->options.require_client_cert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(native, mode, nullptr);
  }
  if (ec) return Fail("tls test server: " + ec.message());
  // Port 0 makes the system choose, so the real port can be read only after the bind.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail("tls test server: " + ec.message());
  self->port_ = impl->acceptor.local_endpoint().port();

  impl->group.Spawn(impl->acceptor.get_executor(), AcceptLoop(self.get(), impl.get(), ex));
  return self;
}

Task<void> TlsServer::AcceptLoop(TlsServer* self, Impl* impl, Executor ex) {
  for (;;) {
    // A strand per connection keeps its own handlers in sequence while different connections can
    // run in parallel.
    tcp::socket socket(net::make_strand(ex));
    auto [aec] = co_await impl->acceptor.async_accept(socket, net::as_tuple(net::use_awaitable));
    // Any accept error ends the loop, including the one caused when the destructor closes the
    // acceptor.
    if (aec) break;
    auto strand = socket.get_executor();
    // The handshake runs as a separate task so that a slow client does not hold up further
    // accepts.
    impl->group.Spawn(strand, Handshake(self, impl, std::move(socket)));
  }
}

Task<void> TlsServer::Handshake(TlsServer* self, Impl* impl, tcp::socket s) {
  using TlsStream = ssl::stream<tcp::socket>;
  // The address is taken before the socket is moved into the TLS stream.
  std::string remote = RemoteAddressOf(s);
  TlsStream stream(std::move(s), impl->ctx);
  auto [hec] =
      co_await stream.async_handshake(ssl::stream_base::server, net::as_tuple(net::use_awaitable));
  if (hec) {
    MutexLock lock(&self->mu_);
    // A failed connection never reaches the HTTP server; returning destroys the stream and with it
    // the socket.
    ++self->failed_;
    co_return;
  }
  // Without a client certificate this is null and last_subject_ keeps the value of an earlier
  // connection. The call adds a reference, which X509_free gives back.
  if (X509* peer = SSL_get1_peer_certificate(stream.native_handle())) {
    char line[512];
    X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
    X509_free(peer);
    MutexLock lock(&self->mu_);
    self->last_subject_ = line;
  }
  // The function passed along closes the TCP socket directly, without a closing exchange in TLS,
  // and ignores errors such as a peer that has already gone.
  impl->server->Serve(std::make_shared<AsioByteStream<TlsStream>>(
                          std::move(stream),
                          [](TlsStream& t) {
                            error_code ignored;
                            t.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
                            t.lowest_layer().close(ignored);
                          }),
                      remote);
}

TlsServer::~TlsServer() {
  auto impl = impl_;
  // The acceptor is used on its strand, so it is closed there too. The captured shared pointer
  // keeps it alive until the posted call has run.
  net::post(impl->acceptor.get_executor(), [impl] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl->group.Cancel();
  // The server is closed only after this wait, because a handshake still under way could otherwise
  // hand it a new connection.
  impl->group.Wait();
  impl->server->CloseAndWait();
}

std::string TlsServer::LastClientSubject() const {
  // Handshakes write this from the executor's threads while a test reads it, so a copy is returned
  // under the lock.
  MutexLock lock(&mu_);
  return last_subject_;
}

int TlsServer::failed_handshakes() const {
  MutexLock lock(&mu_);
  return failed_;
}

}  // namespace qtb::http::testing
