#!/usr/bin/env python3
"""Listens for multicast DNS on one interface and prints one line per packet heard, decoded by
dnspython (an implementation independent of ours):

  <source> query <qname>/<type> ...
  <source> response <ttl of the first answer> <name>/<type> ...

Usage: mdns_listen.py IFNAME SECONDS
"""
import socket
import struct
import sys
import time

import dns.message
import dns.rdatatype

from dns_crosscheck import masked  # Beside this file.


def main():
    ifname, seconds = sys.argv[1], float(sys.argv[2])
    index = socket.if_nametoindex(ifname)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("0.0.0.0", 5353))
    mreqn = socket.inet_aton("224.0.0.251") + socket.inet_aton("0.0.0.0") + struct.pack("i", index)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreqn)
    print("listening", flush=True)
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            data, (src, _) = s.recvfrom(9000)
        except socket.timeout:
            break
        try:
            m = dns.message.from_wire(masked(data)[0])
        except Exception as e:  # A packet dnspython refuses is reported, not fatal.
            print(src, "unparsed", type(e).__name__, flush=True)
            continue
        if m.flags & 0x8000:
            ttl = m.answer[0].ttl if m.answer else -1
            names = " ".join(f"{rr.name}/{dns.rdatatype.to_text(rr.rdtype)}" for rr in m.answer)
            print(src, "response", ttl, names, flush=True)
        else:
            names = " ".join(f"{q.name}/{dns.rdatatype.to_text(q.rdtype)}" for q in m.question)
            print(src, "query", names, flush=True)


if __name__ == "__main__":
    main()
