// Durable-state figures beside the bare system calls they are built from, in the same run:
//   atomicFile of a 2 KiB file     vs  write + fsync + rename + directory fsync
//   one pin-log append of one line vs  pwrite + fdatasync on an open file, and the same with the
//                                      open and close that every append does
// The directory is QTB_BENCH_DIR, or a fresh one under the current directory (not /tmp, which
// may be a memory file system where a flush costs nothing).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mesh/store/disk_unix.h"
#include "mesh/store/pinlog.h"

namespace qtb::store {
namespace {

std::string BenchDir(const char* name) {
  const char* base = std::getenv("QTB_BENCH_DIR");
  std::filesystem::path dir = base ? base : std::filesystem::current_path();
  dir /= std::string("qtb-durable-bench-") + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

void Check(bool ok, benchmark::State& state, const char* what) {
  if (!ok) state.SkipWithError(what);
}

void BM_AtomicFile2KiB(benchmark::State& state) {
  const std::string dir = BenchDir("atomic");
  const std::string content(2048, 'x');
  for (auto _ : state) {
    Check(static_cast<bool>(atomicFile(*DefaultDisk(), dir + "/state.json", content)), state,
          "atomicFile");
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AtomicFile2KiB)->UseRealTime();

void BM_RawReplace2KiB(benchmark::State& state) {
  const std::string dir = BenchDir("raw-replace");
  const std::string content(2048, 'x');
  const std::string temp = dir + "/.pending-raw";
  const std::string path = dir + "/state.json";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = fd >= 0 &&
              ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && dfd >= 0 && ::fsync(dfd) == 0;
    if (dfd >= 0) ::close(dfd);
    Check(ok, state, "raw replace");
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawReplace2KiB)->UseRealTime();

void BM_PinLogAppend(benchmark::State& state) {
  const std::string dir = BenchDir("pinlog");
  const std::vector<std::string> hashes{std::string(64, 'a')};
  for (auto _ : state) {
    Check(static_cast<bool>(appendFilesystemPins(*DefaultDisk(), dir, hashes)), state, "append");
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PinLogAppend)->UseRealTime();

void BM_RawPwriteFdatasync(benchmark::State& state) {
  const std::string dir = BenchDir("raw-append");
  const std::string line = std::string(64, 'a') + "\n";
  const std::string path = dir + "/filesystem-pins.log";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  off_t offset = 0;
  for (auto _ : state) {
    bool ok = ::pwrite(fd, line.data(), line.size(), offset) == static_cast<ssize_t>(line.size());
    ok = ok && ::fdatasync(fd) == 0;
    offset += static_cast<off_t>(line.size());
    Check(ok, state, "raw append");
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawPwriteFdatasync)->UseRealTime();

// The same with the open and close per append that the pin log does (it keeps no descriptor).
void BM_RawOpenPwriteFdatasyncClose(benchmark::State& state) {
  const std::string dir = BenchDir("raw-open-append");
  const std::string line = std::string(64, 'a') + "\n";
  const std::string path = dir + "/filesystem-pins.log";
  off_t offset = 0;
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    bool ok = ::pwrite(fd, line.data(), line.size(), offset) == static_cast<ssize_t>(line.size());
    ok = ok && ::fdatasync(fd) == 0;
    ::close(fd);
    offset += static_cast<off_t>(line.size());
    Check(ok, state, "raw append");
  }
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawOpenPwriteFdatasyncClose)->UseRealTime();

}  // namespace
}  // namespace qtb::store

BENCHMARK_MAIN();
