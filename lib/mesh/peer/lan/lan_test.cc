/*
 * Exercises interface selection, the choice of LAN URL, the browsing and answering sides of mDNS
 * discovery, and the hand-over of found URLs to a peer. Interfaces and DNS messages are built by
 * hand, and a real Responder writes the announcements that the Browser then reads, so the two
 * sides are checked against each other. Time is passed in as an argument: a test reads the clock
 * once and adds offsets, which lets it cross rate limits without sleeping. A Browser is given
 * StartCycle before its first Take, since its allowance of new URLs counts per cycle.
 */
#include "mesh/peer/lan/lan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/peer/peer.h"
#include "mesh/peer/testing/peer_testing.h"
#include "runtime/testing/block_on.h"

namespace qtb::peer {
namespace {

using qtb::testing::BoundedBlockOn;

using boost::asio::ip::make_address;

// Keeps the list's order, so the expected strings in the tables check order as well as membership;
// an empty list gives "".
std::string Names(const std::vector<NetInterface>& list) {
  std::string out;
  for (const auto& i : list) out += (out.empty() ? "" : ",") + i.name;
  return out;
}

NetInterface Iface(std::string name, unsigned index, bool up, bool loopback, bool multicast,
                   std::vector<std::string> addresses) {
  NetInterface i{std::move(name), index, up, loopback, multicast, {}};
  for (const auto& a : addresses) {
    i.addresses.push_back({make_address(a), a.find(':') == std::string::npos ? 24 : 64});
  }
  return i;
}

TEST(LanInterfaces, SelectionFollowsNamesRouteAndDevices) {
  const std::vector<NetInterface> all = {
      Iface("lo", 1, true, true, true, {"127.0.0.1", "::1"}),
      Iface("eth0", 2, true, false, true, {"192.168.1.5"}),  // A physical device.
      Iface("veth1", 3, true, false, true, {"10.9.0.2", "2001:db8::2"}),
      Iface("veth2", 4, true, false, true, {"10.8.0.2"}),
      Iface("down0", 5, false, false, true, {"10.7.0.2"}),
      Iface("nomc0", 6, true, false, false, {"10.6.0.2"}),
  };
  // down0 counts as a device too, so its absence from the results shows that being down rules an
  // interface out even then.
  auto device = [](const std::string& name) { return name == "eth0" || name == "down0"; };
  struct Case {
    const char* names;
    std::optional<IPAddress> routed;
    const char* want;
  };
  const Case cases[] = {
      {"", make_address("10.9.0.2"), "eth0,veth1"},
      {"", std::nullopt, "eth0"},
      {"", make_address("2001:db8::2"), "eth0,veth1"},
      {"veth2", make_address("10.9.0.2"), "veth2"},
      {"veth1, veth2", std::nullopt, "veth1,veth2"},
      {" ,, veth2 ,,veth1 ", std::nullopt, "veth1,veth2"},  // System order, not list order.
      {"lo", std::nullopt, ""},
      {"nosuch", make_address("10.9.0.2"), ""},
      {"down0 nomc0", std::nullopt, ""},
      {"VETH2", std::nullopt, ""},  // Names match exactly.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names);
    EXPECT_EQ(Names(SelectInterfaces(all, c.routed, c.names, device)), c.want);
  }
  // Commas and blanks both separate, in runs of any mix, and empty pieces vanish; here the order
  // of the text is kept, unlike in the selection above.
  EXPECT_EQ(SplitInterfaceNames(",a  b,,c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitInterfaceNames(" , ").empty());
}

TEST(LanInterfaces, LanURLPrefersRouteThenPrivateIPv4) {
  // down0 comes early with a private address but is down, so it must be passed over. pub0 lists
  // its private address last, behind an IPv6 and a public IPv4 one, so the search has to look
  // through all addresses of an interface before moving on to priv0.
  const std::vector<NetInterface> all = {
      Iface("lo", 1, true, true, true, {"127.0.0.1"}),
      Iface("down0", 2, false, false, true, {"192.168.9.9"}),
      Iface("pub0", 3, true, false, true, {"2001:db8::5", "203.0.113.4", "172.20.0.3"}),
      Iface("priv0", 4, true, false, true, {"10.0.0.7"}),
  };
  struct Case {
    const char* what;
    std::optional<IPAddress> routed;
    std::vector<NetInterface> ifaces;
    const char* want;
  };
  const Case cases[] = {
      {"routed IPv4", make_address("198.51.100.2"), all, "http://198.51.100.2:8080"},
      {"routed IPv6", make_address("2001:db8::9"), all, "http://[2001:db8::9]:8080"},
      {"first private IPv4 of an up interface", std::nullopt, all, "http://172.20.0.3:8080"},
      {"IPv4-mapped private",
       std::nullopt,
       {Iface("m0", 2, true, false, true, {"::ffff:192.168.4.4"})},
       "http://192.168.4.4:8080"},
      {"172.32 is not private",
       std::nullopt,
       {Iface("p0", 2, true, false, true, {"172.32.0.1"})},
       "http://127.0.0.1:8080"},
      {"nothing", std::nullopt, {all[0], all[1]}, "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LanURLFrom(c.routed, c.ifaces, 8080), c.want);
  }
}

TEST(LanBrowser, AnswerHintsDropUnusableAddresses) {
  auto ips = [](std::vector<std::string> texts) {
    std::vector<IPAddress> out;
    for (const auto& t : texts) out.push_back(make_address(t));
    return out;
  };
  struct Case {
    const char* what;
    std::vector<std::string> v4, v6;
    std::vector<std::string> want;
  };
  // Link-local addresses are dropped because they mean nothing without the interface they belong
  // to; the unique local fd00::1 has no such tie and stays.
  const Case cases[] = {
      {"link-local only", {"169.254.3.4"}, {"fe80::1"}, {}},
      {"global IPv6 in brackets", {}, {"2001:db8::1"}, {"http://[2001:db8::1]:7000"}},
      {"loopback and unspecified dropped", {"127.0.0.1", "0.0.0.0"}, {"::1", "::"}, {}},
      {"IPv4 before IPv6",
       {"10.0.0.1"},
       {"fd00::1", "fe80::2"},
       {"http://10.0.0.1:7000", "http://[fd00::1]:7000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(AnswerHints({7000, ips(c.v4), ips(c.v6)}), c.want);
  }
}

// A full announcement of a fake node with the given ID and address.
dns::Message FakeAnnouncement(const std::string& id, const std::string& ip, int port,
                              std::uint32_t ttl_scale = 1) {
  Responder r(id, port);
  NetInterface iface{"x", 1, true, false, true, {{make_address(ip), 24}}};
  // Only zero or non-zero matters here: zero yields the goodbye, any other value the ordinary
  // announcement with its usual TTLs.
  return ttl_scale ? r.Announcement(iface, 4, RealClock()->Now()) : r.Goodbye(iface);
}

// Twelve hex digits plus 52 fillers make a 64-character ID. The number must land in the first
// twelve, since the instance and host names are built from those alone: Id(7) starts with
// 000000000007.
std::string Id(int n) {
  char buf[13];
  std::snprintf(buf, sizeof buf, "%012x", n);
  return buf + std::string(52, 'f');
}

TEST(LanBrowser, FloodOfAnswersYieldsAtMost32URLsPerCycle) {
  Browser browser;
  browser.StartCycle();
  auto now = RealClock()->Now();
  std::size_t urls = 0;
  for (int n = 0; n < 40; ++n) {
    auto out = browser.Take(FakeAnnouncement(Id(n), "10.0.1." + std::to_string(n + 1), 9000), now);
    for (const auto& h : out.hints) urls += h.size();
  }
  // Each of the 40 nodes has one address and so offers one URL; the sum must stop exactly at the
  // cap, neither above nor below it.
  EXPECT_EQ(urls, Browser::kMaxNewURLs);
  // SRV records naming ever new hosts for one instance do not grow the browser without bound
  // (an address for the last of them is not taken: its host was never remembered).
  {
    dns::Message srvs;
    srvs.flags = dns::kResponseFlags;
    auto inst = InstanceName(Id(0));
    // The targets run from h0 to h199, all for the same instance, and the address record that
    // follows belongs to h199.
    for (int n = 0; n < 200; ++n) {
      auto host = *dns::Name::Parse("h" + std::to_string(n) + ".local.");
      srvs.answers.push_back({inst, dns::kSrv, dns::kClassIn, true, 120, dns::Srv{0, 0, 1, host}});
    }
    srvs.answers.push_back({*dns::Name::Parse("h199.local."), dns::kA, dns::kClassIn, true, 120,
                            dns::Ipv4{10, 9, 9, 9}});
    dns::Message ptr;
    ptr.flags = dns::kResponseFlags;
    ptr.answers.push_back({ServiceName(), dns::kPtr, dns::kClassIn, false, 4500, inst});
    // A fresh browser is needed: the first has spent its URL allowance, so an empty result from it
    // would prove nothing.
    Browser b;
    b.StartCycle();
    // The PTR goes in first, so the missing hint cannot be put down to an instance the browser has
    // not heard of.
    b.Take(ptr, now);
    EXPECT_TRUE(b.Take(srvs, now).hints.empty());
  }
  // The next cycle hands over what the cap held back.
  browser.StartCycle();
  // Node 39 was the last of the 40 and came after the cap was reached. The time is still the same,
  // so it is StartCycle that renews the allowance, not the clock.
  auto again = browser.Take(FakeAnnouncement(Id(39), "10.0.1.40", 9000), now);
  ASSERT_EQ(again.hints.size(), 1u);
  EXPECT_EQ(again.hints[0], std::vector<std::string>{"http://10.0.1.40:9000"});
  // Once per cycle: the same announcement again gives nothing more.
  EXPECT_TRUE(browser.Take(FakeAnnouncement(Id(39), "10.0.1.40", 9000), now).hints.empty());
}

TEST(LanBrowser, AsksForWhatAnAnswerLacksAndIgnoresGoodbyes) {
  const std::string id = Id(7);
  const auto full = FakeAnnouncement(id, "10.0.0.9", 7100);
  // Cuts the full announcement into messages holding only the given record types, so that the
  // browser has to piece a node together from several answers.
  auto pick = [&](std::vector<std::uint16_t> types) {
    dns::Message m;
    m.flags = dns::kResponseFlags;
    for (const auto& r : full.answers) {
      if (std::find(types.begin(), types.end(), r.type) != types.end()) m.answers.push_back(r);
    }
    return m;
  };
  auto now = RealClock()->Now();
  Browser browser;
  browser.StartCycle();
  EXPECT_TRUE(browser.Take(FakeAnnouncement(id, "10.0.0.9", 7100, 0), now).hints.empty());

  // A PTR names an instance but neither host nor port, so the browser has to ask for the SRV
  // record next.
  auto ptr_only = browser.Take(pick({dns::kPtr}), now);
  EXPECT_TRUE(ptr_only.hints.empty());
  ASSERT_EQ(ptr_only.questions.size(), 1u);
  EXPECT_EQ(ptr_only.questions[0].type, dns::kSrv);
  EXPECT_TRUE(ptr_only.questions[0].name.Equals(InstanceName(id)));
  // Asked already within the second: no second question yet.
  EXPECT_TRUE(browser.Take(pick({dns::kPtr}), now).questions.empty());

  // Only 100 ms have passed since the SRV question, yet two new ones go out: the one-second limit
  // holds per question, not for the browser as a whole.
  auto with_srv = browser.Take(pick({dns::kSrv}), now + std::chrono::milliseconds(100));
  ASSERT_EQ(with_srv.questions.size(), 2u);
  EXPECT_EQ(with_srv.questions[0].type, dns::kA);
  EXPECT_EQ(with_srv.questions[1].type, dns::kAaaa);
  EXPECT_TRUE(with_srv.questions[0].name.Equals(HostName(id)));

  // This message holds just an address. The port 7100 and the host name come from the SRV record
  // remembered from the message before, and the hint does not wait for an AAAA answer.
  auto resolved = browser.Take(pick({dns::kA}), now + std::chrono::milliseconds(200));
  ASSERT_EQ(resolved.hints.size(), 1u);
  EXPECT_EQ(resolved.hints[0], std::vector<std::string>{"http://10.0.0.9:7100"});

  // A query is not an answer.
  dns::Message query = Browser::Query();
  EXPECT_TRUE(browser.Take(query, now).hints.empty());
}

TEST(LanResponder, AnswersOncePerRecordPerInterfacePerSecond) {
  const std::string id = Id(0xabc);
  EXPECT_EQ(InstanceLabel(id), "Quintarbloom-000000000abc");
  // 13 characters of prefix and 12 hex digits. The whole 64-character ID would not fit, as a DNS
  // label holds at most 63 bytes.
  EXPECT_EQ(InstanceLabel(id).size(), 25u);
  EXPECT_EQ(HostName(id).Text(), "qtb-000000000abc.local.");

  Responder r(id, 8443);
  NetInterface a{"a", 2, true, false, true, {{make_address("10.0.0.1"), 24}}};
  NetInterface b{"b", 3, true, false, true, {{make_address("10.1.0.1"), 24}}};
  auto t0 = RealClock()->Now();
  auto first = r.Answer(Browser::Query(), a, 4, t0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->answers.size(), 1u);
  EXPECT_EQ(first->additionals.size(), 3u);  // SRV, TXT, A.
  // A flood within the second gets nothing on that interface and family...
  for (int i = 1; i < 1000; ++i) {
    // The last query comes at 999 * 900 us = 899.1 ms, so the whole flood stays inside the second.
    EXPECT_FALSE(r.Answer(Browser::Query(), a, 4, t0 + std::chrono::microseconds(i * 900)));
  }
  // ...while another interface or family is answered on its own.
  EXPECT_TRUE(r.Answer(Browser::Query(), b, 4, t0));
  // Interface a has only an IPv4 address, yet the family 6 query is answered: the family keys the
  // rate limit and does not require an address of that kind.
  EXPECT_TRUE(r.Answer(Browser::Query(), a, 6, t0));
  // Exactly one second after the first answer is late enough. The refused queries up to 899 ms did
  // not push this moment back, so the limit counts from the last answer, not the last query.
  EXPECT_TRUE(r.Answer(Browser::Query(), a, 4, t0 + std::chrono::seconds(1)));

  // Questions by instance and host name, in any case; other names and responses get nothing.
  dns::Message q;
  q.questions.push_back({*dns::Name::Parse("QUINTARBLOOM-000000000ABC._quintarbloom._TCP.local"),
                         dns::kAny, dns::kClassIn, false});
  q.questions.push_back(
      {*dns::Name::Parse("qtb-000000000ABC.LOCAL."), dns::kA, dns::kClassIn, false});
  // Nothing was sent yet on b with family 6, so the limit cannot hide a record. The ANY question
  // brings SRV and TXT, the host question brings A.
  auto named = r.Answer(q, b, 6, t0);
  ASSERT_TRUE(named);
  std::vector<std::uint16_t> types;
  for (const auto& rec : named->answers) types.push_back(rec.type);
  EXPECT_EQ(types, (std::vector<std::uint16_t>{dns::kSrv, dns::kTxt, dns::kA}));
  EXPECT_TRUE(named->additionals.empty());  // The address is already an answer.

  dns::Message other;
  other.questions.push_back(
      {*dns::Name::Parse("_http._tcp.local."), dns::kPtr, dns::kClassIn, false});
  // Five seconds on, the rate limit has run out, so only the foreign service name can explain the
  // silence.
  EXPECT_FALSE(r.Answer(other, b, 4, t0 + std::chrono::seconds(5)));
  EXPECT_FALSE(
      r.Answer(FakeAnnouncement(id, "10.0.0.1", 8443), b, 4, t0 + std::chrono::seconds(5)));

  auto bye = r.Goodbye(a);
  // TTL 0 is how mDNS tells listeners to forget a record.
  for (const auto& rec : bye.answers) EXPECT_EQ(rec.ttl, 0u);
}

TEST(LanPeer, HintsReachTheKnownPeerTableAsOrdinaryPeers) {
  testing::PeerHarness h;
  auto peer = h.Open(h.Config());
  ASSERT_TRUE(peer) << peer.error().message;
  LanTarget target = LanTargetFor(**peer);
  EXPECT_EQ(target.peer_id, (*peer)->id());
  EXPECT_EQ(InstanceLabel(target.peer_id), "Quintarbloom-" + (*peer)->id().substr(0, 12));
  // The hints go through the same callback that Discover is given, so this covers the path into
  // the peer without any network.
  target.add_peers({"http://10.1.2.3:7000", "http://[2001:db8::3]:7000"});
  EXPECT_EQ((*peer)->URLs(),
            (std::vector<std::string>{"http://10.1.2.3:7000", "http://[2001:db8::3]:7000"}));
  // Discovered URLs must not count as bootstrap URLs, though URLs() lists them.
  EXPECT_TRUE((*peer)->BootstrapURLs().empty());
  h.Close(**peer);
}

TEST(LanPeer, DiscoverReturnsAtOnceWithoutInterfaces) {
  testing::PeerHarness h;
  std::vector<std::string> added;
  DiscoverOptions options;
  // Setting the list by hand keeps the outcome independent of the machine's own interfaces.
  options.interfaces = std::vector<NetInterface>{};
  bool told = false;
  // told turns true only if the callback runs and is handed an empty list, so one flag covers both
  // conditions.
  options.on_interfaces = [&](const std::vector<NetInterface>& list) { told = list.empty(); };
  // A live context: only the empty interface list can end it.
  BoundedBlockOn(h.runtime().MakeStrand(),
                 Discover(Context().WithCancel(),
                          LanTarget{"00", [&](std::vector<std::string> hints) { added = hints; }},
                          7000, options));
  EXPECT_TRUE(told);
  EXPECT_TRUE(added.empty());
}

}  // namespace
}  // namespace qtb::peer
