#pragma once

// LAN discovery: the node advertises itself as the multicast DNS service "_quintarbloom._tcp" on
// its LAN interfaces and browses for the others; every address it hears becomes an ordinary
// address hint for the known-peer table, which verifies it like any other hint.
//
// The responder and browser are our own, on plain UDP sockets bound to port 5353 of the chosen
// interfaces only (a system mDNS daemon would need D-Bus and would publish on every network of
// the machine). Protocol state (Responder, Browser) is kept apart from the sockets (Discover) so
// it can be driven packet by packet.
//
// Thread safety: the free functions hold no state and may run on any thread; Responder and
// Browser are single-threaded values. Blocking: the interface and route look-ups make a few
// short system calls (getifaddrs, a connect on a UDP socket); nothing waits on the network.

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "mesh/peer/lan/dns.h"
#include "runtime/runtime.h"

namespace qtb::peer {

using IPAddress = boost::asio::ip::address;

struct InterfaceAddress {
  IPAddress ip;
  int prefix = 0;  // Length of the network prefix in bits.
};

struct NetInterface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool loopback = false;
  bool multicast = false;
  std::vector<InterfaceAddress> addresses;  // In the system's order.

  // True when ip lies on one of this interface's networks (an IPv6 link-local address always
  // does): the only sources a multicast DNS packet may come from.
  bool OnLink(const IPAddress& ip) const;
};

// The machine's interfaces in the system's order, with their addresses.
std::vector<NetInterface> ListInterfaces();

// The local address the system would use toward an outside address (no packet is sent); none
// when there is no route or the address is unspecified or loopback.
std::optional<IPAddress> RoutedIP();

// QTB_MESH_INTERFACES split at "," and " " (runs of separators count as one).
std::vector<std::string> SplitInterfaceNames(std::string_view text);

// The rule behind DiscoveryInterfaces, on given facts: of the interfaces that are up, not
// loopback and able to multicast, those named (when any name is given), else those holding the
// routed address or backed by a physical device.
std::vector<NetInterface> SelectInterfaces(
    const std::vector<NetInterface>& all, const std::optional<IPAddress>& routed,
    std::string_view names, const std::function<bool(const std::string&)>& has_device);

// The interfaces LAN discovery runs on, from the machine and QTB_MESH_INTERFACES.
std::vector<NetInterface> DiscoveryInterfaces();

// "http://" + host + ":" + port, IPv6 in brackets (an IPv4-mapped address written as IPv4).
std::string HostURL(const IPAddress& ip, int port);

// The rule behind LANURL on given facts: the routed address, else the first private IPv4 address
// of an up, non-loopback interface, else 127.0.0.1.
std::string LanURLFrom(const std::optional<IPAddress>& routed, const std::vector<NetInterface>& all,
                       int port);

// The node's own LAN URL.
std::string LANURL(int port);

// The service's names for a peer ID.
std::string InstanceLabel(std::string_view peer_id);  // "Quintarbloom-" + first 12 of the ID.
dns::Name ServiceName();                              // "_quintarbloom._tcp.local."
dns::Name InstanceName(std::string_view peer_id);     // The label above + ServiceName().
dns::Name HostName(std::string_view peer_id);         // "qtb-" + first 12 + ".local."

// One resolved service instance as the browser hands it over.
struct LanAnswer {
  int port = 0;
  std::vector<IPAddress> v4;
  std::vector<IPAddress> v6;
};

// The hint URLs of an answer: IPv4 addresses then IPv6 ones, without unspecified, loopback and
// link-local unicast addresses.
std::vector<std::string> AnswerHints(const LanAnswer& answer);

// Counters a test or benchmark may read while Discover runs.
struct LanStats {
  std::atomic<std::uint64_t> packets_received{0};  // Accepted from the link, decoded or not.
  std::atomic<std::uint64_t> queries_answered{0};  // Queries that matched our records.
  std::atomic<std::uint64_t> multicasts_sent{0};   // Answers and announcements sent.
  std::atomic<std::uint64_t> records_sent{0};      // Records in them.
  std::atomic<std::uint64_t> queries_sent{0};
};

