/*
 * Turns a metadata configuration into checked endpoints and PEM texts, then carries each etcd
 * operation over HTTP as one JSON POST. CheckConfig does all the refusing of bad settings before
 * New builds the transport, so the later code can rely on at least one endpoint. The public
 * operations encode a request, hand it to call with a decoder that fills a local result, and
 * return that result once call succeeds. Concurrent calls share two atomics: the pinned cluster
 * identity, set at most once, and the index of the endpoint to try first.
 */
#include "fsmeta/etcd.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "base/file.h"
#include "base/url.h"
#include "fsmeta/wire.h"
#include "http/client.h"

namespace qtb::fsmeta {
namespace {

// A CA bundle or a client identity is a few kilobytes; anything this large is not one.
constexpr std::size_t kMaxPemFile = 4u << 20;

// These deleters let every early return below release its OpenSSL objects; unique_ptr skips the
// deleter for a null pointer.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// One PEM block of a file.
struct PemBlock {
  std::string type;
  // True when the block carries header lines between its BEGIN line and the base64 text, as a
  // traditionally encrypted key does.
  bool has_headers = false;
  std::string der;
};

// Every PEM block of text, in order; text outside blocks is ignored.
std::vector<PemBlock> PemBlocks(const std::string& text) {
  std::vector<PemBlock> blocks;
  // The memory BIO reads text in place without copying it, so text must outlive bio. Callers read
  // their files with the kMaxPemFile bound, 4,194,304 bytes, which fits the int taken here.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return blocks;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The first failed read ends the loop; normally that is the search for another BEGIN line
    // reaching the end of text.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    blocks.push_back(PemBlock{name, header != nullptr && header[0] != '\0',
                              std::string(reinterpret_cast<char*>(data), len)});
    // PEM_read_bio allocates all three buffers anew for each block. The PemBlock above already
    // holds copies, so they can go now.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // Running out of blocks leaves an error in OpenSSL's per-thread queue, where a later, unrelated
  // OpenSSL call could appear to have failed because of it.
  ERR_clear_error();
  return blocks;
}

// Returns null unless der is exactly one certificate. d2i_X509 moves p past what it consumed, so a
// p short of the end means trailing bytes: 900 bytes holding an 890-byte certificate are refused.
X509Ptr ParseCert(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

std::string CertPem(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return {};
  char* data = nullptr;
  // data points into the buffer owned by out, so the bytes are copied into the string before out
  // is destroyed.
  long len = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(len));
}

// An encrypted key would otherwise make OpenSSL ask for a pass phrase on the terminal.
int NoPassphrase(char*, int, int, void*) { return -1; }

// The PEM certificates of the CA file that parse, re-encoded; others are skipped.
std::string TrustAnchors(const std::string& text) {
  std::string pem;
  for (const PemBlock& block : PemBlocks(text)) {
    // A CA bundle may hold other kinds of block, and they are passed over without an error. If
    // nothing remains, the text returned is empty, which CheckConfig reports as an invalid CA.
    if (block.type != "CERTIFICATE" || block.has_headers) continue;
    if (X509Ptr cert = ParseCert(block.der)) pem += CertPem(cert.get());
  }
  return pem;
}

// Checks the client certificate chain and its key; returns their PEM texts.
Result<std::pair<std::string, std::string>> ClientIdentity(const std::string& cert_file,
                                                           const std::string& key_file) {
  auto cert_text = ReadSmallFile(cert_file, kMaxPemFile);
  if (!cert_text) return Fail(std::move(cert_text.error()));
  auto key_text = ReadSmallFile(key_file, kMaxPemFile);
  if (!key_text) return Fail(std::move(key_text.error()));

  // Stricter than TrustAnchors: one certificate that does not parse fails the whole identity,
  // because a chain with a gap could not be verified by the server. File order is kept, and the
  // first certificate is taken as the leaf that the key must belong to.
  std::string chain;
  X509Ptr leaf;
  for (const PemBlock& block : PemBlocks(*cert_text)) {
    if (block.type != "CERTIFICATE") continue;
    X509Ptr cert = ParseCert(block.der);
    if (!cert) return Fail("invalid certificate in " + cert_file);
    chain += CertPem(cert.get());
    // The move comes after CertPem has used cert; later certificates only extend the chain.
    if (!leaf) leaf = std::move(cert);
  }
  if (!leaf) return Fail("no certificate in " + cert_file);

  BioPtr bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
  // NoPassphrase makes an encrypted key fail here, so it ends in the same error as a missing or
  // malformed one.
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) return Fail("no usable unencrypted private key in " + key_file);
  // Compares the public half of the key with the leaf's. A mismatch is thus reported when the
  // client is built and not at the first handshake.
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail("private key does not match the certificate");
  }
  // The null cipher writes the key unencrypted, so the returned text is itself a secret.
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out ||
      PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Fail("encode private key");
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::pair{std::move(chain), std::string(data, static_cast<std::size_t>(len))};
}

