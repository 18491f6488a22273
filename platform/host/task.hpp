// The return type of every asynchronous operation of the project.
//
//   host::Task<int> answer() { co_return 42; }
//   int n = loop.run_until_complete(answer());
#pragma once

#include <boost/asio/awaitable.hpp>

namespace host {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace host
