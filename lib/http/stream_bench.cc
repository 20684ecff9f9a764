// Loopback throughput of streamed bodies, beside fair baselines in the same run:
//  - 64 MiB answers (server to client): our client into a sink, curl -o /dev/null, and a raw TCP
//    copy of the same bytes between two threads;
//  - 64 MiB uploads (client to server, a streamed route reading in pieces): our client from a
//    source, curl -T, and the same raw copy;
//  - a 1 GiB upload into a file and a 1 GiB download from a file, compared with cmp, with the
//    process's peak resident memory growth (server and client share this process).
// Each case runs 5 times; the median and the range are printed.
// Usage: stream_bench [scratch dir] [string-up|string-down|down]; the second form repeats one
// case (a string body, or the streamed download) 20 times and nothing else, for a profiler.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/client.h"
#include "http/range.h"
#include "http/server.h"
#include "runtime/runtime.h"

namespace qtb::http {
namespace {

using Clock = std::chrono::steady_clock;
// The two sizes are binary, 67,108,864 and 1,073,741,824 bytes, while the printed rates are in
// units of 1,000,000 bytes.
constexpr std::size_t kSmall = 64u << 20;
constexpr std::uint64_t kLarge = 1ull << 30;
constexpr int kRuns = 5;

// A source of `size` bytes of a repeating pattern, made on the fly.
class PatternSource final : public BodySource {
 public:
  explicit PatternSource(std::uint64_t size) : left_(size), size_(size) {}
  std::optional<std::uint64_t> Size() const override { return size_; }
  // Fills at most what is left, so the last piece may be shorter than the buffer, and every read
  // after it returns 0, which readers take as the end of the body. The count runs down for good:
  // an instance can be sent once, and each transfer needs a new one.
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    std::memset(buffer.data(), 'p', n);
    left_ -= n;
    co_return n;
  }

 private:
  std::uint64_t left_;
  // Kept apart from left_ so that Size() gives the full length even after reading has begun.
  const std::uint64_t size_;
};

// Finds the line of the form "VmHWM:   123456 kB"; substr(6) drops the label, and stoul skips the
// blanks and stops before the unit. Gives 0 when the file has no such line or can't be opened.
std::size_t PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}
// Works as PeakRssKiB does, but on the current resident size, which serves as the starting point
// for the growth figures.
std::size_t RssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}
// Resets the peak resident size to the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs the command through the shell and returns what it wrote to standard output; its error
// output goes to the bench's own. A failing command is reported, yet its output is still returned,
// so callers judge by the text. The number printed is the raw wait status, in which exit code 1
// shows as 256.
std::string Shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int status = pclose(pipe);
  if (status != 0) std::fprintf(stderr, "command failed (%d): %s\n", status, command.c_str());
  return out;
}

// Takes the list by value, so sorting leaves the caller's order alone. It needs at least one
// entry. Five runs give index 2, the true middle; four also give index 2, the upper of the two
// middle values.
void Report(const std::string& name, std::vector<double> mbps) {
  std::sort(mbps.begin(), mbps.end());
  std::printf("%-44s median %7.0f MB/s  range %7.0f .. %7.0f  (%zu runs)\n", name.c_str(),
              mbps[mbps.size() / 2], mbps.front(), mbps.back(), mbps.size());
  std::fflush(stdout);
}

