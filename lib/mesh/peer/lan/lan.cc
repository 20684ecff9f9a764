/*
 * Makes a node findable on its local links through multicast DNS and turns what other nodes answer
 * into lists of URLs. Discover picks interfaces, opens a socket per address family and starts one
 * receive loop per socket plus a cycle loop that sends announcements and queries. The loops share
 * one state object on a single strand. Received queries go to the responder, which limits how
 * often a record is repeated; received responses go to the browser, which collects records until
 * an instance has a port and an address. Stopping sends goodbyes first, then closes the sockets,
 * and Discover returns after the last loop has ended.
 */
#include "mesh/peer/lan/lan.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace qtb::peer {
namespace {

namespace net = boost::asio;
using net::ip::udp;

constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::uint32_t kHostTTL = 120;    // Records that name our host: SRV, A, AAAA.
constexpr std::uint32_t kOtherTTL = 4500;  // PTR and TXT.
constexpr auto kRepeatGap =
    std::chrono::seconds(1);  // Least gap between two multicasts of one record.
// Keeps the labels short: "Quintarbloom-" is 13 bytes, so an instance label has at most 25 of the
// 63 allowed. Ids that agree in their first 12 characters, ignoring case, get the same names.
constexpr std::size_t kIdPrefix = 12;

std::string IdPrefix(std::string_view peer_id) {
  std::string out(peer_id.substr(0, std::min(kIdPrefix, peer_id.size())));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Anything that is not AF_INET is read as IPv6, so callers check the family first. The scope id is
// kept for IPv6; it takes part in address comparison and appears in the address text.
IPAddress FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return net::ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  net::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), in6->sin6_addr.s6_addr, 16);
  return net::ip::address_v6(b, in6->sin6_scope_id);
}

int PrefixOf(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const std::uint8_t* p;
  std::size_t n;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const std::uint8_t*>(
        &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    n = 16;
  } else {
    return 0;
  }
  // Counting set bits gives the prefix length because netmasks are contiguous: bytes 255, 255,
  // 240, 0 give 8 + 8 + 4 + 0 = 20.
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// The IPv4 form of an address, also from the IPv4-mapped IPv6 form.
std::optional<net::ip::address_v4> AsV4(const IPAddress& ip) {
  if (ip.is_v4()) return ip.to_v4();
  if (ip.to_v6().is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
  return std::nullopt;
}

bool IsPrivateV4(const net::ip::address_v4& a) {
  auto b = a.to_bytes();
  // The three private IPv4 ranges. Masking the second byte with 0xF0 accepts 16 to 31 after 172:
  // 31 is 0x1F and becomes 0x10, while 32 stays 0x20 and fails.
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

bool IsLinkLocal(const IPAddress& ip) {
  if (auto v4 = AsV4(ip)) return v4->to_bytes()[0] == 169 && v4->to_bytes()[1] == 254;
  return ip.to_v6().is_link_local();
}

// Compares the leading bits byte by byte; addresses of different families never match, and scope
// ids are ignored. With prefix 20, two bytes are compared whole, then 4 bits are left and the mask
// is 0xF0, so third bytes 16 and 31 match but 16 and 32 do not. A prefix of 0 compares nothing and
// matches within the family.
bool SamePrefix(const IPAddress& a, const IPAddress& b, int prefix) {
  if (a.is_v4() != b.is_v4()) return false;
  std::vector<std::uint8_t> x, y;
  if (a.is_v4()) {
    auto p = a.to_v4().to_bytes(), q = b.to_v4().to_bytes();
    x.assign(p.begin(), p.end());
    y.assign(q.begin(), q.end());
  } else {
    auto p = a.to_v6().to_bytes(), q = b.to_v6().to_bytes();
    x.assign(p.begin(), p.end());
    y.assign(q.begin(), q.end());
  }
  for (std::size_t i = 0; i < x.size() && prefix > 0; ++i, prefix -= 8) {
    std::uint8_t mask = prefix >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - prefix));
    if ((x[i] & mask) != (y[i] & mask)) return false;
  }
  return true;
}

dns::Name MustName(std::string_view text) {
  auto name = dns::Name::Parse(text);
  if (!name) Fatal("lan: bad built-in name");
  return *name;
}

}  // namespace

bool NetInterface::OnLink(const IPAddress& ip) const {
  // A link-local IPv6 source is by definition on the link it arrived from, so it needs no matching
  // entry in the address list.
  if (ip.is_v6() && ip.to_v6().is_link_local()) return true;
  for (const auto& a : addresses) {
    if (SamePrefix(a.ip, ip, a.prefix)) return true;
  }
  return false;
}

