/*
 * Runs tables of inputs through the URL functions and compares the exact text or verdict, with
 * refused inputs next to accepted ones. SCOPED_TRACE names the row, so a failure inside a loop
 * tells which input caused it. A new rule in the parser or the splitters needs a row here on each
 * side of its edge.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace qtb {
namespace {

TEST(Url, NormalFormLowercasesTheSchemeOnlyAndKeepsEverythingElse) {
  struct Case {
    std::string in, normal, hostname, authority, target;
    int port;
  } cases[] = {
      {"HTTP://Example.COM:80/A%2Fb?x=1#f", "http://Example.COM:80/A%2Fb?x=1#f", "Example.COM",
       "Example.COM:80", "/A%2Fb?x=1", 80},
      {"https://relay.example", "https://relay.example", "relay.example", "relay.example", "/",
       443},
      {"hTTps://[::1]:8443/api/mesh/v2?", "https://[::1]:8443/api/mesh/v2?", "::1", "[::1]:8443",
       "/api/mesh/v2?", 8443},
      {"http://127.0.0.1:0/", "http://127.0.0.1:0/", "127.0.0.1", "127.0.0.1:0", "/", 0},
      {"http://u:p@h:1/x", "http://u:p@h:1/x", "h", "h:1", "/x", 1},
      {"ws://h/p", "ws://h/p", "h", "h", "/p", 0},
      {"mailto:someone", "mailto:someone", "", "", "someone", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUrl(c.in);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->String(), c.normal);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Authority(), c.authority);
    EXPECT_EQ(u->RequestTarget(), c.target);
    EXPECT_EQ(u->PortOrDefault(), c.port);
    // The normal form is a fixed point.
    EXPECT_EQ(ParseUrl(u->String())->String(), c.normal);
  }
  // The reasons differ by row: no scheme, a port over 65535, an unclosed bracket, a port that is
  // no number, a raw space in the scheme or the path.
  for (std::string_view bad : {"", "/relative/path", "http://h:99999/", "http://[::1/",
                               "http://h:x/", "ht tp://h/", "http://h/a b"}) {
    SCOPED_TRACE(bad);
    auto u = ParseUrl(bad);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().code, Code::kInvalid);
  }
}

// The last row replaces scheme, host and port at once and shows the normal form of the result: the
// scheme is lowercased while "Other" keeps its capital.
TEST(Url, ResolveReference) {
  struct Case {
    std::string base, ref, want;
  } cases[] = {
      {"http://h:1/a/b?q", "c", "http://h:1/a/c"},
      {"http://h:1/a/b", "/x?y", "http://h:1/x?y"},
      {"http://h:1/a/b", "../c", "http://h:1/c"},
      {"http://h:1/a/b", "//other/p", "http://other/p"},
      {"http://h:1/a/b", "HTTPS://Other:2/p", "https://Other:2/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = ResolveReference(c.base, c.ref);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.want);
  }
  // The base has to be absolute, and a space in a reference has to be escaped.
  EXPECT_FALSE(ResolveReference("/relative", "x"));
  EXPECT_FALSE(ResolveReference("http://h/", "a b"));
}

TEST(Url, LoopbackHosts) {
  struct Case {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.1.2.3", true},
      {"localhost", true},
      // The name only as written in lower case: other spellings are left to resolvers.
      {"LocalHost", false},
      {"LOCALHOST", false},
      {"local%68ost", false},
      {"::1", true},
      {"[::1]", true},
      {"0:0:0:0:0:0:0:1", true},
      // IPv4-mapped loopback reaches the IPv4 loopback interface: loopback.
      {"[::ffff:127.0.0.1]", true},
      {"::ffff:127.9.9.9", true},
      {"[::ffff:7f00:1]", true},
      {"::ffff:10.0.0.1", false},
      {"128.0.0.1", false},
      {"126.255.255.255", false},
      {"10.0.0.1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"[::2]", false},
      {"::127.0.0.1", false},  // IPv4-compatible, not mapped: not a loopback address.
      {"127.1", false},        // Shortened IPv4 forms are names, not addresses.
      {"localhost.", false},
      {"localhost.example", false},
      {"evil-localhost", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host));
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback);
  }
}

TEST(Url, HostPortAndEscapes) {
  auto hp = SplitHostPort("[::1]:8080");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "::1");
  EXPECT_EQ(hp->second, 8080);
  hp = SplitHostPort("127.0.0.1:0");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->first, "127.0.0.1");
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", 80), "h:80");
  // "[[a]:11" and "h]:80" have good ports and fail on the bracket in the host, while "[a]:011"
  // fails on the leading zero alone.
  for (std::string_view bad : {"::1:80", "h", "h:", "h:65536", "[::1]80", "relay:x", "[[a]:011",
                               "[[a]:11", "[a]:011", "h:011", "h:00", "h]:80", "[a]]:80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SplitHostPort(bad));
  }
  EXPECT_EQ(*PercentDecode("/a%2Fb%20c+d%41"), "/a/b c+dA");
  for (std::string_view bad : {"%", "%4", "%zz", "a%g0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PercentDecode(bad));
  }
}

}  // namespace
}  // namespace qtb
