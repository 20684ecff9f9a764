# LAN discovery: the DNS message codec (no Asio) and the multicast DNS responder and browser,
# part of the peer library.
target_sources(qtb_peer PRIVATE dns.cc lan.cc)

qtb_test(lan_test
  SOURCES dns_test.cc lan_test.cc
  DEPS qtb_peer
  LABELS lan)

qtb_fuzz(dns_fuzz
  SOURCES dns_fuzz.cc
  DEPS qtb_peer
  CORPUS testdata/dns_fuzz
  LABELS lan)