// getifaddrs gives an entry per address, so entries with the same name are merged into one
// interface in order of first appearance. A failed call yields an empty list.
std::vector<NetInterface> ListInterfaces() {
  std::vector<NetInterface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    auto found = std::find_if(out.begin(), out.end(),
                              [&](const NetInterface& i) { return i.name == it->ifa_name; });
    if (found == out.end()) {
      NetInterface iface;
      iface.name = it->ifa_name;
      iface.index = if_nametoindex(it->ifa_name);
      out.push_back(std::move(iface));
      // push_back may move the vector's storage, which would leave the earlier iterator dangling,
      // so it is taken anew.
      found = out.end() - 1;
    }
    found->up = found->up || (it->ifa_flags & IFF_UP) != 0;
    found->loopback = found->loopback || (it->ifa_flags & IFF_LOOPBACK) != 0;
    found->multicast = found->multicast || (it->ifa_flags & IFF_MULTICAST) != 0;
    // Entries without an address, or with a link-layer one, still contribute their flags above.
    // FromSockaddr relies on this family check.
    if (it->ifa_addr != nullptr &&
        (it->ifa_addr->sa_family == AF_INET || it->ifa_addr->sa_family == AF_INET6)) {
      found->addresses.push_back({FromSockaddr(it->ifa_addr), PrefixOf(it->ifa_netmask)});
    }
  }
  freeifaddrs(list);
  return out;
}

// Finds the IPv4 address this machine would send from. Connecting a UDP socket transmits nothing;
// it makes the kernel choose a route and a source address, which getsockname then reads. The
// target is a documentation address that stands for "somewhere outside", and without a route the
// result is empty.
std::optional<IPAddress> RoutedIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  std::optional<IPAddress> out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    auto ip = FromSockaddr(reinterpret_cast<sockaddr*>(&local));
    if (!ip.is_unspecified() && !ip.is_loopback()) out = ip;
  }
  ::close(fd);
  return out;
}

