#pragma once

// Where a completion handler wants to run, for I/O objects that store handlers type-erased (an
// any_completion_handler keeps only an executor that cannot promise never to run inline).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <type_traits>

namespace qtb {

// The handler's associated executor, or an empty one when it has none or it is of a kind an
// any_io_executor cannot hold: the caller then completes through an executor of its own.
template <class Handler>
boost::asio::any_io_executor HandlerExecutor(const Handler& handler) {
  using Ex = boost::asio::associated_executor_t<Handler, boost::asio::any_io_executor>;
  if constexpr (std::is_convertible_v<Ex, boost::asio::any_io_executor>) {
    return boost::asio::get_associated_executor(handler, boost::asio::any_io_executor());
  } else {
    return {};
  }
}

}  // namespace qtb
