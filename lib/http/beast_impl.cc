// The compiled parts of Beast and of Asio's SSL layer, built once for qtb_http
// (BOOST_BEAST_SEPARATE_COMPILATION is set on every target that links it).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
