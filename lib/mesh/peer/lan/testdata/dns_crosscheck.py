#!/usr/bin/env python3
"""Cross-checks our DNS codec with dnspython, an independent implementation.

  parse HEX...  prints every question and record of each packet, one per line:
                "Q <name> <type> <class> <unicast>" and
                "R <section> <name> <type> <class> <cache-flush> <ttl> <data>"
  build         prints the hex of a multicast DNS response and a query built here with
                upper-case names, compression and the top class bits set.
"""
import struct
import sys

import dns.flags
import dns.message
import dns.rdatatype
import dns.rrset
import dns.wire


def masked(wire):
    """Clears the mDNS top class bits (dnspython reads them as unknown classes) and notes them."""
    w = bytearray(wire)
    p = dns.wire.Parser(bytes(w))
    _, _, qd, an, ns, ar = p.get_struct("!HHHHHH")
    top = []
    for _ in range(qd):
        p.get_name()
        at = p.current
        _, cls = p.get_struct("!HH")
        top.append(cls >> 15)
        struct.pack_into("!H", w, at + 2, cls & 0x7FFF)
    for _ in range(an + ns + ar):
        p.get_name()
        at = p.current
        _, cls, _, rdlen = p.get_struct("!HHIH")
        top.append(cls >> 15)
        struct.pack_into("!H", w, at + 2, cls & 0x7FFF)
        p.get_bytes(rdlen)
    return bytes(w), top


def parse(hexes):
    for h in hexes:
        wire, top = masked(bytes.fromhex(h))
        m = dns.message.from_wire(wire)
        bits = iter(top)
        for q in m.question:
            print("Q", q.name, dns.rdatatype.to_text(q.rdtype), int(q.rdclass), next(bits))
        for section, rrsets in (("an", m.answer), ("ns", m.authority), ("ar", m.additional)):
            for rr in rrsets:
                for rd in rr:
                    print("R", section, rr.name, dns.rdatatype.to_text(rr.rdtype), int(rr.rdclass),
                          next(bits), rr.ttl, rd.to_text())
        print("-")


def build():
    inst = "Quintarbloom-ABCDEF012345._QUINTARBLOOM._TCP.LOCAL."
    host = "QTB-ABCDEF012345.LOCAL."
    m = dns.message.Message(id=0)
    m.flags = dns.flags.QR | dns.flags.AA
    m.answer.append(dns.rrset.from_text("_QUINTARBLOOM._tcp.local.", 4500, "IN", "PTR", inst))
    for rr in (dns.rrset.from_text(inst, 120, "IN", "SRV", "0 0 8080 " + host),
               dns.rrset.from_text(inst, 4500, "IN", "TXT", '"protocol=2"'),
               dns.rrset.from_text(host, 120, "IN", "A", "10.1.2.3"),
               dns.rrset.from_text(host, 120, "IN", "AAAA", "2001:db8::7"),
               dns.rrset.from_text(host, 120, "IN", "AAAA", "fe80::7")):
        rr.rdclass = 0x8001  # Cache flush.
        m.additional.append(rr)
    print(m.to_wire().hex())
    q = dns.message.Message(id=0)
    qq = dns.rrset.RRset(dns.name.from_text("_Quintarbloom._TCP.Local."), 1, dns.rdatatype.PTR)
    qq.rdclass = 0x8001  # Unicast response asked.
    q.question.append(qq)
    print(q.to_wire().hex())


if __name__ == "__main__":
    if sys.argv[1] == "parse":
        parse(sys.argv[2:])
    else:
        build()
