# The relay tunnel and discovery requests of a node.
qtb_library(qtb_tunnel
  SOURCES tunnel.cc discovery.cc
  DEPS qtb_mux qtb_meshnet qtb_http)

qtb_test(discovery_test
  SOURCES discovery_test.cc
  DEPS qtb_tunnel
  LABELS relay)