std::vector<std::string> SplitInterfaceNames(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto end = text.find_first_of(", ");
    // An end of 0 means two separators in a row and adds nothing. For "eth0, wlan0" the first find
    // gives 4, the rest begins with a space and is skipped, and the last find gives npos, so the
    // remaining text is taken whole.
    if (end != 0) out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// Chooses where to run discovery. Names given explicitly replace the automatic choice, but a named
// interface must still be up, capable of multicast and not loopback. Without names, an interface
// is kept if it owns the routed address or has a device behind it. Text made of separators alone
// counts as no names.
std::vector<NetInterface> SelectInterfaces(
    const std::vector<NetInterface>& all, const std::optional<IPAddress>& routed,
    std::string_view names, const std::function<bool(const std::string&)>& has_device) {
  auto wanted = SplitInterfaceNames(names);
  std::vector<NetInterface> out;
  for (const auto& iface : all) {
    if (!iface.up || iface.loopback || !iface.multicast) continue;
    bool keep;
    if (!wanted.empty()) {
      keep = std::find(wanted.begin(), wanted.end(), iface.name) != wanted.end();
    } else {
      keep = std::any_of(iface.addresses.begin(), iface.addresses.end(),
                         [&](const InterfaceAddress& a) { return routed && a.ip == *routed; }) ||
             has_device(iface.name);
    }
    if (keep) out.push_back(iface);
  }
  return out;
}

std::vector<NetInterface> DiscoveryInterfaces() {
  const char* env = std::getenv("QTB_MESH_INTERFACES");
  return SelectInterfaces(ListInterfaces(), RoutedIP(), env ? env : "",
                          [](const std::string& name) {
                            struct stat st;
                            // In Linux sysfs the "device" entry exists for interfaces backed by
                            // hardware; purely virtual ones such as bridges normally lack it.
                            return ::stat(("/sys/class/net/" + name + "/device").c_str(), &st) == 0;
                          });
}

std::string HostURL(const IPAddress& ip, int port) {
  std::string host;
  // An IPv4-mapped IPv6 address is written in its plain IPv4 form; other IPv6 addresses need
  // brackets to keep their colons apart from the port.
  if (auto v4 = AsV4(ip)) {
    host = v4->to_string();
  } else {
    host = "[" + ip.to_string() + "]";
  }
  return "http://" + host + ":" + std::to_string(port);
}

// Falls back in steps: the routed address, then the first private IPv4 address on an interface
// that is up, then loopback. Multicast support does not matter here, unlike in SelectInterfaces.
std::string LanURLFrom(const std::optional<IPAddress>& routed, const std::vector<NetInterface>& all,
                       int port) {
  if (routed) return HostURL(*routed, port);
  for (const auto& iface : all) {
    if (!iface.up || iface.loopback) continue;
    for (const auto& a : iface.addresses) {
      auto v4 = AsV4(a.ip);
      if (v4 && IsPrivateV4(*v4)) return HostURL(*v4, port);
    }
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string LANURL(int port) { return LanURLFrom(RoutedIP(), ListInterfaces(), port); }

std::string InstanceLabel(std::string_view peer_id) { return "Quintarbloom-" + IdPrefix(peer_id); }

dns::Name ServiceName() { return MustName("_quintarbloom._tcp.local."); }

dns::Name InstanceName(std::string_view peer_id) {
  dns::Name name = ServiceName();
  // The label goes in directly rather than through Parse, so it stays a single label whatever
  // bytes it holds.
  name.labels.insert(name.labels.begin(), InstanceLabel(peer_id));
  return name;
}

dns::Name HostName(std::string_view peer_id) {
  return MustName("qtb-" + IdPrefix(peer_id) + ".local.");
}

// Turns one instance's addresses into URLs, IPv4 first, leaving out those another machine could
// not use: unspecified, loopback and link-local. The result may be empty.
std::vector<std::string> AnswerHints(const LanAnswer& answer) {
  std::vector<std::string> out;
  auto add = [&](const IPAddress& ip) {
    if (ip.is_unspecified() || ip.is_loopback() || IsLinkLocal(ip)) return;
    // The IPv6 tests above do not recognise a mapped loopback or unspecified address, so the IPv4
    // form is tested as well.
    if (auto v4 = AsV4(ip); v4 && (v4->is_unspecified() || v4->is_loopback())) return;
    auto url = HostURL(ip, answer.port);
    // Comparing URLs instead of addresses also merges an IPv4 address with its mapped form, since
    // HostURL writes both alike.
    if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(std::move(url));
  };
  for (const auto& ip : answer.v4) add(ip);
  for (const auto& ip : answer.v6) add(ip);
  return out;
}

// ---- Responder ----

Responder::Responder(std::string_view peer_id, int port)
    : instance_(InstanceName(peer_id)), host_(HostName(peer_id)), port_(port) {}

std::vector<dns::Record> Responder::AddressRecords(const NetInterface& iface,
                                                   std::uint32_t ttl) const {
  std::vector<dns::Record> out;
  for (const auto& a : iface.addresses) {
    dns::Record r{host_, dns::kA, dns::kClassIn, true, ttl, {}};
    if (a.ip.is_v4()) {
      r.data = a.ip.to_v4().to_bytes();
    } else {
      r.type = dns::kAaaa;
      r.data = a.ip.to_v6().to_bytes();
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The order is fixed as PTR, SRV, TXT, then addresses, and Answer picks records by these
// positions. A scale of 1 gives the normal lifetimes; 0 turns the same set into a goodbye, because
// a zero TTL withdraws a record.
std::vector<dns::Record> Responder::AllRecords(const NetInterface& iface,
                                               std::uint32_t scale) const {
  std::vector<dns::Record> out;
  // The PTR has no cache-flush bit because many nodes share the service name, and flushing would
  // make listeners drop the others' entries. The records below belong to this node's own names and
  // do set it.
  out.push_back({ServiceName(), dns::kPtr, dns::kClassIn, false, kOtherTTL * scale, instance_});
  out.push_back({instance_, dns::kSrv, dns::kClassIn, true, kHostTTL * scale,
                 dns::Srv{0, 0, static_cast<std::uint16_t>(port_), host_}});
  out.push_back(
      {instance_, dns::kTxt, dns::kClassIn, true, kOtherTTL * scale, dns::Txt{"protocol=2"}});
  for (auto& r : AddressRecords(iface, kHostTTL * scale)) out.push_back(std::move(r));
  return out;
}

namespace {
// Identifies a record for rate limiting by interface, address family and type. A responder has one
// PTR, one SRV and one TXT, so the type is enough for them; address records add their raw bytes,
// which lets two addresses of one host be limited separately.
std::string RecordKey(unsigned index, int family, const dns::Record& r) {
  std::string key =
      std::to_string(index) + "/" + std::to_string(family) + "/" + std::to_string(r.type) + "/";
  if (const auto* a = std::get_if<dns::Ipv4>(&r.data)) key.append(a->begin(), a->end());
  if (const auto* a = std::get_if<dns::Ipv6>(&r.data)) key.append(a->begin(), a->end());
  return key;
}
}  // namespace

bool Responder::Due(unsigned index, int family, const dns::Record& r, MonoTime now) {
  auto it = sent_.find(RecordKey(index, family, r));
  return it == sent_.end() || now - it->second >= kRepeatGap;
}

void Responder::Mark(unsigned index, int family, const dns::Record& r, MonoTime now) {
  sent_[RecordKey(index, family, r)] = now;
}

// Builds the reply to one query, or nothing if no question concerns us or the matching answers
// were all sent less than a second ago. It marks the records it returns as sent, so call it only
// for a message that will go out.
std::optional<dns::Message> Responder::Answer(const dns::Message& query, const NetInterface& iface,
                                              int family, MonoTime now) {
  if (query.IsResponse() || port_ <= 0) return std::nullopt;
  auto all = AllRecords(iface, 1);
  const dns::Record& ptr = all[0];
  const dns::Record& srv = all[1];
  const dns::Record& txt = all[2];
  // The lists below hold pointers into `all` and `addresses`, so neither vector may change until
  // the message is filled. Comparing by pointer is enough to add a record once when several
  // questions ask for it.
  std::vector<dns::Record> addresses(all.begin() + 3, all.end());

  std::vector<const dns::Record*> answers, extra;
  auto add = [](std::vector<const dns::Record*>& to, const dns::Record& r) {
    if (std::find(to.begin(), to.end(), &r) == to.end()) to.push_back(&r);
  };
  for (const auto& q : query.questions) {
    if (q.klass != dns::kClassIn && q.klass != dns::kAny) continue;
    bool any = q.type == dns::kAny;
    // A service query gets the PTR as its answer, with SRV, TXT and addresses alongside, so the
    // asker can normally build a URL without asking again.
    if (q.name.Equals(ServiceName()) && (any || q.type == dns::kPtr)) {
      add(answers, ptr);
      add(extra, srv);
      add(extra, txt);
      for (const auto& a : addresses) add(extra, a);
    }
    if (q.name.Equals(instance_)) {
      if (any || q.type == dns::kSrv) {
        add(answers, srv);
        for (const auto& a : addresses) add(extra, a);
      }
      if (any || q.type == dns::kTxt) add(answers, txt);
    }
    if (q.name.Equals(host_)) {
      for (const auto& a : addresses) {
        if (any || q.type == a.type) add(answers, a);
      }
    }
  }
  dns::Message out;
  out.flags = dns::kResponseFlags;
  for (const auto* r : answers) {
    if (Due(iface.index, family, *r, now)) out.answers.push_back(*r);
  }
  // Additionals never go out alone. If the PTR was multicast 0.4 seconds ago, a new service query
  // gets no reply, even when some additional record would be due.
  if (out.answers.empty()) return std::nullopt;
  for (const auto* r : extra) {
    // This checks the full answer list, including records held back just above, so a recently sent
    // answer does not return as an additional.
    if (std::find(answers.begin(), answers.end(), r) != answers.end()) continue;
    if (Due(iface.index, family, *r, now)) out.additionals.push_back(*r);
  }
  for (const auto& r : out.answers) Mark(iface.index, family, r, now);
  for (const auto& r : out.additionals) Mark(iface.index, family, r, now);
  return out;
}

// Sends the full set without consulting Due, but marks it, so queries arriving within the next
// second are not answered with the same records.
dns::Message Responder::Announcement(const NetInterface& iface, int family, MonoTime now) {
  dns::Message out;
  out.flags = dns::kResponseFlags;
  out.answers = AllRecords(iface, 1);
  for (const auto& r : out.answers) Mark(iface.index, family, r, now);
  return out;
}

dns::Message Responder::Goodbye(const NetInterface& iface) const {
  dns::Message out;
  out.flags = dns::kResponseFlags;
  out.answers = AllRecords(iface, 0);
  return out;
}

// ---- Browser ----

void Browser::StartCycle() {
  // Forgetting everything also renews the budget of new URLs and lets instances be reported again,
  // so a peer that is still present is handed over once more in the next cycle.
  instances_.clear();
  hosts_.clear();
  given_.clear();
}

dns::Message Browser::Query() {
  dns::Message m;
  m.questions.push_back({ServiceName(), dns::kPtr, dns::kClassIn, false});
  return m;
}

Browser::Instance* Browser::FindInstance(const dns::Name& name) {
  for (auto& i : instances_) {
    if (i.name.Equals(name)) return &i;
  }
  return nullptr;
}

Browser::Host* Browser::FindHost(const dns::Name& name) {
  for (auto& h : hosts_) {
    if (h.name.Equals(name)) return &h;
  }
  return nullptr;
}

// Feeds one response into what this cycle has learnt and returns URLs that became complete plus
// questions for what is lacking. It goes over the records in three passes, PTR, then SRV, then
// addresses, because each kind is accepted only if the one before made its name known; their order
// in the packet therefore does not matter. Pieces may also arrive in separate packets.
Browser::Outcome Browser::Take(const dns::Message& response, MonoTime now) {
  Outcome out;
  if (!response.IsResponse()) return out;
  std::vector<const dns::Record*> records;
  for (const auto& r : response.answers) records.push_back(&r);
  for (const auto& r : response.additionals) records.push_back(&r);
  // A record with TTL 0 withdraws something; it never adds.
  std::erase_if(records, [](const dns::Record* r) { return r->ttl == 0; });

  const dns::Name service = ServiceName();
  for (const auto* r : records) {
    const auto* target = std::get_if<dns::Name>(&r->data);
    if (r->type != dns::kPtr || target == nullptr || !r->name.Equals(service)) continue;
    // Known instances are not added twice, and the limit bounds memory however many names a link
    // announces.
    if (FindInstance(*target) == nullptr && instances_.size() < kMaxInstances) {
      instances_.push_back({*target, {}, {}, false, {}, {}});
    }
  }
  for (const auto* r : records) {
    const auto* srv = std::get_if<dns::Srv>(&r->data);
    if (r->type != dns::kSrv || srv == nullptr) continue;
    if (Instance* i = FindInstance(r->name)) {
      // A later SRV for the same instance replaces its port and target.
      i->port = srv->port;
      i->target = srv->target;
      // One host per instance at most, whatever a flood of SRV records names.
      if (FindHost(srv->target) == nullptr && hosts_.size() < kMaxInstances) {
        hosts_.push_back({srv->target, {}, {}});
      }
    }
  }
  for (const auto* r : records) {
    if (r->type != dns::kA && r->type != dns::kAaaa) continue;
    Host* h = FindHost(r->name);
    // Addresses of hosts that no accepted SRV has named are dropped.
    if (h == nullptr) continue;
    std::optional<IPAddress> ip;
    if (const auto* a = std::get_if<dns::Ipv4>(&r->data)) ip = net::ip::address_v4(*a);
    if (const auto* a = std::get_if<dns::Ipv6>(&r->data)) ip = net::ip::address_v6(*a);
    if (!ip) continue;
    auto& list = ip->is_v4() ? h->v4 : h->v6;
    if (list.size() < kMaxHostAddresses && std::find(list.begin(), list.end(), *ip) == list.end()) {
      list.push_back(*ip);
    }
  }

  for (auto& i : instances_) {
    if (i.emitted) continue;
    Host* h = i.target ? FindHost(*i.target) : nullptr;
    if (i.port && h != nullptr && (!h->v4.empty() || !h->v6.empty())) {
      // Set before the URLs are built, so an instance is reported at most once per cycle, as soon
      // as it has a port and one address. If its addresses give no usable URL, it is not asked
      // about again until the next cycle.
      i.emitted = true;
      std::vector<std::string> hints;
      for (auto& url : AnswerHints({*i.port, h->v4, h->v6})) {
        // Only URLs new in this cycle use up the budget. Once it is spent, new ones are skipped,
        // while a URL already given, perhaps by another instance, still passes.
        if (given_.count(url) == 0) {
          if (given_.size() >= kMaxNewURLs) continue;
          given_.insert(url);
        }
        hints.push_back(std::move(url));
      }
      if (!hints.empty()) out.hints.push_back(std::move(hints));
    } else if (!i.port) {
      // Without a port there was no SRV yet, so that is asked for first; the address questions
      // need the target it names. Both kinds wait at least a second before repeating, since each
      // incoming response runs through here.
      if (!i.asked_srv || now - *i.asked_srv >= kRepeatGap) {
        i.asked_srv = now;
        out.questions.push_back({i.name, dns::kSrv, dns::kClassIn, false});
      }
    } else if (i.target && (!i.asked_addr || now - *i.asked_addr >= kRepeatGap)) {
      i.asked_addr = now;
      out.questions.push_back({*i.target, dns::kA, dns::kClassIn, false});
      out.questions.push_back({*i.target, dns::kAaaa, dns::kClassIn, false});
    }
  }
  return out;
}

// ---- Sockets and the discovery task ----

namespace {

// One multicast DNS socket of one address family, joined on the chosen interfaces only.
class MdnsSocket {
 public:
  MdnsSocket(Executor ex, int family) : sock_(std::move(ex)), family_(family) {}

  // Prepares the socket in a necessary order: the reuse options must precede bind, because another
  // mDNS service on this machine may already hold the port, and the groups are joined at the end.
  // On failure the caller drops the whole object.
  Result<> Open(const std::vector<NetInterface>& ifaces) {
    boost::system::error_code ec;
    sock_.open(family_ == 4 ? udp::v4() : udp::v6(), ec);
    if (ec) return Fail("lan: open socket: " + ec.message());
    int fd = sock_.native_handle();
    // Multicast DNS messages are sent with a TTL or hop limit of 255.
    int one = 1, zero = 0, ttl = 255;
    sock_.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) return Fail("lan: SO_REUSEADDR: " + ec.message());
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      return Fail(Error::Os("lan: SO_REUSEPORT", errno));
    }
    if (family_ == 4) {
      // Only the groups joined here, on the interfaces joined here: not every group any socket
      // of the machine has joined.
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
      // Packet info makes the kernel report the arrival interface of a datagram. Without it
      // Receive leaves the index at 0 and Handle cannot match the packet to an interface.
      if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
          ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
        return Fail(Error::Os("lan: IPv4 socket options", errno));
      }
      sock_.bind(udp::endpoint(net::ip::address_v4::any(), kMdnsPort), ec);
    } else {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
#ifdef IPV6_MULTICAST_ALL
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero);
#endif
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0 ||
          ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) != 0) {
        return Fail(Error::Os("lan: IPv6 socket options", errno));
      }
      sock_.bind(udp::endpoint(net::ip::address_v6::any(), kMdnsPort), ec);
    }
    if (ec) return Fail("lan: bind port 5353: " + ec.message());
    sock_.non_blocking(true, ec);
    // One interface that refuses the group does not stop the others; the socket is given up only
    // when none could be joined.
    int joined = 0;
    for (const auto& iface : ifaces) {
      if (family_ == 4) {
        ip_mreqn req{};
        inet_pton(AF_INET, "224.0.0.251", &req.imr_multiaddr);
        req.imr_ifindex = static_cast<int>(iface.index);
        if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0) ++joined;
      } else {
        ipv6_mreq req{};
        inet_pton(AF_INET6, "ff02::fb", &req.ipv6mr_multiaddr);
        req.ipv6mr_interface = iface.index;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &req, sizeof req) == 0) ++joined;
      }
    }
    if (joined == 0) return Fail("lan: joined no multicast group");
    return {};
  }

  int family() const { return family_; }
  // Ends a pending wait (with an error) and every later use.
  void Close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

  // Multicasts one message on one interface. A full send buffer drops it, as the network may.
  bool Send(const Bytes& packet, unsigned index) {
    // One socket serves all chosen interfaces, so the outgoing one is set before each send.
    // Nothing suspends between the two calls, so another loop on the strand cannot change it in
    // between.
    int fd = sock_.native_handle();
    if (family_ == 4) {
      ip_mreqn req{};
      req.imr_ifindex = static_cast<int>(index);
      if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) return false;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kMdnsPort);
      inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
      return ::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT,
                      reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
    }
    int idx = static_cast<int>(index);
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx) != 0) return false;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(kMdnsPort);
    to.sin6_scope_id = index;
    inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
    return ::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT,
                    reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
  }

  // What Receive learnt about a datagram. A size of 0 means it was taken off the queue but must be
  // skipped: it was truncated, empty or of an unexpected family.
  struct Packet {
    IPAddress source;
    std::uint16_t port = 0;
    unsigned index = 0;  // The arrival interface.
    std::size_t size = 0;
  };

  // Waits until a packet can be read; false when the wait was cancelled.
  Task<bool> Readable() {
    // as_tuple delivers the error as a value, so closing the socket ends the wait with false
    // instead of an exception.
    auto [ec] =
        co_await sock_.async_wait(udp::socket::wait_read, net::as_tuple(net::use_awaitable));
    co_return !ec;
  }

  // Reads one packet into buf without waiting; none when nothing is queued.
  std::optional<Packet> Receive(Bytes& buf) {
    sockaddr_storage from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) char control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock_.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    Packet p;
    // A datagram larger than the buffer has lost its tail, so it is discarded rather than decoded
    // in part.
    p.size = (msg.msg_flags & MSG_TRUNC) ? 0 : static_cast<std::size_t>(n);
    const auto* sa = reinterpret_cast<const sockaddr*>(&from);
    if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) {
      p.size = 0;
      return p;
    }
    p.source = FromSockaddr(sa);
    p.port = ntohs(sa->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(sa)->sin_port
                                            : reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    if (p.source.is_v6() && p.source.to_v6().is_v4_mapped()) p.source = *AsV4(p.source);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        // Copied out because the control data need not be aligned for the structure.
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        p.index = static_cast<unsigned>(info.ipi_ifindex);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        p.index = info.ipi6_ifindex;
      }
    }
    return p;
  }

 private:
  udp::socket sock_;
  int family_;
};