// Parses and checks one endpoint.
Result<Endpoint> CheckEndpoint(const std::string& text, bool insecure_loopback) {
  auto u = ParseUrl(text);
  if (!u || u->has_userinfo || !u->has_authority || u->Hostname().empty() || u->has_query ||
      u->has_fragment || (!u->path.empty() && u->path != "/")) {
    return Fail("invalid metadata endpoint");
  }
  Endpoint endpoint;
  endpoint.loopback = IsLoopbackHost(u->Hostname());
  endpoint.https = u->scheme == "https";
  // HTTPS passes for any host. Plain HTTP needs both a loopback host and the development switch,
  // and any other scheme fails.
  if (!endpoint.https && !(u->scheme == "http" && endpoint.loopback && insecure_loopback)) {
    return Fail("metadata endpoints require verified mutual TLS");
  }
  std::string_view kept = text;
  while (!kept.empty() && kept.back() == '/') kept.remove_suffix(1);
  endpoint.url = std::string(kept);
  return endpoint;
}

}  // namespace

Error ErrUnavailable() {
  return Error::Of(Code::kMetadataUnavailable, "filesystem metadata majority is unavailable");
}

Result<Settings> CheckConfig(const Config& config) {
  if (config.endpoints.empty() || config.endpoints.size() > 16) {
    return Fail("one to sixteen metadata endpoints required");
  }
  const std::uint64_t pinned = config.expected_cluster_id;
  // Without the development switch an unpinned identity is refused even when every endpoint is on
  // loopback.
  if (!config.insecure_loopback && pinned == 0) {
    return Fail("production metadata configuration must pin its etcd cluster identity");
  }
  Settings settings;
  settings.cluster_id = pinned;
  // Starting values for an "or" and an "and" over the endpoints; the size check above ensures that
  // the loop runs at least once.
  bool any_https = false;
  bool all_loopback = true;
  for (const std::string& text : config.endpoints) {
    auto endpoint = CheckEndpoint(text, config.insecure_loopback);
    if (!endpoint) return Fail(std::move(endpoint.error()));
    any_https = any_https || endpoint->https;
    all_loopback = all_loopback && endpoint->loopback;
    settings.endpoints.push_back(std::move(*endpoint));
  }
  // The development switch may leave the identity unpinned only while every endpoint is on this
  // machine: off loopback, a first answer from the wrong cluster would be pinned for good.
  if (pinned == 0 && !all_loopback) {
    return Fail("production metadata configuration must pin its etcd cluster identity");
  }

  // With no file named, only plain-HTTP endpoints get through, and tls stays false. Naming even
  // one file selects the path below, which loads the CA, the certificate and the key together.
  if (config.ca_file.empty() && config.cert_file.empty() && config.key_file.empty()) {
    if (any_https) return Fail("metadata TLS needs a private client identity and CA");
    return settings;
  }
  auto ca_text = ReadSmallFile(config.ca_file, kMaxPemFile);
  if (!ca_text) return Fail(std::move(ca_text.error()).Wrap("read metadata CA"));
  settings.ca_pem = TrustAnchors(*ca_text);
  if (settings.ca_pem.empty()) return Fail("invalid metadata CA");
  auto identity = ClientIdentity(config.cert_file, config.key_file);
  if (!identity) return Fail(std::move(identity.error()).Wrap("load metadata client identity"));
  settings.cert_pem = std::move(identity->first);
  settings.key_pem = std::move(identity->second);
  settings.tls = true;
  return settings;
}

// ---- Client -------------------------------------------------------------------------------------

struct Client::Transport {
  std::shared_ptr<http::Client> http;
};

