/*
 * Checks the relay address rules against tables of accepted and refused URLs, then joins URLs and
 * splits them again to see that the two directions agree. Many refused cases sit one step away
 * from an accepted URL, such as a port one too high or a single escaped letter, so that a loosened
 * rule shows up as one named case.
 */
#include "base/relay_url.h"

#include <gtest/gtest.h>

namespace qtb {
namespace {

// 64 hex digits, so 32 bytes, as kNet is too. The two texts differ, so a network and peer that
// trade places in the result are caught.
const std::string kPeer = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kNet = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

TEST(ValidRelay, Table) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://relay.example/quintarbloom", true},
      {"https://relay.example:8443/quintarbloom", true},
      {"HTTPS://relay.example/quintarbloom", true},
      // A bare "?" or "#" would put every route appended later into the query or fragment.
      {"https://relay.example/quintarbloom?", false},
      {"https://relay.example/quintarbloom#", false},
      // The path is compared as written: escapes are routed by nobody.
      {"https://relay.example/quintarbl%6Fom", false},
      {"https://relay.example/%71uintarbloom", false},
      // Ports: in range, written plainly.
      {"https://relay.example:1/quintarbloom", true},
      {"https://relay.example:65535/quintarbloom", true},
      {"https://relay.example:00/quintarbloom", false},
      {"https://relay.example:0/quintarbloom", false},
      {"https://relay.example:080/quintarbloom", false},
      {"https://relay.example:65536/quintarbloom", false},
      {"https://relay.example:99999/quintarbloom", false},
      {"https://relay.example:/quintarbloom", false},
      {"https://relay.example:x/quintarbloom", false},
      // Escapes in the host name a host nobody can dial, or dress another host up as loopback.
      {"h:%2f%2frelay.example/quintarbloom", false},
      {"https://relay%2eexample/quintarbloom", false},
      {"http://local%68ost/quintarbloom", false},
      {"http://127.0.0.1%2f/quintarbloom", false},
      {"http://127.0.0.1:8080/quintarbloom", true},
      {"http://127.9.8.7/quintarbloom", true},
      {"http://[::1]:9000/quintarbloom", true},
      {"http://[::ffff:127.0.0.1]:9000/quintarbloom", true},
      {"http://localhost:9000/quintarbloom", true},
      {"http://LOCALHOST/quintarbloom", false},
      {"http://localhost.example/quintarbloom", false},
      {"http://relay.example/quintarbloom", false},
      {"http://10.0.0.1/quintarbloom", false},
      {"http://[::2]/quintarbloom", false},
      {"http://[::ffff:10.0.0.1]/quintarbloom", false},
      {"http://0.0.0.0/quintarbloom", false},
      {"https://relay.example/quintarbloom/", false},
      {"https://relay.example/quintarbloom/p", false},
      {"https://relay.example/relay", false},
      {"https://relay.example", false},
      {"https://relay.example/Quintarbloom", false},
      {"ws://relay.example/quintarbloom", false},
      {"ftp://relay.example/quintarbloom", false},
      {"https://user@relay.example/quintarbloom", false},
      {"https://user:pw@relay.example/quintarbloom", false},
      {"https://@relay.example/quintarbloom", false},
      {"https://relay.example/quintarbloom?x=1", false},
      {"https://relay.example/quintarbloom#frag", false},
      {"https:///quintarbloom", false},
      {"//relay.example/quintarbloom", false},
      {"/quintarbloom", false},
      {"https:quintarbloom", false},
      {"https://relay example/quintarbloom", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ValidRelay(c.url), c.ok);
  }
}

TEST(ValidNetwork, Table) {
  std::string hex(64, 'a');
  EXPECT_TRUE(ValidNetwork("public"));
  EXPECT_TRUE(ValidNetwork(hex));
  // Hex is accepted in either case, but the word "public" only in lower case.
  EXPECT_TRUE(ValidNetwork(std::string(64, 'A')));
  EXPECT_FALSE(ValidNetwork("Public"));
  EXPECT_FALSE(ValidNetwork(""));
  // 63 digits, so the last byte is only half there.
  EXPECT_FALSE(ValidNetwork(hex.substr(1)));
  EXPECT_FALSE(ValidNetwork(hex + "a"));
  // 66 digits decode to 33 whole bytes: valid hex, but one byte too long.
  EXPECT_FALSE(ValidNetwork(hex + "aa"));
  // The right length of 64, but "g" is no hex digit.
  EXPECT_FALSE(ValidNetwork(std::string(63, 'a') + "g"));
}