// Everything the loops of one Discover call share. They all run on Discover's executor (a
// strand), one at a time, so nothing here needs a lock.
struct LanState {
  explicit LanState(Executor ex)
      : cycle_timer(ex), done_timer(ex, net::steady_timer::time_point::max()) {}

  LanTarget target;
  DiscoverOptions options;
  bool stopping = false;
  std::size_t running = 0;        // Loops not yet ended.
  net::steady_timer cycle_timer;  // The cycle loop's sleeps.
  net::steady_timer done_timer;   // Discover's wait for the loops; cancelled by the last one.
  std::vector<NetInterface> ifaces;
  // Empty when no port is served; the node then browses without announcing or answering.
  std::optional<Responder> responder;
  Browser browser;
  // Receive loops keep plain pointers to these sockets, so they stay in this list until the state
  // itself goes.
  std::vector<std::unique_ptr<MdnsSocket>> sockets;

  // Says goodbye while the sockets are still open, then closes them and wakes the cycle loop:
  // every loop then ends at its next step. Idempotent.
  void Stop() {
    if (stopping) return;
    stopping = true;
    SendGoodbye();
    for (auto& s : sockets) s->Close();
    cycle_timer.cancel();
  }

  void LoopEnded() {
    if (--running == 0) done_timer.cancel();
  }

