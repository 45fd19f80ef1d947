// The service's print jobs on a print pool and gate of the test's own: turns between client
// addresses as kiosks see them over HTTP, and a stop while work waits at every stage.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/stand_in/virtual_printers.h"
#include "print/stores.h"
#include "server/blocking.h"
#include "server/print_work.h"
#include "server/request_handler.h"
#include "support/http_client.h"
#include "support/log_capture.h"
#include "support/test_service.h"
#include "support/virtual_printers.h"
#include "windows_print/print_pool.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace server = vlm_print_server::server;
namespace gdi = vlm_print_server::windows_print::gdi_renderer;
using vlm_print_server::windows_print::PrintPool;

// A 4x2 PNG: its buffer takes 32 bytes of the gate.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAACCAIAAADwyuo0AAAAEElEQVR4nGP4z8AARwzIHABvqgf5gNwAKAAAAABJRU5E"
    "rkJggg==";
constexpr std::uint64_t kPngBytes = 4 * 2 * 4;

const std::string kJob = std::string(R"({"image":")") + kPng + R"(","format":"png"})";

// Waits, within a bound, for a state the test needs; true when it came.
template <class F>
bool eventually(F condition) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class PrintTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    vlm_stand_in::Description description;
    description.printers.push_back(vlm_test::label_printer("Label QL-1"));
    description.output_dir = fs::temp_directory_path() / "vlm-print-turns-pages";
    description.page_output = false;
    vlm_stand_in::install(std::move(description));
    (void)vlm_print_server::SELECTED_PRINTER->replace(std::nullopt);
    (void)vlm_print_server::PRINTER_SETTINGS->replace(std::nullopt);
  }
  void TearDown() override { vlm_stand_in::install(vlm_stand_in::builtin_description()); }
};

TEST_F(PrintTurns, AnAddressWithNothingInGoesAheadOfAnotherAddressesFurtherJobs) {
  // Room for one job at a time, on one thread: jobs print one after the other, in the gate's
  // turns, and their "Loading image" lines say in which order.
  gdi::PixelMemoryGate gate(kPngBytes, 1);
  PrintPool pool(gate, 1);
  auto options = vlm_test::loopback_options();
  options.print_pool = &pool;
  vlm_test::TestService service(options);
  ASSERT_TRUE(service.listening());
  vlm_test::LogCapture log;

  auto hold = gate.enter(kPngBytes);
  struct Client {
    std::string from;
    std::string job_id;
    unsigned status = 0;
  };
  std::vector<Client> clients = {{"", {}, 0}, {"", {}, 0}, {"", {}, 0}, {"127.0.0.2", {}, 0}};
  std::vector<std::thread> threads;
  auto send = [&](std::size_t i) {
    threads.emplace_back([&, i] {
      vlm_test::HttpConnection connection(service.port(), clients[i].from);
      connection.give_up_after(60s);
      const auto answer = connection.request("POST", "/", kJob);
      if (!answer) return;
      clients[i].status = answer->status;
      clients[i].job_id = nlohmann::json::parse(answer->body).value("job_id", "");
    });
  };
  // 127.0.0.1's three jobs wait first, then 127.0.0.2's one.
  for (std::size_t i = 0; i < 3; ++i) send(i);
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 3; }));
  send(3);
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 4; }));
  hold = {};
  for (auto& thread : threads) thread.join();

  std::vector<std::string> order;  // job ids in the order they printed
  for (const auto& line : log.messages("vlm_print_server::windows_print::gdi_renderer")) {
    if (!line.starts_with("Loading image with WIC: ")) continue;
    for (const auto& client : clients)
      if (!client.job_id.empty() && line.find("print_" + client.job_id + ".") != std::string::npos)
        order.push_back(client.job_id);
  }
  for (const auto& client : clients) ASSERT_EQ(client.status, 200u) << client.from;
  ASSERT_EQ(order.size(), 4u);
  // One of 127.0.0.1's goes first (it was waiting first); 127.0.0.2's goes next, ahead of the
  // other two, as 127.0.0.1 has one in then and 127.0.0.2 none.
  EXPECT_NE(order[0], clients[3].job_id);
  EXPECT_EQ(order[1], clients[3].job_id);
  // The last pass goes back as its pool task ends, just after its answer has gone.
  EXPECT_TRUE(eventually([&] { return gate.in_use() == 0; }));
}