// A path is judged by its four segments. "p//public" leaves an empty one in the middle and makes
// five, the appended "/api/mesh/v2/info" makes eight, and "public%2f" joins two into one and makes
// three. Extra slashes at the ends are dropped, and the relay in the result is written with a
// single one. The scheme comes back in lower case, while Relay.Example keeps its capitals.
TEST(ParsePeerURL, Table) {
  struct Case {
    std::string url;
    // An empty {} stands for a refused shape: three empty strings and ok false.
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
      {"http://127.0.0.1:7000/quintarbloom/p/public/" + kPeer,
       {"http://127.0.0.1:7000/quintarbloom", "public", kPeer, true}},
      {"http://[::1]:7000/quintarbloom/p/" + kNet + "/" + kPeer,
       {"http://[::1]:7000/quintarbloom", kNet, kPeer, true}},
      // The parts of a URL on a plain-HTTP relay off loopback, but not ok.
      {"http://relay.example/quintarbloom/p/public/" + kPeer,
       {"http://relay.example/quintarbloom", "public", kPeer, false}},
      {"http://relay.example:99/quintarbloom/p/public/" + kPeer,
       {"http://relay.example:99/quintarbloom", "public", kPeer, false}},
      {"https://relay%2eexample/quintarbloom/p/public/" + kPeer,
       {"https://relay%2eexample/quintarbloom", "public", kPeer, false}},
      // Wrong shapes.
      {"https://relay.example/quintarbloom/p/public/" + kPeer + "/api/mesh/v2/info", {}},
      {"https://relay.example/quintarbloom/p/public/" + kPeer + "?x=1", {}},
      {"https://relay.example/quintarbloom/p/public/" + kPeer + "#f", {}},
      // Any "?" or "#", even an empty one, as for relay bases and address hints.
      {"https://relay.example/quintarbloom/p/public/" + kPeer + "?", {}},
      {"https://relay.example/quintarbloom/p/public/" + kPeer + "#", {}},
      // Escaped segments and out-of-range ports.
      {"https://relay.example/quintarbloom/%70/public/" + kPeer, {}},
      {"https://relay.example/quintarbloom/p/public%2f" + kPeer, {}},
      {"https://relay.example:99999/quintarbloom/p/public/" + kPeer, {}},
      {"https://relay.example:00/quintarbloom/p/public/" + kPeer, {}},
      // Not an absolute URL with a host.
      {"/quintarbloom/p/public/" + kPeer, {}},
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
    // Compared part by part, also when ok is false, because the parts are filled for a well-formed
    // path on a relay that is refused.
    EXPECT_EQ(got.relay, c.want.relay);
    EXPECT_EQ(got.network, c.want.network);
    EXPECT_EQ(got.peer, c.want.peer);
    EXPECT_EQ(got.ok, c.want.ok);
  }
}

// Ties the two functions together: a URL that RelayPeerURL joins must split into the same parts
// and be accepted.
TEST(ParsePeerURL, RoundTripsWithRelayPeerURL) {
  for (std::string base :
       {"https://relay.example/quintarbloom", "https://relay.example/quintarbloom/",
        "http://127.0.0.1:9/quintarbloom"}) {
    SCOPED_TRACE(base);
    PeerURL got = ParsePeerURL(RelayPeerURL(base, kNet, kPeer));
    EXPECT_TRUE(got.ok);
    // A base given with a trailing "/" comes back without it, so both sides are brought to the
    // form with one slash at the end before they are compared.
    EXPECT_EQ(got.relay + "/", base.ends_with("/") ? base : base + "/");
    EXPECT_EQ(got.network, kNet);
    EXPECT_EQ(got.peer, kPeer);
  }
}

}  // namespace
}  // namespace qtb
