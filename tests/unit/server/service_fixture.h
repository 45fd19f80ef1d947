#pragma once
// A small print-service runtime for in-process tests: an io_context run by two threads, a
// blocking pool, a scratch job folder and the virtual printers the test installs.

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/stand_in/gdi.h"
#include "platform/stand_in/virtual_printers.h"
#include "server/http_types.h"

namespace vlm_test {

class ServiceRuntime {
 public:
  explicit ServiceRuntime(std::chrono::milliseconds cleanup_delay = std::chrono::hours(1))
      : work_(io_.get_executor()) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vlm-service-test-XXXXXX").string();
    scratch_ = std::filesystem::path(::mkdtemp(pattern.data()));
    context_.executor = io_.get_executor();
    context_.blocking_pool = &pool_;
    context_.cleanup_delay = cleanup_delay;
    context_.job_dir = scratch_ / "jobs";
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ServiceRuntime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
    vlm_stand_in::flush_page_output();  // a page still being written would bring the folder back
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }

  const vlm_print_server::server::ServiceContext& context() const { return context_; }
  const std::filesystem::path& job_dir() const { return context_.job_dir; }
  const std::filesystem::path& scratch() const { return scratch_; }

  // Starts one coroutine on the runtime; its result comes when it ends.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
  }
  // Runs one coroutine to its end on the runtime and gives its result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return start(std::move(task)).get();
  }

  std::vector<std::filesystem::path> job_files() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(context_.job_dir, ec)) {
      files.push_back(entry.path());
    }
    return files;
  }

  // Waits (bounded) until the folder holds no job file; true when it emptied.
  bool wait_until_no_job_files(std::chrono::seconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!job_files().empty()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool pool_{2};
  std::vector<std::thread> threads_;
  std::filesystem::path scratch_;
  vlm_print_server::server::ServiceContext context_;
};

}  // namespace vlm_test
