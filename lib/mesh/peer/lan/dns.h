#pragma once

// The DNS message format as multicast DNS uses it (RFC 1035 framing, RFC 6762 bits): a bounded
// decoder for untrusted packets and an encoder with name compression. Only the record types the
// LAN service needs get structured data; any other type keeps its raw data.
//
// Thread safety: value types and pure functions. Blocking: never. No Asio.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace qtb::peer::dns {

// Bounds every decode honours; a packet beyond them is refused whole.
inline constexpr std::size_t kMaxPacket = 9000;    // The largest multicast DNS message.
inline constexpr std::size_t kMaxLabel = 63;       // Bytes of one label.
inline constexpr std::size_t kMaxName = 255;       // Wire bytes of a name, lengths included.
inline constexpr std::size_t kMaxRecords = 512;    // Questions and records together.
inline constexpr std::size_t kMaxTxtStrings = 64;  // Strings of one TXT record.

enum Type : std::uint16_t {
  kA = 1,
  kPtr = 12,
  kTxt = 16,
  kAaaa = 28,
  kSrv = 33,
  kAny = 255,
};
inline constexpr std::uint16_t kClassIn = 1;

// A domain name as its labels, without the empty root label. Labels are bytes; names compare
// case-insensitively in ASCII, as DNS does.
struct Name {
  std::vector<std::string> labels;

  // "a.b.local." or "a.b.local" into labels; fails on an empty label or a label or name too long.
  static Result<Name> Parse(std::string_view text);
  // Dotted text with the trailing ".".
  std::string Text() const;
  bool Equals(const Name& other) const;
  friend bool operator==(const Name& a, const Name& b) { return a.labels == b.labels; }
};

struct Srv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  friend bool operator==(const Srv&, const Srv&) = default;
};

using Ipv4 = std::array<std::uint8_t, 4>;
using Ipv6 = std::array<std::uint8_t, 16>;
using Txt = std::vector<std::string>;  // The character strings, in order.

// Data of a record. Bytes: any type without structured data (its rdata as sent).
using Data = std::variant<Bytes, Ipv4, Ipv6, Name, Srv, Txt>;

struct Question {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // Without the unicast-response bit.
  bool unicast_response = false;   // The top bit of the class field.
  friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
  Name name;
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;  // Without the cache-flush bit.
  bool cache_flush = false;        // The top bit of the class field.
  std::uint32_t ttl = 0;
  Data data;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool IsResponse() const { return (flags & 0x8000) != 0; }
  friend bool operator==(const Message&, const Message&) = default;
};

inline constexpr std::uint16_t kResponseFlags = 0x8400;  // QR and AA, as every mDNS answer.

// Decodes one packet. Compression pointers are followed only backwards, so loops cannot exist;
// counts, labels, names and every record's data are checked against the packet and the bounds
// above. A record of a known type whose data does not parse exactly is refused.
Result<Message> Decode(ByteView packet);

// Encodes with name compression (case-insensitive suffix reuse). Fails when a name or a label is
// too long, a TXT string exceeds 255 bytes or the packet would exceed kMaxPacket.
Result<Bytes> Encode(const Message& message);

}  // namespace qtb::peer::dns
