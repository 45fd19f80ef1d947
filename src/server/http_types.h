#pragma once
// The print service's view of one HTTP exchange, independent of the HTTP library: the connection
// layer turns each parsed request into a Request and sends the Response back. It adds the framing
// headers (length) and the Date header itself.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/job_files.h"

namespace vlm_print_server::server {

class ServicePrintJobs;

// Memory that the handler takes beside a request's body while it reads it: charged to the same
// budget as the body before it is taken, and given back with the body's once the request has been
// answered.
class RequestMemory {
 public:
  virtual bool try_take(std::size_t bytes) = 0;

 protected:
  ~RequestMemory() = default;
};

struct Request {
  std::string method;               // as sent, e.g. "POST"
  std::string target;               // the request target as sent (origin-form or absolute-form)
  std::string body;                 // the whole body
  std::string peer{};               // the client's address; its jobs take turns with others'
  RequestMemory* memory = nullptr;  // where the body is charged; null: nothing is
};

// The text of a 503 answer, when the request memory or a peer's connections are at their limit.
inline constexpr std::string_view BUSY_MESSAGE =
    "Server busy: too many requests in progress, try again";

struct Response {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;
};

// What one running service gives its requests: the runtime's workers, the pool for blocking file
// work, its print jobs, and the few values tests need to change.
struct ServiceContext {
  boost::asio::any_io_executor executor;
  boost::asio::thread_pool* blocking_pool = nullptr;
  std::chrono::milliseconds cleanup_delay{30000};
  std::filesystem::path job_dir;  // empty: the default job folder
  // The service's printed job files waiting for their delayed removal; copies of the context
  // share it.
  std::shared_ptr<WaitingJobFiles> waiting_job_files = std::make_shared<WaitingJobFiles>();
  std::uint64_t (*job_clock)() = &job_timestamp_ms;  // the millisecond a job's file is named in
  // Where the service's print jobs run; null: the process's print pool.
  std::shared_ptr<ServicePrintJobs> print_jobs{};
};

// Answers one request; the connection layer calls it for every request it reads whole.
using RequestHandler =
    std::function<boost::asio::awaitable<Response>(Request, const ServiceContext&)>;

}  // namespace vlm_print_server::server