Result<std::unique_ptr<Client>> Client::New(const Config& config, Executor ex) {
  auto settings = CheckConfig(config);
  if (!settings) return Fail(std::move(settings.error()));
  http::ClientSettings http_settings;
  http_settings.timeout = std::chrono::seconds(6);
  http_settings.dial_timeout = std::chrono::seconds(6);
  http_settings.response_header_timeout = std::chrono::seconds(5);
  http_settings.max_idle_per_host = 8;
  // Never follow a redirect: it could send the request anywhere, plain HTTP included, and its
  // answer would be believed. A 3xx is refused like any other status but 200.
  http_settings.max_redirects = 0;
  http_settings.idle_timeout = std::chrono::seconds(60);
  // A reply over the bound still shows its status (keep_oversized_status below), so that a server
  // error moves on to the next endpoint whatever its size.
  http_settings.max_response_body = wire::kMaxReplyBytes;
  // When tls is false the defaults stay, and CheckConfig has already ensured that no endpoint uses
  // HTTPS. Otherwise a server that cannot speak TLS 1.3 fails the handshake, which call treats as
  // an endpoint without an answer.
  if (settings->tls) {
    http_settings.tls.min_version = http::TlsVersion::k13;
    http_settings.tls.trust_pem = settings->ca_pem;
    http_settings.tls.client_cert_pem = settings->cert_pem;
    http_settings.tls.client_key_pem = settings->key_pem;
  }
  auto http = http::Client::Make(std::move(ex), std::move(http_settings));
  if (!http) return Fail(std::move(http.error()).Wrap("load metadata client identity"));
  std::vector<std::string> endpoints;
  for (Endpoint& e : settings->endpoints) endpoints.push_back(std::move(e.url));
  auto transport = std::make_unique<Transport>(Transport{std::move(*http)});
  return std::unique_ptr<Client>(
      new Client(std::move(endpoints), settings->cluster_id, std::move(transport)));
}

// Defined here because the header only declares Transport, and destroying its unique_ptr needs the
// complete type.
Client::~Client() = default;

void Client::Close() { transport_->http->CloseIdle(); }

Client::Client(std::vector<std::string> endpoints, std::uint64_t cluster_id,
               std::unique_ptr<Transport> transport)
    : endpoints_(std::move(endpoints)), cluster_id_(cluster_id), transport_(std::move(transport)) {}

// The arguments are taken by value so that they live in the coroutine frame across each co_await.
// Decoders may capture the caller's locals by reference, since the caller stays suspended until
// this finishes. decode runs at most once per call, as every path after it returns.
Task<Result<>> Client::call(Context ctx, std::string route, std::string body, Decoder decode) {
  const std::size_t n = endpoints_.size();
  // Read once, so a concurrent call that changes preferred_ cannot make this one skip or repeat an
  // endpoint. With three endpoints and first 2, the attempts go to 2, 0 and 1.
  const std::size_t first = preferred_.load();
  for (std::size_t attempt = 0; attempt < n; attempt++) {
    const std::size_t index = (first % n + attempt) % n;
    // Checked before each attempt, so a cancelled or expired context stops the rotation with its
    // own error.
    if (auto live = ctx.Check(); !live) co_return Fail(std::move(live.error()));
    http::ClientRequest request;
    request.method = "POST";
    request.url = endpoints_[index] + route;
    request.headers.Set("Content-Type", "application/json");
    // Copied, not moved: a later attempt has to send the same body again.
    request.body = body;
    request.keep_oversized_status = true;
    auto answer = co_await transport_->http->Do(ctx, std::move(request));
    if (!answer) {
      // A head too large to read is as final as a body too large.
      if (answer.error().code == Code::kLimit) {
        co_return Fail("metadata response exceeds its bounded page size");
      }
      continue;  // No connection, TLS failure, time-out or failed read: try the next endpoint.
    }
    // Tested before the size check, so an oversized 503 still moves on to the next endpoint.
    if (answer->status >= 500) continue;

    // From here on the answer is final. Redirects are not followed: a 3xx is refused here.
    if (answer->body_over_limit || answer->body.size() > wire::kMaxReplyBytes) {
      co_return Fail("metadata response exceeds its bounded page size");
    }
    if (answer->status != 200) {
      co_return Fail("metadata request rejected (HTTP " + std::to_string(answer->status) + ")");
    }
    auto header = wire::DecodeHeader(answer->body);
    // Zero is the mark for "not pinned yet" in cluster_id_, so it cannot serve as an identity.
    if (!header || header->cluster_id == 0) {
      co_return Fail("metadata response lacks its cluster identity");
    }
    // The exchange stores the reply's ID only while cluster_id_ is 0. If it is 0 and the reply
    // says 7, 7 is pinned; a later reply of 9 leaves 7 in place and fails the comparison. When two
    // first replies race, one pins and the other is compared with it. Pinning precedes decode, so
    // a reply with an undecodable body still pins.
    std::uint64_t unpinned = 0;
    cluster_id_.compare_exchange_strong(unpinned, header->cluster_id);
    if (cluster_id_.load() != header->cluster_id) {
      co_return Fail("metadata endpoint belongs to a different cluster");
    }
    if (auto decoded = decode(answer->body); !decoded) {
      co_return Fail(std::move(decoded.error()).Wrap("invalid metadata response"));
    }
    // Stored only after full success. Concurrent calls may overwrite each other, which changes
    // only where the next call starts.
    preferred_.store(static_cast<std::uint32_t>(index));
    co_return Result<>{};
  }
  co_return Fail(ErrUnavailable());
}

