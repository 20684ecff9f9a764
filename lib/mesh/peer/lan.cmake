# LAN discovery: the DNS message codec (no Asio) and the multicast DNS responder and browser,
# part of the peer library.
target_sources(qtb_peer PRIVATE dns.cc lan.cc)

qtb_test(lan_test
  SOURCES dns_test.cc lan_test.cc
  DEPS qtb_peer
  LABELS lan)

# The codec is compiled in directly: the fuzzer needs nothing of the peer around it.
qtb_fuzz(dns_fuzz
  SOURCES dns_fuzz.cc dns.cc
  DEPS qtb_base
  CORPUS testdata/dns_fuzz
  LABELS lan)

# LAN discovery alone in a process, for the network-namespace tests and benchmarks (test-only).
add_executable(qtb-lannode testing/lan_node_main.cc)
target_compile_options(qtb-lannode PRIVATE ${QTB_WARNINGS})
target_link_libraries(qtb-lannode PRIVATE qtb_peer)

# Test networks in network namespaces, and child processes inside them (tests only).
qtb_library(qtb_netns_testing
  SOURCES testing/netns.cc
  DEPS qtb_base qtb_process_testing)

# Real processes in network namespaces the test makes (root; skipped otherwise).
qtb_test(lan_netns_test
  SOURCES lan_netns_test.cc
  DEPS qtb_netns_testing
  LABELS lan
  TIMEOUT 240)
add_dependencies(lan_netns_test qtb-lannode)
target_compile_definitions(lan_netns_test PRIVATE QTB_LANNODE="$<TARGET_FILE:qtb-lannode>")

# Discovery time and query flood, in namespaces (root): build/release/lib/mesh/peer/lan_bench
qtb_bench(lan_bench
  SOURCES lan_bench.cc
  DEPS qtb_peer qtb_netns_testing)
if(TARGET lan_bench)
  add_dependencies(lan_bench qtb-lannode qtb-testpeer)
  target_compile_definitions(lan_bench PRIVATE QTB_LANNODE="$<TARGET_FILE:qtb-lannode>"
    QTB_TESTPEER="$<TARGET_FILE:qtb-testpeer>")
endif()