  // Takes a pointer to the counter so that the check for absent statistics is in one place.
  void Count(std::atomic<std::uint64_t> LanStats::*field, std::uint64_t n = 1) {
    if (options.stats != nullptr) (options.stats->*field) += n;
  }

  void SendTo(MdnsSocket& s, const NetInterface& iface, const dns::Message& m) {
    auto bytes = dns::Encode(m);
    // Counters move only after a successful send. An announcement for an interface with two
    // addresses counts as one multicast and five records.
    if (!bytes || !s.Send(*bytes, iface.index)) return;
    if (m.IsResponse()) {
      Count(&LanStats::multicasts_sent);
      Count(&LanStats::records_sent, m.answers.size() + m.additionals.size());
    } else {
      Count(&LanStats::queries_sent);
    }
  }

  void Announce(MonoTime now) {
    if (!responder) return;
    for (auto& s : sockets) {
      for (const auto& iface : ifaces)
        SendTo(*s, iface, responder->Announcement(iface, s->family(), now));
    }
  }

  void SendGoodbye() {
    if (!responder) return;
    for (auto& s : sockets) {
      for (const auto& iface : ifaces) SendTo(*s, iface, responder->Goodbye(iface));
    }
  }

  void Query() {
    auto q = Browser::Query();
    for (auto& s : sockets) {
      for (const auto& iface : ifaces) SendTo(*s, iface, q);
    }
  }