TEST_F(PrintTurns, TheNetworkThreadsServeOthersWhileJobsWaitAtTheGate) {
  gdi::PixelMemoryGate gate(kPngBytes, 1);
  PrintPool pool(gate, 1);
  auto options = vlm_test::loopback_options();
  options.worker_threads = 1;  // one network thread: a job that held it would stop everything
  options.print_pool = &pool;
  vlm_test::TestService service(options);
  ASSERT_TRUE(service.listening());

  auto hold = gate.enter(kPngBytes);
  std::vector<unsigned> statuses(4, 0);
  std::vector<std::thread> threads;
  auto send = [&](std::size_t i, const std::string& from) {
    threads.emplace_back([&, i, from] {
      vlm_test::HttpConnection connection(service.port(), from);
      connection.give_up_after(60s);
      const auto answer = connection.request("POST", "/", kJob);
      statuses[i] = answer ? answer->status : 0;
    });
  };
  for (std::size_t i = 0; i < 3; ++i) send(i, "");
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 3; }));
  // Meanwhile another address is answered, and its body is read whole: its job reaches the gate.
  {
    vlm_test::HttpConnection other(service.port(), "127.0.0.2");
    other.give_up_after(20s);
    const auto options_answer = other.request("OPTIONS", "/");
    ASSERT_TRUE(options_answer);
    EXPECT_EQ(options_answer->status, 200u);
  }
  send(3, "127.0.0.2");
  EXPECT_TRUE(eventually([&] { return gate.waiting() == 4; }));
  hold = {};
  for (auto& thread : threads) thread.join();
  EXPECT_THAT(statuses, ::testing::Each(200u));
}

// Holds the threads that reach it until it is opened, counting them.
class Latch {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++reached_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int reached() const {
    std::lock_guard lock(mutex_);
    return reached_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int reached_ = 0;
  bool open_ = false;
};

struct StopState {
  Latch file_work;   // the blocking pool's threads
  Latch print_work;  // the print pool's thread
  std::atomic<int> file_work_asked{0};
  std::atomic<int> file_work_done{0};
  std::atomic<int> workers_running{0};
};

// "/file-work" waits on the blocking pool, "/print-work" on the print pool; the rest is the
// product's handler.
server::RequestHandler staged_handler(StopState* state) {
  return
      [state](server::Request request,
              const server::ServiceContext& context) -> boost::asio::awaitable<server::Response> {
        if (request.target == "/file-work") {
          ++state->file_work_asked;
          auto done = co_await server::run_blocking(context.blocking_pool,
                                                    [state]() -> std::expected<int, std::string> {
                                                      state->file_work.pass();
                                                      ++state->file_work_done;
                                                      return 0;
                                                    });
          (void)done;
          co_return server::Response{};
        }
        if (request.target == "/print-work") {
          // Made outside the co_await: GCC 12 mishandles by-value temporaries inside one.
          auto printing = server::run_print(
              *context.print_jobs, gdi::GateTurn{request.peer, 0},
              [state](const server::ServicePrintJobs::Pass&) -> std::expected<int, std::string> {
                state->print_work.pass();
                return 0;
              });
          auto done = co_await std::move(printing);
          (void)done;
          co_return server::Response{};
        }
        auto answering = server::handle_request(std::move(request), context);
        co_return co_await std::move(answering);
      };
}

TEST_F(PrintTurns, AStopWithWorkWaitingAtEveryStageEndsCleanly) {
  StopState state;
  gdi::PixelMemoryGate gate(kPngBytes, 1);
  PrintPool pool(gate, 1);
  std::vector<std::unique_ptr<vlm_test::HttpConnection>> clients;
  {
    auto options = vlm_test::loopback_options();
    options.worker_threads = 1;  // the blocking pool then has its least, four threads
    options.print_pool = &pool;
    options.handler = staged_handler(&state);
    options.start_worker = [&state](std::function<void()> body) {
      ++state.workers_running;
      return std::thread([&state, body = std::move(body)] {
        body();
        --state.workers_running;
      });
    };
    vlm_test::TestService service(options);
    ASSERT_TRUE(service.listening());
    auto connect = [&](const std::string& bytes) {
      clients.push_back(std::make_unique<vlm_test::HttpConnection>(service.port()));
      clients.back()->send(bytes);
    };
    // The print pool's one place taken by a job that runs until the latch opens.
    connect(vlm_test::make_request("POST", "/print-work", ""));
    ASSERT_TRUE(eventually([&] { return state.print_work.reached() == 1; }));
    // Print jobs waiting at the gate for that place.
    for (int i = 0; i < 2; ++i) connect(vlm_test::make_request("POST", "/", kJob));
    ASSERT_TRUE(eventually([&] { return gate.waiting() == 2; }));
    // File work: four on the pool's threads, six more queued behind them.
    for (int i = 0; i < 10; ++i) connect(vlm_test::make_request("POST", "/file-work", ""));
    ASSERT_TRUE(
        eventually([&] { return state.file_work.reached() == 4 && state.file_work_asked == 10; }));
    // A head and a body under way, and the listener accepting.
    connect("POST / HTTP/1.1\r\nHost: x\r\nContent-");
    connect("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n{\"image\":\"");

    service.service().stop();
    // Once the workers have gone, the pools' work may end: what is still queued then is what a
    // stop must not drop while its handlers hold the workers' runtime.
    ASSERT_TRUE(eventually([&] { return state.workers_running == 0; }));
    state.print_work.open();
    state.file_work.open();
  }  // the service's thread has ended here
  EXPECT_EQ(state.file_work_done, 10);
  EXPECT_EQ(gate.waiting(), 0u);  // the jobs that waited at the gate were dropped
  // The running job's pass goes back as its pool task ends, just after the job itself.
  EXPECT_TRUE(eventually([&] { return gate.running() == 0; }));
  EXPECT_EQ(gate.in_use(), 0u);
}

}  // namespace
