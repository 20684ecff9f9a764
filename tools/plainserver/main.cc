// qtb-plainserver --root DIR: a plain HTTP file server on 127.0.0.1 for baselines.
//
// GET and HEAD of "/NAME" serve ROOT/NAME with ranges (the HTTP library's file body and range
// answer); POST and PUT of "/NAME" store the body (raw, or the first multipart "file" part) in
// ROOT/NAME through one reused 1 MiB buffer, fsync'd before the 200 answer {"size":N}. The first
// line on standard output is the port. SIGINT or SIGTERM ends it. Paths with an empty, "." or
// ".." element are refused with 400.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/body.h"
#include "http/multipart.h"
#include "http/range.h"
#include "http/router.h"
#include "http/server.h"
#include "runtime/runtime.h"

namespace qtb {
namespace {

// Each running upload holds one buffer of this size, 1048576 bytes, whatever the length of its
// body.
constexpr std::size_t kPiece = 1 << 20;

// The file under root that a decoded path names, or "" when the path is not a plain relative
// name.
std::string FileOf(const std::string& root, std::string_view path) {
  if (!path.starts_with('/')) return {};
  path.remove_prefix(1);
  if (path.empty()) return {};
  std::string_view rest = path;
  // Checks one element per pass. "/a/../b" passes "a" and is refused at ".."; "/a//b" and "/a/"
  // are refused for their empty element.
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return {};
    // The name later reaches open as a C string, which ends at the first NUL, so the file opened
    // would differ from the name checked here.
    if (part.find('\0') != std::string_view::npos) return {};
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return root + "/" + std::string(path);
}

Task<http::Response> Get(BlockingPool& pool, std::string file, http::Request request) {
  auto body = co_await http::OpenFileBody(pool, file);
  if (!body) {
    co_return http::Response::Text(body.error().IsNotExist() ? 404 : 400,
                                   body.error().message + "\n");
  }
  co_return http::ServeBody(request, std::move(*body));
}

Task<Result<std::uint64_t>> Store(BlockingPool& pool, std::string file, http::BodySource& source) {
  const std::string* path = &file;  // Pointers only: see the space client's note on g++ 12.
  auto fd = co_await RunBlocking(pool, [path]() -> Result<int> {
    // An existing file is emptied at this point, before any of the body is read. Missing parent
    // directories are not created; the open fails and Put answers 500.
    const int made = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (made < 0) return Fail(Error::Os("open " + *path, errno));
    return made;
  });
  if (!fd) co_return Fail(fd.error());
  // Closes the descriptor on each way out, the early co_returns included. The coroutine is
  // suspended while a pool job runs, so the descriptor and the buffer outlive the job.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  auto buffer = std::make_unique<char[]>(kPiece);
  std::uint64_t size = 0;
  bool ended = false;
  while (!ended) {
    std::size_t filled = 0;
    // Short reads are gathered until the buffer is full, so a 2.5 MiB body takes three pool jobs:
    // 1 MiB, 1 MiB and 0.5 MiB.
    while (filled < kPiece) {
      auto n = co_await source.Read(std::span<char>(buffer.get() + filled, kPiece - filled));
      if (!n) co_return Fail(n.error());
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    // Reached with nothing gathered when the body is empty or ends exactly on a buffer boundary.
    // An empty body still gets its file, the fsync and a size of 0.
    if (filled == 0) break;
    const char* data = buffer.get();
    const int out = *fd;
    auto written = co_await RunBlocking(pool, [out, data, filled]() -> Result<> {
      std::size_t done = 0;
      // write may take fewer bytes than asked, or be interrupted by a signal before taking any, so
      // it is repeated from where it stopped.
      while (done < filled) {
        const ssize_t n = ::write(out, data + done, filled - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return Fail(Error::Os("write", errno));
        }
        done += static_cast<std::size_t>(n);
      }
      return {};
    });
    if (!written) co_return Fail(written.error());
    size += filled;
  }
  const int out = *fd;
  auto synced = co_await RunBlocking(pool, [out]() -> Result<> {
    if (::fsync(out) != 0) return Fail(Error::Os("fsync", errno));
    return {};
  });
  if (!synced) co_return Fail(synced.error());
  co_return size;
}

Task<http::Response> Put(BlockingPool& pool, std::string file, http::Request request) {
  std::shared_ptr<http::BodySource> body = request.body_source;
  // A request without a body source carries its body as a string; wrapping it lets both kinds take
  // the same path below.
  if (!body) body = http::StringSource(std::move(request.body));
  Result<std::uint64_t> stored = 0;
  auto boundary = http::MultipartBoundary(request.headers.Get("Content-Type"));
  if (boundary) {
    http::MultipartReader form(body, std::move(*boundary));
    bool found = false;
    while (!found) {
      auto part = co_await form.Next();
      if (!part) co_return http::Response::Text(400, part.error().message + "\n");
      // A null part marks the end of the form. Parts with other names are skipped, and the loop
      // stops after the first "file" part without asking for more.
      if (!*part) break;
      if ((*part)->name != "file") continue;
      found = true;
      stored = co_await Store(pool, file, *(*part)->body);
    }
    if (!found) co_return http::Response::Text(400, "no file part\n");
  } else {
    stored = co_await Store(pool, file, *body);
  }
  // Errors from Store, including failed reads of the body, become 500, while a malformed form was
  // already answered with 400 above.
  if (!stored) co_return http::Response::Text(500, stored.error().message + "\n");
  co_return http::Response::Json(200, "{\"size\":" + std::to_string(*stored) + "}");
}

int Run(int argc, char** argv) {
  std::string root;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      // Takes the next argument as the value. A trailing --root without one falls through to the
      // usage message, and a repeated --root replaces the earlier value.
      root = argv[++i];
    } else if (arg.starts_with("--root=")) {
      root = std::string(arg.substr(7));
    } else {
      std::fprintf(stderr, "usage: qtb-plainserver --root DIR\n");
      return 2;
    }
  }
  if (root.empty()) {
    std::fprintf(stderr, "usage: qtb-plainserver --root DIR\n");
    return 2;
  }
  // The signals are taken by sigwait below, never by a runtime thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Has to come before the Runtime is made, since new threads inherit the signal mask of their
  // creator. A thread with these signals unblocked could take one, and its default action would
  // end the process without the orderly close.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Runtime rt(Runtime::Options{4, 8});
  BlockingPool& pool = rt.blocking();
  // Chooses the route from the request head. The handlers copy the file name but refer to the
  // pool, which belongs to rt; rt is declared before the server and so is destroyed after it.
  http::Dispatch dispatch = [&pool, root](const http::Request& head) -> http::Route {
    const std::string file = FileOf(root, head.decoded_path);
    if (file.empty()) {
      return http::MakeRoute([](http::Request) -> Task<http::Response> {
        co_return http::Response::Text(400, "invalid path\n");
      });
    }
    if (head.method == "GET" || head.method == "HEAD") {
      return http::MakeRoute(
          [&pool, file](http::Request request) { return Get(pool, file, std::move(request)); });
    }
    if (head.method == "POST" || head.method == "PUT") {
      // The limit of 2^62 bytes is beyond any real upload, and streaming lets Store write the body
      // piece by piece instead of holding it whole.
      return http::MakeRoute(
          [&pool, file](http::Request request) { return Put(pool, file, std::move(request)); },
          http::RouteOptions{.body_limit = std::size_t{1} << 62, .streamed = true});
    }
    return http::MakeRoute([](http::Request) -> Task<http::Response> {
      co_return http::Response::Text(405, "method not allowed\n");
    });
  };
  http::ServerSettings settings;
  settings.read_timeout = Duration::zero();
  settings.write_timeout = Duration::zero();
  // Port 0 lets the system pick a free port, which is why the port is printed below.
  auto server = http::Server::Listen(rt.executor(), "127.0.0.1", 0, settings, dispatch);
  if (!server) {
    std::fprintf(stderr, "qtb-plainserver: %s\n", server.error().message.c_str());
    return 1;
  }
  std::printf("%d\n", (*server)->port());
  // Standard output is fully buffered when it is a pipe, so without the flush a parent process
  // waiting for the port would not see it.
  std::fflush(stdout);
  int signal = 0;
  // The main thread sleeps here while the runtime's threads serve. After either signal the server
  // is closed before rt is destroyed.
  sigwait(&signals, &signal);
  (*server)->CloseAndWait();
  return 0;
}

}  // namespace
}  // namespace qtb

int main(int argc, char** argv) { return qtb::Run(argc, argv); }
