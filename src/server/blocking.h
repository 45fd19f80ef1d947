#pragma once
// Runs a blocking call (file work) on the service's blocking pool and resumes the waiting
// coroutine on its own executor with the result.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vlm_print_server::server {

inline constexpr std::string_view BACKGROUND_TASK_FAILED = "background task failed";

// f returns std::expected<T, std::string>. An exception escaping f on the pool becomes
// "background task failed". Without a pool, f runs in place.
// Capture by reference (the awaiting frame outlives the call): GCC 12 may destroy a temporary
// with a non-trivial destructor twice when it stands in a co_await expression.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool* pool, F f) {
  static_assert(std::is_trivially_destructible_v<F>, "capture by reference");
  using Result = std::invoke_result_t<F&>;
  if (pool == nullptr) co_return f();
  auto initiation = [pool](auto handler, F fn) {
    // Keeps the waiting executor's context running until the answer is back.
    auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(pool->get_executor(), [handler = std::move(handler), fn = std::move(fn),
                                             home = std::move(home)]() mutable {
      Result result = [&]() -> Result {
        try {
          return fn();
        } catch (...) {
          return std::unexpected(std::string(BACKGROUND_TASK_FAILED));
        }
      }();
      boost::asio::dispatch(home,
                            [handler = std::move(handler), result = std::move(result)]() mutable {
                              std::move(handler)(std::move(result));
                            });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(Result)>(
      std::move(initiation), boost::asio::use_awaitable, std::move(f));
}

}  // namespace vlm_print_server::server
