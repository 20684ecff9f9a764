/*
 * Decodes and encodes DNS messages in wire format, and parses, prints and compares names. Decode
 * checks the header counts, then one Reader walks the sections in order, each read starting where
 * the last one stopped. Encode goes the other way through one Writer, which gathers the bytes and
 * the offsets of names already written, so that later names can point back to them. Both refuse
 * messages beyond kMaxRecords or kMaxPacket, and the first error ends the whole operation.
 */
#include "mesh/peer/lan/dns.h"

#include <map>
#include <utility>

namespace qtb::peer::dns {
namespace {

// Big-endian and without a bounds check: the caller must already know that at + 1 lies inside b.
std::uint16_t Get16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t Get32(ByteView b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

// Reads one packet front to back; every read is checked against the packet's end.
class Reader {
 public:
  explicit Reader(ByteView packet) : b_(packet) {}

  std::size_t pos() const { return pos_; }
  // Comparing n with the bytes left, rather than adding it to pos_, cannot overflow. It relies on
  // pos_ never passing the packet's end.
  bool Has(std::size_t n) const { return n <= b_.size() - pos_; }

  Result<std::uint16_t> U16() {
    if (!Has(2)) return Fail(Code::kInvalid, "dns: truncated");
    auto v = Get16(b_, pos_);
    pos_ += 2;
    return v;
  }
  Result<std::uint32_t> U32() {
    if (!Has(4)) return Fail(Code::kInvalid, "dns: truncated");
    auto v = Get32(b_, pos_);
    pos_ += 4;
    return v;
  }

  // A name at the current position, which moves past the name's bytes in place (a pointer
  // counts two). Each pointer must aim before the start of the run of labels it ends, so every
  // jump goes strictly backwards and no loop can form.
  Result<Name> ReadName() {
    Name name;
    // p follows the name through its jumps, while pos_ is set only once: just after the first
    // pointer, or after the zero byte when there is no pointer.
    std::size_t p = pos_;
    std::size_t run_start = pos_;
    std::size_t wire = 1;  // The root label's length byte.
    bool jumped = false;
    for (;;) {
      if (p >= b_.size()) return Fail(Code::kInvalid, "dns: truncated name");
      std::uint8_t len = b_[p];
      if ((len & 0xC0) == 0xC0) {
        if (p + 1 >= b_.size()) return Fail(Code::kInvalid, "dns: truncated name");
        // The low 14 bits are an offset from the start of the packet: the bytes C0 0C give 12, the
        // first byte after the header.
        std::size_t target = (std::size_t{len & 0x3Fu} << 8) | b_[p + 1];
        if (target >= run_start)
          return Fail(Code::kInvalid, "dns: compression pointer not backwards");
        if (!jumped) pos_ = p + 2;
        jumped = true;
        p = target;
        run_start = target;
        continue;
      }
      // With pointers handled above, this refuses the top bits 01 and 10; what remains is a plain
      // label length of 0 to 63.
      if ((len & 0xC0) != 0) return Fail(Code::kInvalid, "dns: unknown label type");
      if (len == 0) {
        if (!jumped) pos_ = p + 1;
        return name;
      }
      wire += 1 + len;
      if (wire > kMaxName) return Fail(Code::kInvalid, "dns: name too long");
      if (len > b_.size() - p - 1) return Fail(Code::kInvalid, "dns: truncated name");
      name.labels.emplace_back(reinterpret_cast<const char*>(b_.data() + p + 1), len);
      p += 1 + len;
    }
  }

  Result<Question> ReadQuestion() {
    Question q;
    auto name = ReadName();
    if (!name) return Fail(name.error());
    q.name = std::move(*name);
    auto type = U16();
    if (!type) return Fail(type.error());
    auto klass = U16();
    if (!klass) return Fail(klass.error());
    q.type = *type;
    // Multicast DNS uses the top bit of the class as a flag: 0x8001 gives class 1 with
    // unicast_response set. In a record the same bit means cache flush.
    q.klass = *klass & 0x7FFF;
    q.unicast_response = (*klass & 0x8000) != 0;
    return q;
  }

  Result<Record> ReadRecord() {
    Record r;
    auto name = ReadName();
    if (!name) return Fail(name.error());
    r.name = std::move(*name);
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 bytes; this one check covers the
    // unchecked reads below.
    if (!Has(10)) return Fail(Code::kInvalid, "dns: truncated record");
    r.type = Get16(b_, pos_);
    std::uint16_t klass = Get16(b_, pos_ + 2);
    r.klass = klass & 0x7FFF;
    r.cache_flush = (klass & 0x8000) != 0;
    r.ttl = Get32(b_, pos_ + 4);
    std::size_t rdlength = Get16(b_, pos_ + 8);
    pos_ += 10;
    if (!Has(rdlength)) return Fail(Code::kInvalid, "dns: record data past the end");
    std::size_t end = pos_ + rdlength;
    auto data = ReadData(r.type, end);
    if (!data) return Fail(data.error());
    // A name may end before its record does. Leftover bytes are refused, so the next record always
    // starts where the data length says.
    if (pos_ != end) return Fail(Code::kInvalid, "dns: record data length mismatch");
    r.data = std::move(*data);
    return r;
  }

 private:
  // Data of a record whose bytes end at `end` (already checked to lie inside the packet).
  Result<Data> ReadData(std::uint16_t type, std::size_t end) {
    std::size_t len = end - pos_;
    switch (type) {
      case kA: {
        if (len != 4) return Fail(Code::kInvalid, "dns: A record of wrong size");
        Ipv4 a;
        std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(pos_), 4, a.begin());
        pos_ = end;
        return Data(a);
      }
      case kAaaa: {
        if (len != 16) return Fail(Code::kInvalid, "dns: AAAA record of wrong size");
        Ipv6 a;
        std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(pos_), 16, a.begin());
        pos_ = end;
        return Data(a);
      }
      case kPtr: {
        auto name = ReadBoundedName(end);
        if (!name) return Fail(name.error());
        return Data(std::move(*name));
      }
      case kSrv: {
        // Three 16-bit numbers take 6 bytes, and the shortest name, the root, takes one more.
        if (len < 7) return Fail(Code::kInvalid, "dns: SRV record too short");
        Srv s;
        s.priority = Get16(b_, pos_);
        s.weight = Get16(b_, pos_ + 2);
        s.port = Get16(b_, pos_ + 4);
        pos_ += 6;
        auto name = ReadBoundedName(end);
        if (!name) return Fail(name.error());
        s.target = std::move(*name);
        return Data(std::move(s));
      }
      case kTxt: {
        Txt txt;
        while (pos_ < end) {
          std::size_t n = b_[pos_];
          // pos_ is below end here, so the subtraction cannot wrap. With 5 bytes left, one is the
          // length byte and n may be at most 4.
          if (n > end - pos_ - 1) return Fail(Code::kInvalid, "dns: TXT string past its record");
          if (txt.size() == kMaxTxtStrings)
            return Fail(Code::kInvalid, "dns: too many TXT strings");
          txt.emplace_back(reinterpret_cast<const char*>(b_.data() + pos_ + 1), n);
          pos_ += 1 + n;
        }
        return Data(std::move(txt));
      }
      // Data of other types is kept as raw bytes; a compression pointer inside it is not followed.
      default: {
        Bytes raw(b_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  b_.begin() + static_cast<std::ptrdiff_t>(end));
        pos_ = end;
        return Data(std::move(raw));
      }
    }
  }