// The responder's side of the protocol for one advertised node. It never multicasts one record
// on one interface (and address family) more than once a second, so a query flood cannot turn
// the node into an amplifier; announcements and goodbyes follow their own fixed schedule.
class Responder {
 public:
  Responder(std::string_view peer_id, int port);

  // The answer to a query that arrived on iface over the given family (4 or 6): the records
  // its questions match, with SRV, TXT and addresses as additional records of a PTR answer, and
  // nothing sent on that interface within the last second. None when nothing is left.
  std::optional<dns::Message> Answer(const dns::Message& query, const NetInterface& iface,
                                     int family, MonoTime now);
  // Every record, unsolicited.
  dns::Message Announcement(const NetInterface& iface, int family, MonoTime now);
  // Every record with TTL 0: the service is withdrawn.
  dns::Message Goodbye(const NetInterface& iface) const;

 private:
  std::vector<dns::Record> AddressRecords(const NetInterface& iface, std::uint32_t ttl) const;
  std::vector<dns::Record> AllRecords(const NetInterface& iface, std::uint32_t scale) const;
  bool Due(unsigned index, int family, const dns::Record& r, MonoTime now);
  void Mark(unsigned index, int family, const dns::Record& r, MonoTime now);

  dns::Name instance_;
  dns::Name host_;
  int port_;
  std::map<std::string, MonoTime> sent_;  // Last multicast per interface, family and record.
};

// The browser's side: one state per browse cycle. It collects PTR, SRV and address records
// (answers and unsolicited announcements alike), asks for what an instance lacks, and hands
// over each instance once per cycle as soon as its port and addresses are known. At most
// kMaxNewURLs distinct URLs leave one cycle: a flood of fake answers would otherwise fill the
// known-peer table with junk that every probe sweep visits.
class Browser {
 public:
  static constexpr std::size_t kMaxNewURLs = 32;
  static constexpr std::size_t kMaxInstances = 64;  // Remembered per cycle.
  static constexpr std::size_t kMaxHostAddresses = 16;

  struct Outcome {
    std::vector<std::vector<std::string>> hints;  // One list per resolved instance.
    std::vector<dns::Question> questions;         // Follow-up questions to multicast.
  };

  // Forgets the last cycle.
  void StartCycle();
  // The question that opens a cycle (and its repeats).
  static dns::Message Query();
  // Takes one response that passed the link checks.
  Outcome Take(const dns::Message& response, MonoTime now);

 private:
  struct Instance {
    dns::Name name;
    std::optional<int> port;
    std::optional<dns::Name> target;
    bool emitted = false;
    std::optional<MonoTime> asked_srv;
    std::optional<MonoTime> asked_addr;
  };
  struct Host {
    dns::Name name;
    std::vector<IPAddress> v4, v6;
  };
  Instance* FindInstance(const dns::Name& name);
  Host* FindHost(const dns::Name& name);

  std::vector<Instance> instances_;
  std::vector<Host> hosts_;
  std::set<std::string> given_;  // URLs handed over this cycle.
};

// What Discover needs of the peer.
struct LanTarget {
  std::string peer_id;  // Hexadecimal.
  // Adds ordinary (not bootstrap) address hints to the known-peer table. Called on Discover's
  // executor; it must not block for long.
  std::function<void(std::vector<std::string>)> add_peers;
};

struct DiscoverOptions {
  // The interfaces to use; DiscoveryInterfaces() when unset.
  std::optional<std::vector<NetInterface>> interfaces;
  Duration cycle = std::chrono::seconds(30);
  // Told which interfaces were chosen, before anything is sent.
  std::function<void(const std::vector<NetInterface>&)> on_interfaces;
  LanStats* stats = nullptr;  // Optional; must outlive Discover.
};

// Advertises the node on port `port` (nothing when port is 0) and browses until ctx is
// cancelled, then multicasts a goodbye and closes its sockets. Returns at once when no interface
// qualifies, and early when no socket can be opened. Spawn it on a strand of its own.
Task<void> Discover(Context ctx, LanTarget target, int port, DiscoverOptions options = {});

}  // namespace qtb::peer
