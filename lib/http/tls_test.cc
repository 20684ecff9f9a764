// TLS client behaviour against a local TLS server with a throwaway authority.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "http/client.h"
#include "http/testing/tls_server.h"
#include "runtime/testing/block_on.h"

namespace qtb::http {
namespace {

using qtb::testing::BoundedBlockOn;

using testing::TestPki;
using testing::TlsServer;

// The certificates are made once for the suite and shared through static pointers, while each test
// gets its own runtime. Servers and clients are locals of a test body, so a test lets go of them
// before the fixture destroys rt_, whose executor they use.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the six X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/qtb-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new std::string(tmpl);
    auto pki = TestPki::Make(*dir_);
    ASSERT_TRUE(pki) << pki.error().message;
    pki_ = new TestPki(std::move(*pki));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete pki_;
    delete dir_;
  }

  std::unique_ptr<TlsServer> Serve(std::string cert, std::string key,
                                   std::function<void(TlsServer::Options&)> edit = nullptr) {
    auto router = std::make_shared<Router>();
    router->Handle("GET", "/", [](Request) -> Task<Response> {
      co_return Response::Json(200, "{\"ok\":true}");
    });
    TlsServer::Options o;
    o.cert_pem = std::move(cert);
    o.key_pem = std::move(key);
    // Runs after the certificate and key are set, so a test can change any option; the default
    // null function is skipped.
    if (edit) edit(o);
    auto server = TlsServer::Start(rt_.executor(), o, Router::Dispatcher(router));
    EXPECT_TRUE(server);
    return std::move(*server);
  }
  std::shared_ptr<Client> MakeClient(std::function<void(TlsSettings&)> edit) {
    ClientSettings s;
    edit(s.tls);
    auto c = Client::Make(rt_.executor(), s);
    EXPECT_TRUE(c) << c.error().message;
    return *c;
  }
  // Blocks the test thread until the exchange ends. The host is both what is dialled and the name
  // the server's certificate must match, so one server can be tried under several names.
  Result<ClientResponse> Get(const std::shared_ptr<Client>& client, std::string host,
                             std::uint16_t port) {
    ClientRequest req;
    req.url = "https://" + host + ":" + std::to_string(port) + "/";
    return BoundedBlockOn(rt_.executor(), client->Do(Context(), req));
  }

  static inline std::string* dir_ = nullptr;
  static inline TestPki* pki_ = nullptr;
  Runtime rt_;
};

// One client that trusts ca_pem meets three servers that differ only in certificate and key, so
// the outcomes come from verification.
TEST_F(TlsTest, PrivateAnchorAcceptsTheRightHostAndRefusesWrongHostOrUnknownAuthority) {
  auto trusting = MakeClient([](TlsSettings& t) { t.trust_pem = pki_->ca_pem; });
  auto good = Serve(pki_->server_cert_pem, pki_->server_key_pem);
  auto wrong = Serve(pki_->wrong_host_cert_pem, pki_->wrong_host_key_pem);
  auto stranger = Serve(pki_->stranger_cert_pem, pki_->stranger_key_pem);
  struct Case {
    std::string name;
    std::uint16_t port;
    std::string host;
    std::string want;  // "" for success, else a piece of the error.
  } cases[] = {
      {"right name", good->port(), "localhost", ""},
      {"right IP address", good->port(), "127.0.0.1", ""},
      {"certificate for another name", wrong->port(), "localhost", "hostname mismatch"},
      {"certificate without this IP", wrong->port(), "127.0.0.1", "IP address mismatch"},
      {"unknown authority", stranger->port(), "localhost", "unable to get local issuer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Get(trusting, c.host, c.port);
    if (c.want.empty()) {
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->body, "{\"ok\":true}");
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().code, Code::kUnavailable);
      // The wanted pieces are OpenSSL's own verification texts; they tell the refusals apart,
      // which the shared kUnavailable code cannot.
      EXPECT_NE(res.error().message.find(c.want), std::string::npos) << res.error().message;
    }
  }
  // Keep-alive works over TLS too: one more exchange reuses the pooled "localhost" connection
  // (dials() counts completed dials: the two good ones above).
  ASSERT_TRUE(Get(trusting, "localhost", good->port()));
  EXPECT_EQ(trusting->dials(), 2u);
}

