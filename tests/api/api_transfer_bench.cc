// The upload and warm download of one file through the local API with curl, beside the same curl
// to qtb-plainserver on the same disk, in turn in each run. The setup is the space benchmarks':
// two coordinator processes over a real metadata cluster (three etcd members with mutual TLS),
// copies 2, and an in-process client node. Upload: `curl -F file=@F` to POST "/api/files/upload"
// (one new name per run) against `curl -F` to the plain server, which fsyncs. Download: `curl -o
// /dev/null` of the file just stored (its chunks local) against the plain server's copy. Goals:
// upload at least 250 MB/s, warm download at least 800 MB/s. Also the peak resident growth of
// this process (the client node) and of the plain server over the first upload (goal: 64 MB).
// Usage: api_transfer_bench [runs] [MiB]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "base/testing/series.h"
#include "http/server.h"
#include "mesh/api/local_api.h"
#include "mesh/record/key.h"
#include "tests/process/child_process.h"
#include "tests/space/testing/space_bench.h"

namespace qtb {
namespace {

using authority::testing::Die;
using Clock = std::chrono::steady_clock;

// Runs a shell command; its seconds. A failure ends the benchmark.
double Timed(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The peak resident size of a process in MB (VmHWM of /proc/<pid>/status).
double PeakMB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1000.0;
  }
  return 0;
}

int Main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::size_t mib = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 512;
  const double megabytes = static_cast<double>(mib << 20) / 1e6;
  auto bench = space::testing::BenchSpace::Start();
  const Executor ex = bench->executor();
  const auto owner = authority::testing::NewOwner(bench->descriptor);
  const std::string token = record::Encode(owner.key);
  const std::string dir = bench->cluster.dir();

  // The file, random bytes.
  const std::string file = dir + "/upload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 gen(42);
    std::string block(1 << 20, '\0');
    for (std::size_t m = 0; m < mib; ++m) {
      for (std::size_t i = 0; i < block.size(); i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }

  api::LocalAPISettings settings;
  settings.local_key = api::NewLocalCapability();
  api::LocalAPI local(*bench->peer, bench->env, settings);
  http::ServerSettings server_settings;
  server_settings.read_timeout = Duration::zero();
  server_settings.write_timeout = Duration::zero();
  auto server = http::Server::Listen(ex, "127.0.0.1", 0, server_settings, local.Dispatcher());
  if (!server) Die("listen", server.error());
  const std::string base = "http://" + (*server)->address();
  const std::string auth =
      " -H 'X-QTB-Local-Key: " + settings.local_key + "' -H 'X-QTB-Token: " + token + "'";

  const std::string plain_root = dir + "/plain";
  std::system(("mkdir -p " + plain_root).c_str());
  auto plain = qtb::testing::ChildProcess::Start({QTB_PLAINSERVER_BINARY, "--root", plain_root});
  if (!plain) Die("qtb-plainserver", plain.error());
  const std::string plain_base = "http://127.0.0.1:" + (*plain)->first_line();

  // Registers the space.
  Timed("curl -sf -o /dev/null" + auth + " " + base + "/api/files/tree");

  qtb::testing::Series up, up_plain, down, down_plain;
  // The peaks after start and one tree request; the first upload's growth is reported.
  const std::string plain_pid = std::to_string((*plain)->pid());
  const double peak_start = PeakMB("self"), plain_peak_start = PeakMB(plain_pid);
  double peak_growth = 0, plain_peak_growth = 0;
  for (int run = 0; run < runs; ++run) {
    const std::string name = "run" + std::to_string(run) + ".bin";
    const std::string answer = dir + "/answer.json";
    up.Add(megabytes /
           Timed("curl -sf -D " + dir + "/head.txt -o " + answer + auth + " -F 'file=@" + file +
                 ";filename=" + name + "' " + base + "/api/files/upload"));
    up_plain.Add(megabytes /
                 Timed("curl -sf -o /dev/null -F 'file=@" + file + "' " + plain_base + "/" + name));
    if (run == 0) {
      peak_growth = PeakMB("self") - peak_start;
      plain_peak_growth = PeakMB(plain_pid) - plain_peak_start;
    }
    std::ifstream in(answer);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t at = text.find("\"id\":\"");
    if (at == std::string::npos) Die("upload answer", Error::Plain(text));
    const std::string id = text.substr(at + 6, text.find('"', at + 6) - at - 6);
    down.Add(megabytes /
             Timed("curl -sf -o /dev/null" + auth + " " + base + "/api/files/" + id + "/download"));
    down_plain.Add(megabytes / Timed("curl -sf -o /dev/null " + plain_base + "/" + name));
  }
  // The phases of the last upload, from its Server-Timing entries.
  std::system(("grep -i '^server-timing' " + dir + "/head.txt").c_str());
  std::printf("upload %zu MiB:   local API %s   qtb-plainserver %s\n", mib,
              up.Text("MB/s", 1).c_str(), up_plain.Text("MB/s", 1).c_str());
  std::printf("download %zu MiB: local API %s   qtb-plainserver %s\n", mib,
              down.Text("MB/s", 1).c_str(), down_plain.Text("MB/s", 1).c_str());
  std::printf(
      "peak resident growth over the first upload: client node %.1f MB (the whole "
      "benchmark process), qtb-plainserver %.1f MB\n",
      peak_growth, plain_peak_growth);
  (*plain)->Stop();
  (*server)->CloseAndWait();
  return 0;
}

}  // namespace
}  // namespace qtb

int main(int argc, char** argv) { return qtb::Main(argc, argv); }