  // A name inside record data: its own bytes must not run past the record.
  Result<Name> ReadBoundedName(std::size_t end) {
    auto name = ReadName();
    if (!name) return Fail(name.error());
    // pos_ counts only the bytes in place, so a pointer may lead to a name outside the record as
    // long as the pointer itself lies inside.
    if (pos_ > end) return Fail(Code::kInvalid, "dns: name past its record");
    return name;
  }

  ByteView b_;
  std::size_t pos_ = 0;
};

Result<std::vector<Record>> ReadRecords(Reader& r, std::size_t count) {
  std::vector<Record> out;
  // Space is reserved before a single record is read, so count must already be bounded, as Decode
  // does against the packet size.
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto rec = r.ReadRecord();
    if (!rec) return Fail(rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; other bytes in a label stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Appends names and records, remembering where each name suffix was written so later names can
// point at it.
class Writer {
 public:
  Bytes& out() { return out_; }

  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U32(std::uint32_t v) {
    U16(static_cast<std::uint16_t>(v >> 16));
    U16(static_cast<std::uint16_t>(v));
  }

  // Checks the whole name before writing any of it, then tries its suffixes from the longest down.
  // After printer.local, the name scanner.local is written as the label scanner and a pointer to
  // local.
  Result<> WriteName(const Name& name) {
    std::size_t wire = 1;
    for (const auto& label : name.labels) {
      if (label.empty() || label.size() > kMaxLabel) return Fail(Code::kInvalid, "dns: bad label");
      wire += 1 + label.size();
    }
    if (wire > kMaxName) return Fail(Code::kInvalid, "dns: name too long");
    for (std::size_t i = 0; i < name.labels.size(); ++i) {
      std::string key = SuffixKey(name, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        // A pointer ends the name, so no zero byte follows it.
        U16(static_cast<std::uint16_t>(0xC000 | it->second));
        return {};
      }
      // A pointer has 14 bits for the offset, so suffixes starting at 0x4000 or later are written
      // but not remembered. The offset must be taken before the length byte is pushed, as that
      // byte is where a pointer has to land.
      if (out_.size() < 0x4000) offsets_.emplace(std::move(key), out_.size());
      out_.push_back(static_cast<std::uint8_t>(name.labels[i].size()));
      out_.insert(out_.end(), name.labels[i].begin(), name.labels[i].end());
    }
    out_.push_back(0);
    return {};
  }

  Result<> WriteQuestion(const Question& q) {
    if (auto ok = WriteName(q.name); !ok) return ok;
    U16(q.type);
    U16(static_cast<std::uint16_t>((q.klass & 0x7FFF) | (q.unicast_response ? 0x8000 : 0)));
    return {};
  }

  Result<> WriteRecord(const Record& r) {
    if (auto ok = WriteName(r.name); !ok) return ok;
    U16(r.type);
    U16(static_cast<std::uint16_t>((r.klass & 0x7FFF) | (r.cache_flush ? 0x8000 : 0)));
    U32(r.ttl);
    // The data length is not known until compression has run, so two zero bytes hold its place and
    // are overwritten below: a length of 300 becomes 01 2C.
    std::size_t length_at = out_.size();
    U16(0);
    auto ok = std::visit([&](const auto& d) { return WriteData(d); }, r.data);
    if (!ok) return ok;
    std::size_t len = out_.size() - length_at - 2;
    if (len > 0xFFFF) return Fail(Code::kInvalid, "dns: record data too long");
    out_[length_at] = static_cast<std::uint8_t>(len >> 8);
    out_[length_at + 1] = static_cast<std::uint8_t>(len);
    return {};
  }

 private:
  Result<> WriteData(const Bytes& raw) {
    out_.insert(out_.end(), raw.begin(), raw.end());
    return {};
  }
  Result<> WriteData(const Ipv4& a) {
    out_.insert(out_.end(), a.begin(), a.end());
    return {};
  }
  Result<> WriteData(const Ipv6& a) {
    out_.insert(out_.end(), a.begin(), a.end());
    return {};
  }
  // Names inside record data share the same offsets, so they can be compressed and can also serve
  // as targets for later names.
  Result<> WriteData(const Name& n) { return WriteName(n); }
  Result<> WriteData(const Srv& s) {
    U16(s.priority);
    U16(s.weight);
    U16(s.port);
    return WriteName(s.target);
  }
  Result<> WriteData(const Txt& txt) {
    for (const auto& s : txt) {
      if (s.size() > 255) return Fail(Code::kInvalid, "dns: TXT string too long");
      out_.push_back(static_cast<std::uint8_t>(s.size()));
      out_.insert(out_.end(), s.begin(), s.end());
    }
    return {};
  }

  // Length-prefixed lower-case labels from index i on: unambiguous even for labels with dots.
  static std::string SuffixKey(const Name& name, std::size_t i) {
    std::string key;
    for (; i < name.labels.size(); ++i) {
      key.push_back(static_cast<char>(name.labels[i].size()));
      // Names that differ only in case share a key, so the later one decodes with the earlier
      // one's spelling; Equals ignores case as well.
      key += Lower(name.labels[i]);
    }
    return key;
  }

  Bytes out_;
  // Maps a SuffixKey to its offset in out_. The offsets hold only while out_ starts with the
  // message header and nothing is inserted ahead of written bytes.
  std::map<std::string, std::size_t> offsets_;
};

}  // namespace

Result<Name> Name::Parse(std::string_view text) {
  Name name;
  // One final dot is optional: "a.local." and "a.local" give the same labels, and both "" and "."
  // give the root, which has none.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::size_t wire = 1;
  while (!text.empty()) {
    auto dot = text.find('.');
    auto label = text.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) {
      return Fail(Code::kInvalid, "dns: bad label in name");
    }
    wire += 1 + label.size();
    if (wire > kMaxName) return Fail(Code::kInvalid, "dns: name too long");
    name.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    // Reached when a second dot ends the text: "a.." loses one dot above, and the other leaves an
    // empty label after "a".
    if (text.empty()) return Fail(Code::kInvalid, "dns: bad label in name");
  }
  return name;
}

std::string Name::Text() const {
  std::string out;
  for (const auto& label : labels) {
    out += label;
    out += '.';
  }
  return out.empty() ? "." : out;
}

bool Name::Equals(const Name& other) const {
  if (labels.size() != other.labels.size()) return false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i].size() != other.labels[i].size() || Lower(labels[i]) != Lower(other.labels[i])) {
      return false;
    }
  }
  return true;
}

