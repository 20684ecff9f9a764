#include "meshnet/relay.h"

#include <gtest/gtest.h>

#include "meshnet/policy.h"

namespace qtb::meshnet {
namespace {

const std::string kPeer = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kNet = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TEST(ParsePeerURL, Table) {
  struct Case {
    std::string url;
    PeerURL want;
  } cases[] = {
      {"https://relay.example/quintarbloom/p/public/" + kPeer,
       {"https://relay.example/quintarbloom", "public", kPeer, true}},
      {"https://relay.example:8443/quintarbloom/p/" + kNet + "/" + kPeer,
       {"https://relay.example:8443/quintarbloom", kNet, kPeer, true}},
      {"https://relay.example//quintarbloom/p/public/" + kPeer + "//",
       {"https://relay.example/quintarbloom", "public", kPeer, true}},
      {"HTTPS://Relay.Example/quintarbloom/p/public/" + kPeer,
       {"https://Relay.Example/quintarbloom", "public", kPeer, true}},
      {"https://relay.example/quintarbloom/p/public/" + kPeer + "?",
       {"https://relay.example/quintarbloom", "public", kPeer, true}},
      {"http://127.0.0.1:7000/quintarbloom/p/public/" + kPeer,
       {"http://127.0.0.1:7000/quintarbloom", "public", kPeer, true}},
      {"http://[::1]:7000/quintarbloom/p/" + kNet + "/" + kPeer,
       {"http://[::1]:7000/quintarbloom", kNet, kPeer, true}},
      // The parts of a URL on a plain-HTTP relay off loopback, but not ok.
      {"http://relay.example/quintarbloom/p/public/" + kPeer,
       {"http://relay.example/quintarbloom", "public", kPeer, false}},
      {"/quintarbloom/p/public/" + kPeer, {"/quintarbloom", "public", kPeer, false}},
      // Wrong shapes.
      {"https://relay.example/quintarbloom/p/public/" + kPeer + "/api/mesh/v2/info", {}},
      {"https://relay.example/quintarbloom/p/public/" + kPeer + "?x=1", {}},
      {"https://relay.example/quintarbloom/p/public/" + kPeer + "#f", {}},
      {"https://u@relay.example/quintarbloom/p/public/" + kPeer, {}},
      {"https://relay.example/quintarbloom/p/" + kNet.substr(1) + "/" + kPeer, {}},
      {"https://relay.example/quintarbloom/p/" + kNet + "/" + kPeer.substr(1), {}},
      {"https://relay.example/quintarbloom/p/Public/" + kPeer, {}},
      {"https://relay.example/quintarbloom/q/public/" + kPeer, {}},
      {"https://relay.example/other/p/public/" + kPeer, {}},
      {"https://relay.example/quintarbloom/p//public/" + kPeer, {}},
      {"https:quintarbloom/p/public/" + kPeer, {}},
      {"https://relay.example/quintarbloom/p/public", {}},
      {"not a url at all", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    PeerURL got = ParsePeerURL(c.url);
    EXPECT_EQ(got.relay, c.want.relay);
    EXPECT_EQ(got.network, c.want.network);
    EXPECT_EQ(got.peer, c.want.peer);
    EXPECT_EQ(got.ok, c.want.ok);
  }
}

TEST(ParsePeerURL, RoundTripsWithRelayPeerURL) {
  for (std::string base :
       {"https://relay.example/quintarbloom", "https://relay.example/quintarbloom/",
        "http://127.0.0.1:9/quintarbloom"}) {
    SCOPED_TRACE(base);
    PeerURL got = ParsePeerURL(RelayPeerURL(base, kNet, kPeer));
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.relay + "/", base.ends_with("/") ? base : base + "/");
    EXPECT_EQ(got.network, kNet);
    EXPECT_EQ(got.peer, kPeer);
  }
}

TEST(PeerPathAllowed, Table) {
  const std::string object = "/api/mesh/v2/objects/" + kPeer;
  std::string upper_object = object;
  for (auto& c : upper_object) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_object = "/api/mesh/v2/objects/" + upper_object.substr(21);
  struct Case {
    std::string method, path;
    bool ok;
  } cases[] = {
      {"GET", "/api/mesh/v2/info", true},
      {"HEAD", "/api/mesh/v2/info", false},
      {"POST", "/api/mesh/v2/info", false},
      {"POST", "/api/mesh/v2/peers", true},
      {"GET", "/api/mesh/v2/peers", false},
      {"GET", "/api/mesh/v2/ledger", true},
      {"POST", "/api/mesh/v2/ledger", true},
      {"PUT", "/api/mesh/v2/ledger", false},
      {"GET", "/api/mesh/v2/catalog", true},
      {"POST", "/api/mesh/v2/records", true},
      {"GET", "/api/mesh/v2/records", false},
      {"GET", "/api/mesh/v2/storage", true},
      {"POST", "/api/mesh/v3/fs/rpc", true},
      {"POST", "/api/mesh/v3/fs/stage", true},
      {"GET", "/api/mesh/v3/fs/rpc", false},
      {"GET", object, true},
      {"HEAD", object, true},
      {"POST", object, true},
      {"DELETE", object, false},
      {"HEAD", upper_object, true},
      {"GET", object.substr(0, object.size() - 1), false},
      {"GET", object + "a", false},
      {"GET", object + "/", false},
      {"GET", "/api/mesh/v2/objects/", false},
      {"POST", "/api/mesh/v2/policy", false},
      {"GET", "/api/files", false},
      {"OPTIONS", "/api/mesh/v2/info", false},
      {"GET", "/info", false},
      {"GET", "/api/mesh/v2/info/", false},
      {"get", "/api/mesh/v2/info", false},
      {"GET", "/API/mesh/v2/info", false},
      {"POST", "/api/mesh/v3/fs/rpc?x", false},  // the path never carries the query
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(PeerPathAllowed(c.method, c.path), c.ok);
  }
}

}  // namespace
}  // namespace qtb::meshnet