Task<Result<>> Client::ValidateAuthority(Context ctx) {
  std::size_t voters = 0;
  auto done = co_await call(
      std::move(ctx), "/v3/cluster/member/list", wire::MemberListRequest(),
      [&voters](std::string_view body) -> Result<> {
        auto learners = wire::DecodeMemberList(body);
        if (!learners) return Fail(std::move(learners.error()));
        // The decoded list has one flag per member, true for a learner, so counting false counts
        // voters: three voters and two learners give 3.
        voters = static_cast<std::size_t>(std::count(learners->begin(), learners->end(), false));
        return {};
      });
  if (!done) co_return Fail(std::move(done.error()));
  // Three is the smallest number of voters that keeps a majority, two, after losing one.
  if (voters < 3) {
    co_return Fail("canonical filesystem authority requires at least three metadata voters");
  }
  co_return Result<>{};
}

Task<Result<RangeResult>> Client::Range(Context ctx, Bytes start, Bytes end, std::int64_t limit,
                                        std::int64_t revision) {
  RangeResult result;
  auto done =
      co_await call(std::move(ctx), "/v3/kv/range", wire::RangeRequest(start, end, limit, revision),
                    [&result](std::string_view body) -> Result<> {
                      auto decoded = wire::DecodeRange(body);
                      if (!decoded) return Fail(std::move(decoded.error()));
                      // Assigned only after a successful decode.
                      result = std::move(*decoded);
                      return {};
                    });
  if (!done) co_return Fail(std::move(done.error()));
  co_return result;
}

Task<Result<TxnResult>> Client::Txn(Context ctx, std::vector<Compare> compares,
                                    std::vector<Put> puts, std::vector<Bytes> deletes) {
  // Encoding can fail, and then nothing has been sent. A compare that does not hold is different:
  // it comes back as a normal result.
  auto body = wire::TxnRequest(compares, puts, deletes);
  if (!body) co_return Fail(std::move(body.error()));
  TxnResult result;
  auto done = co_await call(std::move(ctx), "/v3/kv/txn", std::move(*body),
                            [&result](std::string_view text) -> Result<> {
                              auto decoded = wire::DecodeTxn(text);
                              if (!decoded) return Fail(std::move(decoded.error()));
                              result = *decoded;
                              return {};
                            });
  if (!done) co_return Fail(std::move(done.error()));
  co_return result;
}

Task<Result<std::int64_t>> Client::Grant(Context ctx, std::int64_t seconds) {
  // Both limits are inclusive and checked before anything is sent: 10 and 86400 pass, 9 and 86401
  // do not.
  if (seconds < 10 || seconds > 86400) co_return Fail("invalid handle lease duration");
  std::int64_t id = 0;
  auto done = co_await call(std::move(ctx), "/v3/lease/grant", wire::GrantRequest(seconds),
                            [&id](std::string_view body) -> Result<> {
                              auto decoded = wire::DecodeGrant(body);
                              if (!decoded) return Fail(std::move(decoded.error()));
                              // Keys put under lease 0 would never expire: a grant without a
                              // usable ID is no grant.
                              if (*decoded <= 0) return Fail("lease grant without a valid ID");
                              id = *decoded;
                              return {};
                            });
  if (!done) co_return Fail(std::move(done.error()));
  co_return id;
}

}  // namespace qtb::fsmeta