  // Addresses change while a node runs; the answers carry the current ones.
  void RefreshAddresses() {
    auto now = ListInterfaces();
    for (auto& iface : ifaces) {
      for (auto& fresh : now) {
        // Matches by index and replaces only the addresses. An interface that vanished keeps its
        // last ones, and a new interface is not added, since the sockets joined groups only on the
        // original set.
        if (fresh.index == iface.index) iface.addresses = fresh.addresses;
      }
    }
  }

  void Handle(MdnsSocket& s, const MdnsSocket::Packet& p, ByteView bytes) {
    auto iface = std::find_if(ifaces.begin(), ifaces.end(),
                              [&](const NetInterface& i) { return i.index == p.index; });
    // Only multicast DNS peers on the arrival interface's own link are heard; a packet routed
    // in from elsewhere or from another port is not ours to answer or believe.
    if (iface == ifaces.end() || p.port != kMdnsPort || !iface->OnLink(p.source)) return;
    // Counted after the link and port checks but before decoding, so malformed packets from the
    // link are included.
    Count(&LanStats::packets_received);
    auto m = dns::Decode(bytes);
    if (!m) return;
    auto now = RealClock()->Now();
    if (m->IsResponse()) {
      auto outcome = browser.Take(*m, now);
      for (auto& hints : outcome.hints) {
        if (target.add_peers) target.add_peers(std::move(hints));
      }
      if (!outcome.questions.empty()) {
        dns::Message q;
        q.questions = std::move(outcome.questions);
        // Follow-up questions go out only on the interface and address family the response came
        // from.
        SendTo(s, *iface, q);
      }
      return;
    }
    if (!responder) return;
    if (auto answer = responder->Answer(*m, *iface, s.family(), now)) {
      Count(&LanStats::queries_answered);
      SendTo(s, *iface, *answer);
    }
  }
};