// Uses decimal megabytes: 67,108,864 bytes in 0.05 s give about 1342 MB/s.
double Rate(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// The raw copy: one thread sends `bytes` over a loopback TCP connection in 256 KiB writes, the
// other receives them into a 256 KiB buffer.
double RawCopy(std::uint64_t bytes) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  // The address was bound with port 0, so the system chose a port; getsockname writes it back into
  // addr, which the connect below then uses.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  // One thread can both connect and accept here, because the listening socket's queue completes
  // the connection before accept is called.
  int sender = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(sender, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int receiver = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  // Started once the connection stands, so setting it up is not part of the rate.
  auto start = Clock::now();
  // The thread uses this function's locals by reference, so it has to be joined before they go out
  // of scope.
  std::thread send_thread([&] {
    std::vector<char> buf(256 << 10, 'r');
    std::uint64_t left = bytes;
    while (left > 0) {
      // send may take fewer bytes than offered, so left falls by what it returned. On an error the
      // loop ends and the shutdown after it still runs, which keeps the receiver from waiting for
      // more.
      ssize_t n = ::send(sender, buf.data(), std::min<std::uint64_t>(buf.size(), left), 0);
      if (n <= 0) break;
      left -= static_cast<std::uint64_t>(n);
    }
    ::shutdown(sender, SHUT_WR);
  });
  std::vector<char> buf(256 << 10);
  std::uint64_t got = 0;
  // The loop stops on the end of the stream, which the sender's shutdown brings about, and not on
  // a byte count; the count is compared afterwards.
  for (;;) {
    ssize_t n = ::recv(receiver, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  // Taken before the join, so that ending the thread isn't timed.
  auto elapsed = Clock::now() - start;
  send_thread.join();
  ::close(sender);
  ::close(receiver);
  if (got != bytes) std::fprintf(stderr, "raw copy moved %llu bytes\n", (unsigned long long)got);
  return Rate(bytes, elapsed);
}

// Sets up the routes, the server and one client on a shared Runtime, then drives the transfers one
// after another from the calling thread, blocking on each. With a second argument it repeats one
// case and returns 1 at the first failure; otherwise a failed client transfer just leaves its rate
// out of the list.
int Main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  Runtime rt(Runtime::Options{.io_threads = 2, .blocking_threads = 2});
  auto router = std::make_shared<Router>();
  const std::string blob(kSmall, 'b');
  // One body served to every request: reads at offsets keep no state.
  auto blob_body = StringBody(blob);
  router->Handle("GET", "/blob", [blob_body](Request req) -> Task<Response> {
    co_return ServeBody(req, blob_body);
  });
  router->Handle("GET", "/pattern", [](Request req) -> Task<Response> {
    Response res;
    // Made anew for each request, since a PatternSource is used up by reading; a shared one would
    // give the second request an empty body.
    res.source = std::make_shared<PatternSource>(kSmall);
    (void)req;
    co_return res;
  });
  // The limit is 4 GiB, well above the 1 GiB upload. The size_t operand matters: 4 << 30 doesn't
  // fit a 32-bit int.
  RouteOptions streamed{.body_limit = std::size_t{4} << 30, .streamed = true};
  router->Handle(
      "PUT", "/sink",
      [](Request req) -> Task<Response> {
        // The answer is made only after Discard has finished, so the time the client measures
        // includes the server's reading.
        auto n = co_await Discard(*req.body_source);
        if (!n) co_return Response::FromError(n.error());
        co_return Response::Text(200, std::to_string(*n));
      },
      streamed);
  // The /file handlers hold references to up_path, src_path and pool, so these must outlive every
  // request the server runs.
  std::string up_path = dir + "/stream_bench_up";
  std::string down_path = dir + "/stream_bench_down";
  std::string src_path = dir + "/stream_bench_src";
  BlockingPool& pool = rt.blocking();
  // Writes the body into up_path, piece by piece, on the blocking pool.
  router->Handle(
      "PUT", "/file",
      [&pool, &up_path](Request req) -> Task<Response> {
        // O_TRUNC matters when an earlier file is longer: its old tail would otherwise remain and
        // cmp would report a difference.
        int fd = ::open(up_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) co_return Response::FromError(Error::Os("open", errno));
        std::vector<char> piece(256 << 10);
        std::uint64_t total = 0;
        for (;;) {
          auto n = co_await req.body_source->Read(piece);
          if (!n) {
            ::close(fd);
            co_return Response::FromError(n.error());
          }
          if (*n == 0) break;
          // The job works on piece by reference. That holds because the coroutine is suspended
          // until the job is done, so the next Read can't overwrite the buffer while it is being
          // written out.
          bool ok = co_await RunBlocking(pool, [fd, &piece, len = *n] {
            std::size_t done = 0;
            while (done < len) {
              // write may store only part: if the first call takes 100,000 of 262,144 bytes, the
              // next starts at offset 100,000 with 162,144 to go.
              ssize_t w = ::write(fd, piece.data() + done, len - done);
              if (w <= 0) return false;
              done += static_cast<std::size_t>(w);
            }
            return true;
          });
          if (!ok) {
            ::close(fd);
            co_return Response::Detail(500, "write failed");
          }
          total += *n;
        }
        ::close(fd);
        co_return Response::Text(200, std::to_string(total));
      },
      streamed);
  router->Handle("GET", "/file", [&pool, &src_path](Request req) -> Task<Response> {
    // Opened per request, as the source file is created only after the routes are registered.
    auto body = co_await OpenFileBody(pool, src_path);
    if (!body) co_return Response::FromError(body.error());
    co_return ServeBody(req, *body);
  });
  // Port 0 lets the system pick a free port, which is read back below to build the base URL.
  auto server =
      Server::Listen(rt.executor(), "127.0.0.1", 0, ServerSettings{}, Router::Dispatcher(router));
  if (!server) {
    std::fprintf(stderr, "listen: %s\n", server.error().message.c_str());
    return 1;
  }
  std::string base = "http://127.0.0.1:" + std::to_string((*server)->port());
  ClientSettings settings;
  settings.timeout = std::chrono::minutes(5);
  auto client = *Client::Make(rt.executor(), settings);

  // Returns true on status 200. It doesn't count the bytes received; the 1 GiB runs check the
  // content with cmp instead.
  auto download = [&](const std::string& path, std::uint64_t size,
                      std::function<Task<Result<>>(std::string_view)> sink) -> bool {
    ClientRequest req;
    req.url = base + path;
    req.max_response_body = size;
    req.body_sink = std::move(sink);
    auto res = BlockOn(rt.executor(), client->Do(Context(), std::move(req)));
    if (!res || res->status != 200) {
      std::fprintf(stderr, "GET %s: %s\n", path.c_str(),
                   res ? std::to_string(res->status).c_str() : res.error().message.c_str());
      return false;
    }
    return true;
  };
  // Accepts each piece without looking at it, so the sink adds next to no work of its own to the
  // measured time.
  auto discard = [](std::string_view) -> Task<Result<>> { co_return Result<>{}; };
  // The source is moved into the request and read from there, so callers pass a new one for each
  // upload.
  auto upload = [&](const std::string& path, std::shared_ptr<BodySource> source) -> bool {
    ClientRequest req;
    req.method = "PUT";
    req.url = base + path;
    req.body_source = std::move(source);
    auto res = BlockOn(rt.executor(), client->Do(Context(), std::move(req)));
    if (!res || res->status != 200) {
      std::fprintf(stderr, "PUT %s: %s\n", path.c_str(),
                   res ? res->body.c_str() : res.error().message.c_str());
      return false;
    }
    return true;
  };

  if (argc > 2) {
    const std::string only = argv[2];
    // Any value other than "down" and "string-up" ends up as the string download from /blob.
    for (int i = 0; i < 20; ++i) {
      if (only == "down") {
        auto t = Clock::now();
        if (!download("/blob", kSmall, discard)) return 1;
        std::printf("down %.0f MB/s\n", Rate(kSmall, Clock::now() - t));
        continue;
      }
      ClientRequest req;
      req.url = base + (only == "string-up" ? "/sink" : "/blob");
      if (only == "string-up") {
        req.method = "PUT";
        req.body = blob;
      }
      req.max_response_body = kSmall;
      // Started after the request is built, which keeps the 64 MiB copy into req.body out of the
      // rate.
      auto t = Clock::now();
      auto res = BlockOn(rt.executor(), client->Do(Context(), std::move(req)));
      if (!res || res->status != 200) return 1;
      std::printf("%s %.0f MB/s\n", only.c_str(), Rate(kSmall, Clock::now() - t));
    }
    client->CloseIdle();
    (*server)->CloseAndWait();
    return 0;
  }
  std::printf("64 MiB bodies over loopback, %d runs each\n", kRuns);
  std::vector<double> ours_down, ours_down_produced, ours_down_string, curl_down, raw, ours_up,
      ours_up_string, ours_up_string_copied, curl_up;
  std::string blob_path = dir + "/stream_bench_blob";
  // The temporary stream is flushed and closed at the end of this statement, so curl finds the
  // complete file later.
  std::ofstream(blob_path, std::ios::binary) << blob;
  // Every case gets one turn per pass, so a slow spell of the machine spreads over the cases
  // rather than falling on a single one.
  for (int i = 0; i < kRuns; ++i) {
    auto t = Clock::now();
    if (download("/blob", kSmall, discard)) ours_down.push_back(Rate(kSmall, Clock::now() - t));
    t = Clock::now();
    if (download("/pattern", kSmall, discard)) {
      ours_down_produced.push_back(Rate(kSmall, Clock::now() - t));
    }
    t = Clock::now();
    {
      // No body_sink is set here, so the body is collected in res->body, and its length is checked
      // before the run counts.
      ClientRequest req;
      req.url = base + "/blob";
      req.max_response_body = kSmall;
      auto res = BlockOn(rt.executor(), client->Do(Context(), std::move(req)));
      if (res && res->body.size() == kSmall) {
        ours_down_string.push_back(Rate(kSmall, Clock::now() - t));
      }
    }
    // The speed is curl's own figure in bytes per second, so starting the process isn't included;
    // dividing by 1e6 brings it to the unit Rate uses.
    std::string speed = Shell("curl -s -o /dev/null -w '%{speed_download}' " + base + "/blob");
    curl_down.push_back(std::atof(speed.c_str()) / 1e6);
    raw.push_back(RawCopy(kSmall));
    t = Clock::now();
    if (upload("/sink", std::make_shared<PatternSource>(kSmall))) {
      ours_up.push_back(Rate(kSmall, Clock::now() - t));
    }
    {
      // A body the caller has built in a string and hands over (moved, as callers do).
      ClientRequest req;
      req.method = "PUT";
      req.url = base + "/sink";
      req.body = blob;
      // Restarted after the copy of blob, so this case times the transfer alone; the next one sets
      // its clock before the copy.
      t = Clock::now();
      auto res = BlockOn(rt.executor(), client->Do(Context(), std::move(req)));
      if (res && res->status == 200) ours_up_string.push_back(Rate(kSmall, Clock::now() - t));
    }
    t = Clock::now();
    {
      // The same with the caller's copy of its 64 MiB into the request inside the time.
      ClientRequest req;
      req.method = "PUT";
      req.url = base + "/sink";
      req.body = blob;
      auto res = BlockOn(rt.executor(), client->Do(Context(), std::move(req)));
      if (res && res->status == 200) {
        ours_up_string_copied.push_back(Rate(kSmall, Clock::now() - t));
      }
    }
    // With -T curl sends a PUT, which is the method the /sink route is registered for.
    speed =
        Shell("curl -s -o /dev/null -w '%{speed_upload}' -T " + blob_path + " " + base + "/sink");
    curl_up.push_back(std::atof(speed.c_str()) / 1e6);
  }
  Report("down: our server -> our client (sink)", ours_down);
  Report("down: our server (producer) -> our client", ours_down_produced);
  Report("down: our server -> our client (string)", ours_down_string);
  Report("down: our server -> curl -o /dev/null", curl_down);
  Report("raw TCP copy (baseline)", raw);
  Report("up:   our client -> our server (streamed)", ours_up);
  Report("up:   our client (string) -> our server", ours_up_string);
  Report("up:   ... (string copied in, copy timed)", ours_up_string_copied);
  Report("up:   curl -T -> our server (streamed)", curl_up);
  std::remove(blob_path.c_str());

  // 1 GiB through files, compared byte for byte.
  Shell("head -c " + std::to_string(kLarge) + " /dev/urandom > " + src_path);
  std::vector<double> up_rates, down_rates;
  std::vector<double> up_growth, down_growth;
  for (int i = 0; i < 3; ++i) {
    // The order matters: note the current size, reset the peak to it, then transfer, so that the
    // peak read afterwards belongs to this transfer.
    std::size_t rss = RssKiB();
    ResetPeak();
    auto t = Clock::now();
    auto source = BlockOn(rt.executor(), OpenFileBody(pool, src_path));
    // If the file couldn't be opened, && stops before *source is touched and the round counts as
    // failed.
    bool ok = source && upload("/file", SliceSource(*source, 0, kLarge));
    auto elapsed = Clock::now() - t;
    // min keeps the unsigned difference from wrapping when the peak reads below the starting size.
    // From 200,000 KiB to a peak of 212,288 the growth is 12,288 KiB, or 12.0 MiB; with a peak of
    // 199,000 it is 0.
    up_growth.push_back(static_cast<double>(PeakRssKiB() - std::min(rss, PeakRssKiB())) / 1024.0);
    // "same" is printed only if cmp exits with 0. The source is random data, so a swapped or
    // repeated piece shows up, which a uniform pattern would hide.
    if (!ok || !Shell("cmp " + src_path + " " + up_path + " && echo same").starts_with("same")) {
      std::printf("1 GiB upload: FAILED (bytes differ or transfer failed)\n");
    } else {
      up_rates.push_back(Rate(kLarge, elapsed));
    }
    // Removed before the download starts, so the scratch directory holds at most the source and
    // one copy, about 2 GiB.
    std::remove(up_path.c_str());

    rss = RssKiB();
    ResetPeak();
    int fd = ::open(down_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    t = Clock::now();
    ok = download("/file", kLarge, [fd](std::string_view piece) -> Task<Result<>> {
      // Written in place: the bench measures the transfer, and one write of 64 KiB to the page
      // cache is cheaper than a pool hop.
      std::size_t done = 0;
      while (done < piece.size()) {
        ssize_t w = ::write(fd, piece.data() + done, piece.size() - done);
        if (w <= 0) co_return Fail(Error::Os("write", errno));
        done += static_cast<std::size_t>(w);
      }
      co_return Result<>{};
    });
    // Read before the comparison, so cmp's pass over both files isn't timed.
    elapsed = Clock::now() - t;
    ::close(fd);
    down_growth.push_back(static_cast<double>(PeakRssKiB() - std::min(rss, PeakRssKiB())) / 1024.0);
    if (!ok || !Shell("cmp " + src_path + " " + down_path + " && echo same").starts_with("same")) {
      std::printf("1 GiB download: FAILED (bytes differ or transfer failed)\n");
    } else {
      down_rates.push_back(Rate(kLarge, elapsed));
    }
    std::remove(down_path.c_str());
  }
  std::remove(src_path.c_str());
  // A list is empty when every round failed; it is skipped because Report reads its middle
  // element.
  if (!up_rates.empty()) Report("1 GiB upload into a file (cmp same)", up_rates);
  if (!down_rates.empty()) Report("1 GiB download from a file (cmp same)", down_rates);
  // These are MiB and not rates, so they are sorted and printed here instead of through Report.
  // Each round adds an entry even if its transfer failed, so there are three and the median is at
  // index 1.
  std::sort(up_growth.begin(), up_growth.end());
  std::sort(down_growth.begin(), down_growth.end());
  std::printf("peak resident growth, 1 GiB upload:   median %.1f MiB, range %.1f .. %.1f\n",
              up_growth[up_growth.size() / 2], up_growth.front(), up_growth.back());
  std::printf("peak resident growth, 1 GiB download: median %.1f MiB, range %.1f .. %.1f\n",
              down_growth[down_growth.size() / 2], down_growth.front(), down_growth.back());
  // The server is closed and waited for while the locals its handlers refer to still exist.
  client->CloseIdle();
  (*server)->CloseAndWait();
  return 0;
}

}  // namespace
}  // namespace qtb::http

int main(int argc, char** argv) { return qtb::http::Main(argc, argv); }
