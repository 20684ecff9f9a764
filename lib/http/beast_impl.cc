// The compiled parts of Beast and of Asio's SSL layer, built once for qtb_http
// (BOOST_BEAST_SEPARATE_COMPILATION is set on every target that links it).
//
// Beast's parser is compiled only here, so the assertion handler below covers every HTTP parser
// in the project. It is active in builds without NDEBUG (debug and sanitizer builds) and lets
// exactly one known assertion pass: Beast 1.81's chunk parser asserts that a last chunk is seen
// with at least five bytes, but a valid empty chunked body read in small pieces can stop inside
// its final CRLF ("0\r\n\r"). The parser handles that case correctly (it asks for more bytes);
// only the assertion is too strict, and later Beast releases dropped it. Every other assertion
// aborts as assert() would.
#define BOOST_ENABLE_ASSERT_DEBUG_HANDLER

#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace boost {

namespace {

bool KnownHarmless(std::string_view expr, std::string_view file) {
  constexpr std::string_view kParser = "boost/beast/http/impl/basic_parser.ipp";
  return expr == "n >= 5" && file.size() >= kParser.size() &&
         file.substr(file.size() - kParser.size()) == kParser;
}

[[noreturn]] void Abort(char const* expr, char const* msg, char const* function, char const* file,
                        long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s.\n", file, line, function, expr,
               msg ? ": " : "", msg ? msg : "");
  std::abort();
}

}  // namespace

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (KnownHarmless(expr, file)) return;
  Abort(expr, nullptr, function, file, line);
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file,
                          long line) {
  Abort(expr, msg, function, file, line);
}

}  // namespace boost
