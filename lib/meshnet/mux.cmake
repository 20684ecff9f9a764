# The stream multiplexer spoken inside relay tunnels; needs nothing but Asio.
qtb_library(qtb_mux
  SOURCES mux.cc
  DEPS qtb_runtime)

qtb_test(mux_test
  SOURCES mux_test.cc
  DEPS qtb_mux qtb_http
  LABELS relay
  TIMEOUT 120)

qtb_bench(mux_bench
  SOURCES mux_bench.cc
  DEPS qtb_mux)

qtb_fuzz(mux_fuzz
  SOURCES mux_fuzz.cc
  DEPS qtb_mux
  CORPUS testdata/mux_fuzz)
