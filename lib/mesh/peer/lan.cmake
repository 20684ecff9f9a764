# LAN discovery: the DNS message codec (no Asio) and the multicast DNS responder and browser.
set(QTB_LAN_DIR ${CMAKE_CURRENT_LIST_DIR})
qtb_library(qtb_peer_lan
  SOURCES ${QTB_LAN_DIR}/dns.cc ${QTB_LAN_DIR}/lan.cc
  DEPS qtb_base qtb_runtime qtb_http)

qtb_test(lan_test
  SOURCES ${QTB_LAN_DIR}/dns_test.cc ${QTB_LAN_DIR}/lan_test.cc
  DEPS qtb_peer_lan
  LABELS lan)
