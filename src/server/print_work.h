#pragma once
// Print work of one service on the print pool: a request's coroutine waits for its job without
// holding a network thread (the job waits at the pixel gate, then runs on a pool thread), and the
// service's stop drops the jobs still waiting and waits for those running, before the runtime
// their answers go to is destroyed.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "windows_print/print_pool.h"

namespace vlm_print_server::server {

// The answer of a job dropped because its service stops.
inline constexpr std::string_view SERVICE_STOPPING = "the print service is stopping";

class ServicePrintJobs {
 public:
  using Pass = windows_print::PrintPool::Pass;
  using Job = windows_print::PrintPool::Job;

  explicit ServicePrintJobs(windows_print::PrintPool& pool) : pool_(pool) {}
  ServicePrintJobs(const ServicePrintJobs&) = delete;
  ServicePrintJobs& operator=(const ServicePrintJobs&) = delete;

  // The job runs once: on the pool with its pass, or with nullptr when the service stops before
  // it has started (at once when it already has).
  void submit(windows_print::gdi_renderer::GateTurn turn, Job job);
  // Drops the jobs waiting at the gate or not yet started on the pool, and waits until the
  // running ones have ended. Later jobs are dropped at once.
  void stop();

  windows_print::PrintPool& pool() { return pool_; }

 private:
  windows_print::PrintPool& pool_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t unfinished_ = 0;
  bool stopping_ = false;
};

// The process's print pool, for a context that names no service's jobs.
ServicePrintJobs& process_print_jobs();

// Runs f(const Pass&) on the print pool once the gate lets the job in and resumes the waiting
// coroutine on its own executor with the result; f returns std::expected<T, std::string>. A job
// dropped by the stop gives SERVICE_STOPPING, one that throws "background task failed".
// Capture by reference (the awaiting frame outlives the call): GCC 12 may destroy a temporary
// with a non-trivial destructor twice when it stands in a co_await expression.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, const ServicePrintJobs::Pass&>> run_print(
    ServicePrintJobs& jobs, windows_print::gdi_renderer::GateTurn turn, F f) {
  static_assert(std::is_trivially_destructible_v<F>, "capture by reference");
  using Result = std::invoke_result_t<F&, const ServicePrintJobs::Pass&>;
  auto initiation = [&jobs](auto handler, windows_print::gdi_renderer::GateTurn turn, F fn) {
    // Keeps the waiting executor's context running until the answer is back.
    auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    // std::function wants a copyable job: the handler is moved in once and taken out once.
    using Handler = decltype(handler);
    using Home = decltype(home);
    struct Waiting {
      Handler resume;
      Home executor;
    };
    auto waiting = std::make_shared<Waiting>(Waiting{std::move(handler), std::move(home)});
    jobs.submit(std::move(turn), [waiting, fn](const ServicePrintJobs::Pass* pass) mutable {
      Result result = [&]() -> Result {
        if (pass == nullptr) return std::unexpected(std::string(SERVICE_STOPPING));
        try {
          return fn(*pass);
        } catch (...) {
          return std::unexpected(std::string("background task failed"));
        }
      }();
      auto home = std::move(waiting->executor);
      boost::asio::dispatch(home, [waiting, result = std::move(result)]() mutable {
        std::move(waiting->resume)(std::move(result));
      });
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(Result)>(
      std::move(initiation), boost::asio::use_awaitable, std::move(turn), std::move(f));
}

}  // namespace vlm_print_server::server
