// Fuzzes the server's reading of requests. The first byte picks how the reads split the rest
// (1 to 255 bytes per read, 0: as much as is there) and the second the head limit and keep-alive;
// the rest is what a client sends before closing. Whatever the bytes, the connection answers or
// closes without an exception, an assertion or unbounded memory, and ends with the far end.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.h"
#include "http/server.h"

namespace {

namespace net = boost::asio;
using TestStream = boost::beast::test::stream;
using qtb::Task;
using qtb::http::Request;
using qtb::http::Response;

std::shared_ptr<const qtb::http::Router> Routes() {
  auto router = std::make_shared<qtb::http::Router>();
  router->Handle(
      "POST", "/echo",
      [](Request req) -> Task<Response> { co_return Response::Text(200, req.body); },
      qtb::http::RouteOptions{.body_limit = 256});
  router->Handle("GET", "/hello", [](Request req) -> Task<Response> {
    co_return Response::Text(200, req.decoded_path + "?" + req.query);
  });
  router->HandlePrefix("", "/any/", [](Request req) -> Task<Response> {
    Response r = Response::Text(200, req.method);
    r.headers.Set("X-Echo", req.headers.Get("X-Echo"));  // Refused when it cannot be written.
    co_return r;
  });
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const auto router = Routes();
  qtb::http::ServerSettings settings;
  settings.keep_alive = (data[1] & 1) != 0;
  if (data[1] & 2) settings.header_limit = 256;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  net::io_context io;
  TestStream near(io), far(io);
  near.connect(far);
  near.append(input);
  near.close_remote();  // The server reads the input, then the end of the stream.
  if (data[0] != 0) near.read_size(data[0]);
  auto stream = std::make_shared<qtb::http::AsioByteStream<TestStream>>(
      std::move(near), [](TestStream& s) { s.close(); });
  net::co_spawn(io,
                qtb::http::ServeStream(stream, "fuzz", settings,
                                       qtb::http::Router::Dispatcher(router), qtb::Context()),
                [](std::exception_ptr e) {
                  if (e) std::abort();  // ServeStream must keep every exception to itself.
                });
  io.run();
  // Whatever was answered is HTTP.
  std::string answer(far.str());
  if (!answer.empty() && answer.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
