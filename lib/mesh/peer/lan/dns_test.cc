/*
 * Checks the DNS decoder and encoder in three ways: hand-built broken packets must be refused, a
 * sample message must survive encoding and decoding, and packets are exchanged with dnspython
 * through a helper script. Small byte builders assemble the raw packets, and a text rendering of
 * messages makes a mismatch readable. The two cross-check tests also run the LAN responder and
 * browser on those packets, so they cover the path from an id and port to the URLs a peer would
 * learn.
 */
#include "mesh/peer/lan/dns.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "base/encoding.h"
#include "base/testing/wait.h"
#include "mesh/peer/lan/lan.h"

namespace qtb::peer::dns {
namespace {

using qtb::testing::RunCommand;

// Builds the fixed 12-byte header with id and flags zero, so the packet is a query. The four
// counts go big-endian to offsets 4, 6, 8 and 10; 0xFFFF answers become FF FF at bytes 6 and 7.
// What follows starts at offset 12, which is why the pointer cases below use {0xC0, 12} for "the
// first name".
Bytes Header(int qd, int an, int ns, int ar) {
  Bytes b(12, 0);
  auto put = [&](int at, int v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
  };
  put(4, qd);
  put(6, an);
  put(8, ns);
  put(10, ar);
  return b;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A name of labels of the given sizes, filled with 'x'.
Bytes Labels(std::initializer_list<int> sizes) {
  // Sizes are not checked, so illegal names can be built too. The wire length is the sum of the
  // sizes plus one length byte per label plus the closing zero: {63, 63, 63, 61} gives 250 + 4 + 1
  // = 255.
  Bytes b;
  for (int n : sizes) {
    b.push_back(static_cast<std::uint8_t>(n));
    b.insert(b.end(), static_cast<std::size_t>(n), 'x');
  }
  b.push_back(0);
  return b;
}

const Bytes kTypeClassA = {0, 1, 0, 1};
const Bytes kTtl = {0, 0, 0, 120};

// Flattens a message to one line per question or record, with types and classes as numbers. At
// most one get_if matches, since the data is a variant. The section, id and flags are not shown,
// so equal text alone does not prove equal messages.
std::string Render(const Message& m) {
  std::ostringstream out;
  for (const auto& q : m.questions) {
    out << "Q " << q.name.Text() << " " << q.type << " " << q.klass << " " << q.unicast_response
        << "\n";
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      out << "R " << r.name.Text() << " " << r.type << " " << r.klass << " " << r.cache_flush << " "
          << r.ttl << " ";
      if (const auto* a = std::get_if<Ipv4>(&r.data)) out << HexEncode(*a);
      if (const auto* a = std::get_if<Ipv6>(&r.data)) out << HexEncode(*a);
      if (const auto* n = std::get_if<Name>(&r.data)) out << n->Text();
      if (const auto* s = std::get_if<Srv>(&r.data)) {
        out << s->priority << " " << s->weight << " " << s->port << " " << s->target.Text();
      }
      if (const auto* t = std::get_if<Txt>(&r.data)) {
        for (const auto& s : *t) out << "\"" << s << "\"";
      }
      if (const auto* raw = std::get_if<Bytes>(&r.data)) out << "raw:" << HexEncode(*raw);
      out << "\n";
    }
  }
  return out.str();
}

std::string Crosscheck(const std::string& args) {
  return RunCommand(std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                    "/lib/mesh/peer/lan/testdata/dns_crosscheck.py " + args);
}

TEST(DnsDecode, RefusesMalformedPacketsWithoutReadingPastThem) {
  struct Case {
    const char* what;
    Bytes packet;
  };
  // Apart from the header-only cases, a packet is well formed up to the one rule it breaks.
  // Offsets are exact: the forward pointer names 18, which is 12 header bytes, 2 pointer bytes and
  // 4 of type and class. The long name through a pointer adds a 63-byte label field to 192 bytes
  // of earlier labels and a root byte, 256 in all. The PTR case declares 2 data bytes for a name
  // that takes 3.
  const Case cases[] = {
      {"pointer to itself", Cat(Header(1, 0, 0, 0), Cat({0xC0, 12}, kTypeClassA))},
      {"forward pointer", Cat(Header(1, 0, 0, 0), Cat({0xC0, 18, 0, 1, 0, 1}, {1, 'a', 0}))},
      // A label, then a pointer back to the start of the same name: "backwards" from the
      // pointer's own position, yet a loop.
      {"pointer loop", Cat(Header(1, 0, 0, 0), Cat({1, 'a', 0xC0, 12}, kTypeClassA))},
      {"pointer past the end", Cat(Header(1, 0, 0, 0), Cat({0xC3, 0xFF}, kTypeClassA))},
      {"pointer cut in half", Cat(Header(1, 0, 0, 0), {0xC0})},
      {"64-byte label", Cat(Header(1, 0, 0, 0), Cat(Labels({64}), kTypeClassA))},
      {"256-byte name", Cat(Header(1, 0, 0, 0), Cat(Labels({63, 63, 63, 62}), kTypeClassA))},
      {"long name through a pointer",
       Cat(Header(2, 0, 0, 0), Cat(Cat(Labels({63, 63, 63}), kTypeClassA),
                                   Cat({62}, Cat(Bytes(62, 'y'), Cat({0xC0, 12}, kTypeClassA)))))},
      {"label past the end", Cat(Header(1, 0, 0, 0), {5, 'a', 'b'})},
      {"truncated question", Cat(Header(1, 0, 0, 0), Cat(Labels({1}), {0, 1, 0}))},
      {"truncated record", Cat(Header(0, 1, 0, 0), Cat(Labels({1}), Cat(kTypeClassA, {0, 0})))},
      {"rdlength past the end",
       Cat(Header(0, 1, 0, 0), Cat(Cat(Labels({1}), kTypeClassA), Cat(kTtl, {0, 9, 1, 2, 3, 4})))},
      {"counts beyond the packet", Header(0, 0xFFFF, 0, 0)},
      {"more questions than fit", Cat(Header(3, 0, 0, 0), Cat(Labels({}), kTypeClassA))},
      {"5-byte A record", Cat(Header(0, 1, 0, 0), Cat(Cat(Labels({1}), kTypeClassA),
                                                      Cat(kTtl, {0, 5, 1, 2, 3, 4, 5})))},
      {"3-byte AAAA record",
       Cat(Header(0, 1, 0, 0), Cat(Cat(Labels({1}), {0, 28, 0, 1}), Cat(kTtl, {0, 3, 1, 2, 3})))},
      {"PTR name past its record",
       Cat(Header(0, 1, 0, 0),
           Cat(Cat(Labels({1}), {0, 12, 0, 1}), Cat(kTtl, Cat({0, 2}, Labels({1})))))},
      {"SRV without a target", Cat(Header(0, 1, 0, 0), Cat(Cat(Labels({1}), {0, 33, 0, 1}),
                                                           Cat(kTtl, {0, 6, 0, 0, 0, 0, 0, 80})))},
      {"TXT string past its record", Cat(Header(0, 1, 0, 0), Cat(Cat(Labels({1}), {0, 16, 0, 1}),
                                                                 Cat(kTtl, {0, 3, 5, 'a', 'b'})))},
      {"short header", Bytes(11, 0)},
      {"oversized packet", Cat(Header(0, 0, 0, 0), Bytes(kMaxPacket, 0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = Decode(c.packet);
    ASSERT_FALSE(m) << Render(*m);
    EXPECT_EQ(m.error().code, Code::kInvalid);
  }

  // The largest legal name still decodes.
  auto longest = Decode(Cat(Header(1, 0, 0, 0), Cat(Labels({63, 63, 63, 61}), kTypeClassA)));
  // This is the accepting side of the limit: 255 wire bytes pass, while the 256-byte case above
  // fails. The root label is not kept, hence four labels.
  ASSERT_TRUE(longest) << longest.error().message;
  EXPECT_EQ(longest->questions[0].name.labels.size(), 4u);
}

// Holds one record for each alternative of the data variant, so the round trip passes through all
// the encoders. The SRV numbers differ from each other, which exposes swapped fields, and the
// empty second TXT string must come back as a string of its own. Type 47 has no structured form
// and travels as raw bytes.
Message SampleMessage() {
  auto name = [](const char* t) { return *Name::Parse(t); };
  Message m;
  m.flags = kResponseFlags;
  m.questions.push_back({name("_quintarbloom._tcp.local."), kPtr, kClassIn, true});
  m.answers.push_back({name("_quintarbloom._tcp.local."), kPtr, kClassIn, false, 4500,
                       name("quintarbloom-0123._quintarbloom._tcp.local.")});
  m.additionals.push_back({name("quintarbloom-0123._quintarbloom._tcp.local."), kSrv, kClassIn,
                           true, 120, Srv{1, 2, 8080, name("qtb-0123.local.")}});
  m.additionals.push_back({name("quintarbloom-0123._quintarbloom._tcp.local."), kTxt, kClassIn,
                           true, 4500, Txt{"protocol=2", ""}});
  m.additionals.push_back({name("qtb-0123.local."), kA, kClassIn, true, 120, Ipv4{10, 0, 0, 1}});
  m.additionals.push_back({name("qtb-0123.local."), kAaaa, kClassIn, true, 120,
                           Ipv6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}});
  m.additionals.push_back({name("other.local."), 47, kClassIn, false, 0, Bytes{1, 2, 3}});
  return m;
}

TEST(DnsCodec, RoundTripsWithCompressedNames) {
  const Message m = SampleMessage();
  auto wire = Encode(m);
  ASSERT_TRUE(wire) << wire.error().message;
  auto back = Decode(*wire);
  ASSERT_TRUE(back) << back.error().message;
  // The text comparison comes first because its failure is readable; the full comparison after it
  // also covers sections, id and flags.
  EXPECT_EQ(Render(*back), Render(m));
  EXPECT_EQ(*back, m);
  // Every repeated suffix is a two-byte pointer: "local" is spelled out once.
  const std::string text(AsText(*wire));
  EXPECT_EQ(text.find("local"), text.rfind("local"));
  // The instance label has no leading underscore, so the search meets the service label alone.
  EXPECT_EQ(text.find("_quintarbloom"), text.rfind("_quintarbloom"));

  // Names compare without regard to ASCII case; compression reuses suffixes the same way.
  EXPECT_TRUE(Name::Parse("A.Local.")->Equals(*Name::Parse("a.LOCAL")));
  EXPECT_FALSE(Name::Parse("a.local.")->Equals(*Name::Parse("b.local.")));

  Message bad;
  // Filling in the labels directly bypasses the checks in Parse, so Encode itself has to refuse
  // the 64-byte label.
  bad.questions.push_back({Name{{std::string(64, 'x')}}, kA, kClassIn, false});
  EXPECT_FALSE(Encode(bad));
  EXPECT_FALSE(Name::Parse("a..b"));
  EXPECT_FALSE(Name::Parse(std::string(64, 'x')));
}

TEST(DnsCrossCheck, OurPacketsParseInDnspython) {
  const std::string id = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
  Responder responder(id, 8080);
  NetInterface iface;
  iface.index = 2;
  iface.addresses = {{boost::asio::ip::make_address("10.1.2.3"), 24},
                     {boost::asio::ip::make_address("2001:db8::7"), 64}};
  auto now = RealClock()->Now();
  auto announcement = Encode(responder.Announcement(iface, 4, now));
  // The announcement has just marked these records as sent at the same instant. The answer still
  // comes because the responder keeps its repeat times per address family, here 6 against 4; with
  // the same family it would be empty and could not be dereferenced.
  auto answer = Encode(*responder.Answer(Browser::Query(), iface, 6, now));
  auto query = Encode(Browser::Query());
  ASSERT_TRUE(announcement && answer && query);

  const std::string out = Crosscheck("parse " + HexEncode(*announcement) + " " +
                                     HexEncode(*answer) + " " + HexEncode(*query));
  ASSERT_FALSE(out.empty()) << "dnspython (python3-dnspython) is needed for this test";
  const std::string inst = "Quintarbloom-abcdef012345._quintarbloom._tcp.local.";
  const std::string host = "qtb-abcdef012345.local.";
  const std::string records =
      "R an _quintarbloom._tcp.local. PTR 1 0 4500 " + inst + "\n" + "R an " + inst +
      " SRV 1 1 120 0 0 8080 " + host + "\n" + "R an " + inst + " TXT 1 1 4500 \"protocol=2\"\n" +
      "R an " + host + " A 1 1 120 10.1.2.3\n" + "R an " + host + " AAAA 1 1 120 2001:db8::7\n-\n";
  // An answer to the service query carries the PTR in the answer section and the rest as
  // additionals. The expected text is therefore the same records without their first line,
  // relabelled from "an" to "ar". The replacement no longer matches the search, so the loop ends.
  std::string as_additional = records.substr(records.find('\n') + 1);
  for (std::size_t at; (at = as_additional.find("R an ")) != std::string::npos;) {
    as_additional.replace(at, 5, "R ar ");
  }
  EXPECT_EQ(out, records + records.substr(0, records.find('\n') + 1) + as_additional +
                     "Q _quintarbloom._tcp.local. PTR 1 0\n-\n");
}

TEST(DnsCrossCheck, DnspythonPacketsParseHere) {
  const std::string out = Crosscheck("build");
  ASSERT_FALSE(out.empty()) << "dnspython (python3-dnspython) is needed for this test";
  std::istringstream lines(out);
  std::string response_hex, query_hex;
  lines >> response_hex >> query_hex;

  auto response = Decode(*HexDecode(response_hex));
  ASSERT_TRUE(response) << response.error().message;
  const std::string inst = "Quintarbloom-ABCDEF012345._QUINTARBLOOM._tcp.local.";
  EXPECT_EQ(Render(*response),
            "R _QUINTARBLOOM._tcp.local. 12 1 0 4500 " + inst + "\n" + "R " + inst +
                " 33 1 1 120 0 0 8080 QTB-ABCDEF012345.local.\n" + "R " + inst +
                " 16 1 1 4500 \"protocol=2\"\n" + "R QTB-ABCDEF012345.local. 1 1 1 120 0a010203\n" +
                "R QTB-ABCDEF012345.local. 28 1 1 120 20010db8000000000000000000000007\n" +
                "R QTB-ABCDEF012345.local. 28 1 1 120 fe800000000000000000000000000007\n");
  // Upper-case names still resolve to the service: the browser hands over the routable URLs.
  Browser browser;
  browser.StartCycle();
  auto outcome = browser.Take(*response, RealClock()->Now());
  ASSERT_EQ(outcome.hints.size(), 1u);
  // The response also holds a link-local IPv6 address, which yields no URL. IPv4 comes before
  // IPv6.
  EXPECT_EQ(outcome.hints[0],
            (std::vector<std::string>{"http://10.1.2.3:8080", "http://[2001:db8::7]:8080"}));

  auto query = Decode(*HexDecode(query_hex));
  ASSERT_TRUE(query) << query.error().message;
  // The last 1 is the unicast-response bit, split off from the class, so the class still reads as
  // 1.
  EXPECT_EQ(Render(*query), "Q _Quintarbloom._TCP.Local. 12 1 1\n");
  Responder responder("abcdef0123456789", 8080);
  NetInterface iface;
  iface.addresses = {{boost::asio::ip::make_address("10.1.2.3"), 24}};
  auto answer = responder.Answer(*query, iface, 4, RealClock()->Now());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->answers.size(), 1u);
  // The additionals are SRV, TXT and the interface's single address.
  EXPECT_EQ(answer->additionals.size(), 3u);
}

}  // namespace
}  // namespace qtb::peer::dns
