// The compiled part of Asio, built once for every target that links qtb_runtime
// (BOOST_ASIO_SEPARATE_COMPILATION is set on them).
#include <boost/asio/impl/src.hpp>