// Waits on the state's cycle timer until `at`; false once the discovery is stopping.
Task<bool> SleepUntil(std::shared_ptr<LanState> state, MonoTime at) {
  // Checked before arming the timer: Stop cancels a wait just once, so a sleep begun afterwards
  // would run its full length. The wait's own error is ignored, because `stopping` tells why it
  // ended.
  if (state->stopping) co_return false;
  state->cycle_timer.expires_at(at);
  co_await state->cycle_timer.async_wait(net::as_tuple(net::use_awaitable));
  co_return !state->stopping;
}

Task<void> ReceiveLoop(std::shared_ptr<LanState> state, MdnsSocket* s) {
  // One byte more than the largest message lets an oversized one be noticed: 9001 bytes arrive
  // whole and Decode refuses them, and anything longer is truncated and skipped.
  Bytes buf(dns::kMaxPacket + 1);
  while (!state->stopping && co_await s->Readable()) {
    // Drain what is queued, then yield to the other loops.
    for (int i = 0; i < 64 && !state->stopping; ++i) {
      auto p = s->Receive(buf);
      if (!p) break;
      if (p->size == 0) continue;
      state->Handle(*s, *p, ByteView(buf.data(), p->size));
    }
  }
  state->LoopEnded();
}

Task<void> CycleLoop(std::shared_ptr<LanState> state, Context ctx) {
  // Queries go out 0, 1 and 3 seconds into a cycle, so a cycle shorter than 3 seconds would start
  // the next one before the last query.
  const Duration cycle = std::max<Duration>(state->options.cycle, std::chrono::seconds(3));
  bool first = true;
  auto sleep = [&](MonoTime at) {
    // A deadline on the context ends discovery as a cancellation does.
    if (auto deadline = ctx.Deadline(); deadline && *deadline < at) at = *deadline;
    return SleepUntil(state, at);
  };
  for (;;) {
    auto start = RealClock()->Now();
    state->browser.StartCycle();
    state->RefreshAddresses();
    // Two announcements a second apart at start find new peers long before the next cycle.
    if (first) state->Announce(start);
    state->Query();
    // Both tests are needed: the sleep returns false after Stop, but true when it was merely cut
    // short by the context's deadline, which ctx.Done() then reports.
    if (!co_await sleep(start + std::chrono::seconds(1)) || ctx.Done()) break;
    if (first) state->Announce(RealClock()->Now());
    state->Query();
    if (!co_await sleep(start + std::chrono::seconds(3)) || ctx.Done()) break;
    state->Query();
    if (!co_await sleep(start + cycle) || ctx.Done()) break;
    first = false;
  }
  // All exits from the loop come through here, so a deadline also sends goodbyes and ends the
  // receive loops. Stop does nothing if it already ran.
  state->Stop();
  state->LoopEnded();
}

}  // namespace

