#pragma once

// The client of the metadata cluster: an etcd cluster reached through its v3 JSON gateway over
// HTTPS with mutual TLS. It is the only code that talks to that cluster. It reads key ranges,
// runs compare-and-put transactions, grants leases and checks that the cluster has enough voting
// members; it knows nothing of what the keys and values mean.

#include <atomic>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "runtime/runtime.h"

namespace qtb::fsmeta {

// A 64-bit integer that travels as decimal digits inside a JSON string ("12345"), the way the
// gateway writes every 64-bit integer: a double would lose lease and cluster IDs above 2^53. The
// reader refuses a bare JSON number in its place.
template <class T>
struct DecimalText {
  T value = 0;
  DecimalText() = default;
  DecimalText(T v) : value(v) {}  // NOLINT: implicit by design
  operator T() const { return value; }
};

// How to reach the metadata cluster ("metadata" of a coordinator's filesystem configuration).
struct Config {
  std::vector<std::string> endpoints;  // Base URLs of the gateway, 1 to 16.
  std::string ca_file;                 // PEM file of the private CA of the servers.
  std::string cert_file;               // PEM client certificate of this coordinator.
  std::string key_file;                // PEM private key of that certificate.
  bool insecure_loopback = false;      // Plain HTTP on loopback and an unpinned identity.
  DecimalText<std::uint64_t> expected_cluster_id;  // The only cluster accepted; 0: none given.

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("endpoints", self.endpoints);
    v("ca_file", self.ca_file, json::kOmitEmpty);
    v("cert_file", self.cert_file, json::kOmitEmpty);
    v("key_file", self.key_file, json::kOmitEmpty);
    v("insecure_loopback", self.insecure_loopback, json::kOmitEmpty);
    v("expected_cluster_id", self.expected_cluster_id, json::kOmitEmpty);
  }
};

struct Header {
  std::int64_t revision = 0;
  std::uint64_t cluster_id = 0;
};

struct KV {
  Bytes key;
  Bytes value;
  std::int64_t mod_revision = 0;
  std::int64_t version = 0;
};

struct RangeResult {
  Header header;
  std::vector<KV> kvs;
  bool more = false;
};

struct TxnResult {
  Header header;
  bool succeeded = false;  // False: a compare did not hold and nothing was written.
};

// One condition of a transaction; every compare tests equality.
struct Compare {
  Bytes key;
  std::string target;         // "MOD", "VALUE" or "VERSION".
  Bytes value;                // Compared by "VALUE".
  std::int64_t revision = 0;  // Compared by "MOD" (modification revision) and "VERSION".
};

struct Put {
  Bytes key;
  Bytes value;
  std::int64_t lease = 0;  // Lease ID; 0 for none.
};

// The error of a call that no endpoint answered usably: "filesystem metadata majority is
// unavailable", with the code kMetadataUnavailable. Recognise it with IsUnavailable(), which
// also sees it through Wrap(); never by its text.
Error ErrUnavailable();
inline bool IsUnavailable(const Error& error) { return error.code == Code::kMetadataUnavailable; }

// A validated endpoint: the URL without trailing "/", its kind and whether its host is on
// loopback.
struct Endpoint {
  std::string url;
  bool https = false;
  bool loopback = false;
};

// The settings of New after validation: endpoints, and the PEM texts of the trust anchors and
// the client identity (empty for a plain-HTTP client). Reads the three files; opens nothing.
struct Settings {
  std::vector<Endpoint> endpoints;
  std::string ca_pem;    // The certificates of the CA file that parsed.
  std::string cert_pem;  // The client certificate chain.
  std::string key_pem;   // Its private key. Never logged.
  bool tls = false;
  std::uint64_t cluster_id = 0;  // The pinned identity; 0 when none is given.
};
Result<Settings> CheckConfig(const Config& config);

// One client per coordinator, shared by all its operations. Each call tries the endpoints in
// turn, starting at the one that answered the last successful call, and moves on only when an
// endpoint gave no usable answer (no connection, TLS failure, time-out, a failed read, a 5xx).
// Any other answer is final. The first answer of an unpinned client pins the cluster's identity
// for the client's lifetime; an answer from any other cluster is refused. Redirects are never
// followed: a 3xx is a refusal.
//
// Thread safety: every method, any thread, concurrently. The executor must outlive the client.
class Client {
 public:
  // Validates the configuration and builds the client; opens no connection.
  static Result<std::unique_ptr<Client>> New(const Config& config, Executor ex);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Succeeds when the cluster lists at least three members that are not learners.
  Task<Result<>> ValidateAuthority(Context ctx);
  // The keys from start up to end (exclusive); an empty end reads the single key start. limit 0
  // and revision 0 mean none (the newest revision).
  Task<Result<RangeResult>> Range(Context ctx, Bytes start, Bytes end, std::int64_t limit,
                                  std::int64_t revision);
  // Applies every put and then every delete when every compare holds; otherwise nothing, with
  // succeeded false (not an error).
  Task<Result<TxnResult>> Txn(Context ctx, std::vector<Compare> compares, std::vector<Put> puts,
                              std::vector<Bytes> deletes);
  // A lease of 10 to 86,400 seconds; its ID.
  Task<Result<std::int64_t>> Grant(Context ctx, std::int64_t seconds);
  // Closes the idle pooled connections.
  void Close();

  // The endpoints after validation, the pinned cluster ID (0: none yet) and the index of the
  // endpoint the next call starts at.
  const std::vector<std::string>& endpoints() const { return endpoints_; }
  std::uint64_t cluster_id() const { return cluster_id_.load(); }
  std::uint32_t preferred() const { return preferred_.load(); }

 private:
  struct Transport;
  Client(std::vector<std::string> endpoints, std::uint64_t cluster_id,
         std::unique_ptr<Transport> transport);

  // One gateway call: posts body to route and hands the final answer's body to decode.
  using Decoder = std::function<Result<>(std::string_view body)>;
  Task<Result<>> call(Context ctx, std::string route, std::string body, Decoder decode);

  const std::vector<std::string> endpoints_;
  std::atomic<std::uint64_t> cluster_id_;
  std::atomic<std::uint32_t> preferred_{0};
  const std::unique_ptr<Transport> transport_;
};

}  // namespace qtb::fsmeta

namespace qtb::json {

template <class T>
struct Codec<fsmeta::DecimalText<T>> {
  static void Write(std::string& out, const fsmeta::DecimalText<T>& v) {
    out.push_back('"');
    if constexpr (std::is_signed_v<T>) {
      AppendInt(out, v.value);
    } else {
      AppendUint(out, v.value);
    }
    out.push_back('"');
  }
  static bool Read(Parser& p, fsmeta::DecimalText<T>& v) {
    if (p.ConsumeNull()) return true;
    std::string text;
    if (!p.ParseString(text)) return false;
    // Digits only, with a minus sign for signed types; no "+", spaces or fraction.
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (text.empty() || text[0] == '+' || (!std::is_signed_v<T> && text[0] == '-')) {
      return p.Fail("invalid decimal integer text \"" + text + "\"");
    }
    T parsed = 0;
    auto [end, ec] = std::from_chars(first, last, parsed, 10);
    if (ec != std::errc() || end != last) {
      return p.Fail("invalid decimal integer text \"" + text + "\"");
    }
    v.value = parsed;
    return true;
  }
  static bool Empty(const fsmeta::DecimalText<T>& v) { return v.value == 0; }
};

}  // namespace qtb::json
