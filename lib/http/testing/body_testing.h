#pragma once

// Test helpers for bodies: running a coroutine to its end without a network, and a source that
// hands out its bytes in small pieces.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <string>

#include "base/testing/wait.h"
#include "http/body.h"
#include "runtime/runtime.h"

namespace qtb::http::testing {

// Runs a coroutine to its end on a private io_context.
template <class T>
T RunTask(Task<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // run_for also ends when nothing is left to run: a coroutine still waiting then never ends.
  io.run_for(qtb::testing::kHangBound);
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    qtb::testing::Hung("the body coroutine to end", qtb::testing::kHangBound,
                       qtb::testing::SourceLocation::current());
  }
  return done.get();
}

// Text read at most `piece` bytes at a time; its size is declared unless `sized` is false.
class ChoppedSource final : public BodySource {
 public:
  ChoppedSource(std::string text, std::size_t piece, bool sized = true)
      : text_(std::move(text)), piece_(piece), sized_(sized) {}
  std::optional<std::uint64_t> Size() const override {
    if (!sized_) return std::nullopt;
    return text_.size();
  }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    std::size_t n = std::min({buffer.size(), piece_, text_.size() - pos_});
    std::memcpy(buffer.data(), text_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string text_;
  std::size_t pos_ = 0;
  const std::size_t piece_;
  const bool sized_;
};

}  // namespace qtb::http::testing