Result<Message> Decode(ByteView packet) {
  if (packet.size() > kMaxPacket) return Fail(Code::kInvalid, "dns: packet too large");
  if (packet.size() < 12) return Fail(Code::kInvalid, "dns: truncated header");
  Message m;
  m.id = Get16(packet, 0);
  m.flags = Get16(packet, 2);
  // For the check below, a packet of 40 bytes leaves 28 after the header: one question and two
  // records need at least 5 + 22 = 27 and pass, while a third record would make it 38.
  std::size_t qd = Get16(packet, 4), an = Get16(packet, 6), ns = Get16(packet, 8),
              ar = Get16(packet, 10);
  // The smallest question takes 5 bytes and the smallest record 11: counts that could not fit
  // are refused before anything is allocated for them.
  if (qd + an + ns + ar > kMaxRecords || qd * 5 + (an + ns + ar) * 11 > packet.size() - 12) {
    return Fail(Code::kInvalid, "dns: counts beyond the packet");
  }
  // The Reader starts at offset 0 so that its positions match pointer offsets. The six reads only
  // step over the 12 header bytes decoded above, and the size check means they cannot fail.
  Reader r(packet);
  (void)r.U16(), (void)r.U16(), (void)r.U16(), (void)r.U16(), (void)r.U16(), (void)r.U16();
  m.questions.reserve(qd);
  for (std::size_t i = 0; i < qd; ++i) {
    auto q = r.ReadQuestion();
    if (!q) return Fail(q.error());
    m.questions.push_back(std::move(*q));
  }
  // Nothing in the packet marks where a section ends except its count, so the three must be read
  // in this order.
  auto answers = ReadRecords(r, an);
  if (!answers) return Fail(answers.error());
  auto authorities = ReadRecords(r, ns);
  if (!authorities) return Fail(authorities.error());
  auto additionals = ReadRecords(r, ar);
  if (!additionals) return Fail(additionals.error());
  m.answers = std::move(*answers);
  m.authorities = std::move(*authorities);
  m.additionals = std::move(*additionals);
  return m;
}

Result<Bytes> Encode(const Message& message) {
  std::size_t count = message.questions.size() + message.answers.size() +
                      message.authorities.size() + message.additionals.size();
  if (count > kMaxRecords) return Fail(Code::kInvalid, "dns: too many records");
  Writer w;
  w.U16(message.id);
  w.U16(message.flags);
  w.U16(static_cast<std::uint16_t>(message.questions.size()));
  w.U16(static_cast<std::uint16_t>(message.answers.size()));
  w.U16(static_cast<std::uint16_t>(message.authorities.size()));
  w.U16(static_cast<std::uint16_t>(message.additionals.size()));
  for (const auto& q : message.questions) {
    if (auto ok = w.WriteQuestion(q); !ok) return Fail(ok.error());
  }
  // Sections go out in the order of the counts in the header, which is the order Decode reads them
  // in.
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& rec : *section) {
      if (auto ok = w.WriteRecord(rec); !ok) return Fail(ok.error());
    }
  }
  // Checked at the end, because the size depends on how far the names were compressed.
  if (w.out().size() > kMaxPacket) return Fail(Code::kInvalid, "dns: message too large");
  return std::move(w.out());
}

}  // namespace qtb::peer::dns
