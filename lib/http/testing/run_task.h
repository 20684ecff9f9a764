#pragma once

// Runs a coroutine to its end on a private io_context, for tests of code that awaits no network.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime.h"

namespace qtb::http::testing {

template <class T>
T RunTask(Task<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace qtb::http::testing
