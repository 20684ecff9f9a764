# The relay tunnel and discovery requests of a node.
qtb_library(qtb_tunnel
  SOURCES tunnel.cc discovery.cc
  DEPS qtb_mux qtb_meshnet qtb_http)