TEST_F(TlsTest, SystemTrustIgnoresTheEnvironmentAndRefusesPrivateAuthorities) {
  auto good = Serve(pki_->server_cert_pem, pki_->server_key_pem);
  // Pointing OpenSSL's environment variables at our authority must not make it trusted.
  std::string ca_file = *dir_ + "/ca.pem";
  // Set before the client is made and kept until the request is done, so reading them at either
  // point would be noticed.
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  setenv("SSL_CERT_DIR", dir_->c_str(), 1);
  auto system = MakeClient([](TlsSettings&) {});
  auto res = Get(system, "localhost", good->port());
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
  // variables set for later tests in this process.
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("certificate verify failed"), std::string::npos)
      << res.error().message;
}

TEST_F(TlsTest, ClientCertificateIsPresentedWhenConfigured) {
  auto server = Serve(pki_->server_cert_pem, pki_->server_key_pem, [](TlsServer::Options& o) {
    o.client_ca_pem = pki_->ca_pem;
    o.require_client_cert = true;
  });
  auto anonymous = MakeClient([](TlsSettings& t) { t.trust_pem = pki_->ca_pem; });
  auto res = Get(anonymous, "localhost", server->port());
  // Only failure is asserted: in TLS 1.3 the client can finish its handshake before the server
  // refuses the missing certificate, so the error may surface at a later step.
  ASSERT_FALSE(res);
  EXPECT_EQ(server->LastClientSubject(), "");

  auto with_cert = MakeClient([](TlsSettings& t) {
    t.trust_pem = pki_->ca_pem;
    t.min_version = TlsVersion::k13;
    t.client_cert_pem = pki_->client_cert_pem;
    t.client_key_pem = pki_->client_key_pem;
  });
  res = Get(with_cert, "localhost", server->port());
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(server->LastClientSubject(), "/CN=qtb-test-client");
}

TEST_F(TlsTest, MinimumVersionAndBadMaterial) {
  auto old = Serve(pki_->server_cert_pem, pki_->server_key_pem,
                   [](TlsServer::Options& o) { o.max_tls12 = true; });
  auto tls12 = MakeClient([](TlsSettings& t) { t.trust_pem = pki_->ca_pem; });
  // Shows that the default minimum admits TLS 1.2, so the refusal below comes from min_version and
  // not from this server.
  EXPECT_TRUE(Get(tls12, "localhost", old->port()));
  auto tls13 = MakeClient([](TlsSettings& t) {
    t.trust_pem = pki_->ca_pem;
    t.min_version = TlsVersion::k13;
  });
  auto res = Get(tls13, "localhost", old->port());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, Code::kUnavailable);

  struct Case {
    std::string name;
    std::function<void(TlsSettings&)> edit;
  } cases[] = {
      {"trust is not PEM", [](TlsSettings& t) { t.trust_pem = "not a certificate"; }},
      {"client key without certificate",
       [](TlsSettings& t) { t.client_key_pem = pki_->client_key_pem; }},
      {"key of another certificate",
       [](TlsSettings& t) {
         // Each text is usable by itself; just the pairing is wrong, the key belonging to the
         // server's certificate.
         t.client_cert_pem = pki_->client_cert_pem;
         t.client_key_pem = pki_->server_key_pem;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientSettings s;
    c.edit(s.tls);
    // Called directly because MakeClient expects success. The material is checked here, before any
    // connection, hence kInvalid and not kUnavailable.
    auto made = Client::Make(rt_.executor(), s);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, Code::kInvalid);
  }
}

}  // namespace
}  // namespace qtb::http
