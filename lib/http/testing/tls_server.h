#pragma once

// Test helpers only: a throwaway certificate authority made with the openssl command, and a TLS
// listener that serves HTTP with our server over TLS connections.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "http/router.h"
#include "http/server.h"
#include "runtime/runtime.h"

namespace qtb::http::testing {

// Certificates made fresh in a directory by `openssl req` / `openssl x509` (P-256 keys).
struct TestPki {
  std::string ca_pem;                                   // The trust anchor of the leaves below.
  std::string server_cert_pem, server_key_pem;          // SAN DNS:localhost, IP:127.0.0.1.
  std::string wrong_host_cert_pem, wrong_host_key_pem;  // SAN DNS:elsewhere.invalid.
  std::string client_cert_pem, client_key_pem;          // CN=qtb-test-client, clientAuth.
  std::string other_ca_pem;                             // An unrelated authority.
  std::string stranger_cert_pem, stranger_key_pem;      // SAN localhost, signed by other_ca.

  static Result<TestPki> Make(const std::string& dir);
};

// Serves HTTP over TLS on 127.0.0.1 (a free port). Thread safety: any method, any thread.
// The destructor closes the listener and the connections and waits (never on a runtime thread).
class TlsServer {
 public:
  struct Options {
    std::string cert_pem, key_pem;
    std::string client_ca_pem;         // When set, client certificates are asked for and verified.
    bool require_client_cert = false;  // Refuse clients that present none.
    bool max_tls12 = false;            // Offer nothing newer than TLS 1.2.
  };
  static Result<std::unique_ptr<TlsServer>> Start(Executor ex, Options options, Dispatch dispatch);
  ~TlsServer();

  std::uint16_t port() const { return port_; }
  // The subject (one-line form) of the last verified client certificate, "" if none.
  std::string LastClientSubject() const EXCLUDES(mu_);
  // Handshakes that failed on the server side.
  int failed_handshakes() const EXCLUDES(mu_);

  struct Impl;

 private:
  TlsServer() = default;
  static Task<void> AcceptLoop(TlsServer* self, Impl* impl, Executor ex);
  static Task<void> Handshake(TlsServer* self, Impl* impl, boost::asio::ip::tcp::socket s);
  std::uint16_t port_ = 0;
  std::shared_ptr<Impl> impl_;
  mutable Mutex mu_;
  std::string last_subject_ GUARDED_BY(mu_);
  int failed_ GUARDED_BY(mu_) = 0;
};

}  // namespace qtb::http::testing