// The loops run as tasks of their own on Discover's executor and end when Stop() closes the
// sockets and the timer; Discover waits for them. Stopping is driven by the context, or by the
// cancellation of Discover's own wait, never by cancelling the loops' waits from outside.
Task<void> Discover(Context ctx, LanTarget target, int port, DiscoverOptions options) {
  // By default a cancelled coroutine throws at its next co_await. That is turned off here so that
  // Discover can still wait for its loops after being cancelled.
  co_await net::this_coro::throw_if_cancelled(false);
  auto ex = co_await net::this_coro::executor;
  auto state = std::make_shared<LanState>(ex);
  state->ifaces = options.interfaces ? *options.interfaces : DiscoveryInterfaces();
  if (options.on_interfaces) options.on_interfaces(state->ifaces);
  if (state->ifaces.empty()) co_return;
  state->target = std::move(target);
  state->options = std::move(options);
  if (port > 0) state->responder.emplace(state->target.peer_id, port);
  for (int family : {4, 6}) {
    auto s = std::make_unique<MdnsSocket>(ex, family);
    // A family that cannot be opened, such as IPv6 on a host without it, is left out and discovery
    // goes on with the other.
    if (s->Open(state->ifaces)) state->sockets.push_back(std::move(s));
  }
  if (state->sockets.empty()) co_return;

  // Set before any loop is spawned, so a loop that ends at once cannot bring the count to zero
  // while others have yet to start.
  state->running = 1 + state->sockets.size();
  net::co_spawn(ex, CycleLoop(state, ctx), net::detached);
  for (auto& s : state->sockets) net::co_spawn(ex, ReceiveLoop(state, s.get()), net::detached);
  // The callback may run outside the strand, so it posts Stop there instead of touching the state
  // directly. It holds the state by shared pointer, which keeps it alive until the posted call has
  // run.
  auto stop_on_cancel = ctx.OnCancel([state, ex] { net::post(ex, [state] { state->Stop(); }); });
  while (state->running > 0) {
    co_await state->done_timer.async_wait(net::as_tuple(net::use_awaitable));
    // Woken with loops still running: this wait itself was cancelled. Stop them and wait on.
    if (state->running > 0) state->Stop();
  }
}

}  // namespace qtb::peer
