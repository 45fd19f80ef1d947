// The two print commands, called as the shell calls them: on a thread that is already a
// single-threaded COM apartment, printing for real on a virtual printer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/command_args.h"
#include "main/commands.h"
#include "platform/stand_in/virtual_printers.h"
#include "platform/win32.h"
#include "support/command_harness.h"
#include "support/images.h"
#include "support/scratch_folder.h"
#include "support/virtual_printers.h"
#include "windows_print/gdi_renderer.h"
#include "windows_print/print_pool.h"

#include <condition_variable>
#include <mutex>

namespace {

using vlm_print_server::invalid_args_error;
using vlm_print_server::missing_key_reason;

// Each test installs one label printer that writes into the scratch folder, makes the thread a
// single-threaded COM apartment, and writes a 40 by 60 opaque black PNG to print; TearDown undoes
// the COM call and reinstalls the builtin description so later tests see the usual printers.
class PrintCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vlm_stand_in::Description d;
    d.printers = {vlm_test::label_printer("Label QL-62")};
    d.output_dir = folder.path() / "out";
    vlm_stand_in::install(std::move(d));
    // The assertion needs S_OK exactly, so a thread whose apartment was already set up, where
    // CoInitializeEx answers S_FALSE, fails here.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    vlm_test::write_image(badge, "png", 40, 60, [](int, int) {
      return vlm_test::Rgba{0, 0, 0, 255};
    });
    // new_jobs slices from this count, so jobs printed before the test are skipped.
    jobs_before = vlm_stand_in::printed_jobs().size();
  }
  void TearDown() override {
    CoUninitialize();
    vlm_stand_in::install(vlm_stand_in::builtin_description());
  }
  std::vector<vlm_stand_in::PrintedJob> new_jobs() const {
    auto jobs = vlm_stand_in::printed_jobs();
    // jobs_before must not exceed jobs.size(); the cast keeps the iterator arithmetic signed.
    return {jobs.begin() + static_cast<std::ptrdiff_t>(jobs_before), jobs.end()};
  }

  vlm_test::ScratchFolder folder;
  std::filesystem::path badge = folder.path() / "badge.png";
  vlm_test::CommandHarness shell{folder.path()};
  std::size_t jobs_before = 0;
};

TEST_F(PrintCommandsTest, PrintsOnThePrintPoolAndAnswersWhenPrinted) {
  // Pages are written in the background: look at each job's page before starting the next.
  EXPECT_EQ(shell.call("print_by_id", {{"id", "Label QL-62"}, {"doc", badge.string()}}).text(),
            R"("Print job sent successfully")");
  auto jobs = new_jobs();
  ASSERT_EQ(jobs.size(), 1u);
  // 62 x 100 mm at 300 dpi: the driver's default is portrait, the settings turn it.
  const auto first_page = jobs[0].pages.at(0);
  const auto portrait = vlm_test::read_page(first_page);
  EXPECT_LT(portrait.width, portrait.height);

  EXPECT_EQ(
      shell
          .call_json(
              "print_by_id_with_settings",
              R"({"id":"Label QL-62","doc":")" + badge.string() +
                  R"(","settings":{"orientation":"landscape","quality":"high","scale":"fit"}})")
          .text(),
      R"("Print job sent successfully")");
  jobs = new_jobs();
  ASSERT_EQ(jobs.size(), 2u);
  // The two jobs may be listed in either order, so the landscape job is the one whose first page
  // is not the page already read.
  const auto& second = jobs[0].pages.at(0) == first_page ? jobs[1] : jobs[0];
  const auto landscape = vlm_test::read_page(second.pages.at(0));
  EXPECT_GT(landscape.width, landscape.height);
  // The job's settings are its own: the stores stay as they were.
  EXPECT_EQ(shell.call("get_printer_settings").text(), "null");
  EXPECT_EQ(shell.call("get_selected_printer").text(), "null");
}

TEST_F(PrintCommandsTest, FailuresPrintNothing) {
  const auto missing = (folder.path() / "missing.png").string();
  const std::string doc = badge.string();
  struct Case {
    const char* command;
    nlohmann::json args;
    std::string error;
  };
  // Arguments are checked id first, then doc, then settings, so a case with several faults reports
  // the first one: the null id wins over the numeric doc. The printer lookup is case-sensitive,
  // and empty orientation and quality strings pass the settings parse, since the last case fails
  // only on its printer.
  const Case cases[] = {
      {"print_by_id", nlohmann::json::object(),
       invalid_args_error("print_by_id", "id", missing_key_reason("print_by_id", "id"))},
      {"print_by_id",
       {{"id", nullptr}, {"doc", 3}},
       invalid_args_error("print_by_id", "id", "invalid type: null, expected a string")},
      {"print_by_id",
       {{"id", "Label QL-62"}},
       invalid_args_error("print_by_id", "doc", missing_key_reason("print_by_id", "doc"))},
      {"print_by_id",
       {{"id", "Label QL-62"}, {"doc", missing}},
       "Document file not found: " + missing},
      {"print_by_id", {{"id", "label ql-62"}, {"doc", doc}}, "Printer 'label ql-62' not found"},
      {"print_by_id_with_settings",
       {{"id", "Label QL-62"}, {"doc", doc}},
       invalid_args_error("print_by_id_with_settings", "settings",
                          missing_key_reason("print_by_id_with_settings", "settings"))},
      {"print_by_id_with_settings",
       {{"id", "Label QL-62"},
        {"doc", doc},
        {"settings", {{"orientation", "landscape"}, {"quality", "high"}}}},
       invalid_args_error("print_by_id_with_settings", "settings", "missing field `scale`")},
      {"print_by_id_with_settings",
       {{"id", "Nowhere"},
        {"doc", doc},
        {"settings", {{"orientation", ""}, {"quality", ""}, {"scale", "none"}}}},
       "Printer 'Nowhere' not found"},
  };
  for (const auto& c : cases) {
    const auto result = shell.call(c.command, c.args);
    // Every failure is still handled and answered exactly once, with the error text prefixed by
    // "error: ".
    EXPECT_TRUE(result.handled);
    EXPECT_EQ(result.replies, 1);
    EXPECT_EQ(result.text(), "error: " + c.error) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(new_jobs().empty());
}

TEST_F(PrintCommandsTest, TheCallerNeverWaitsAtTheGateAndTheJobGoesAheadOfTheEndpoints) {
  namespace gdi = vlm_print_server::windows_print::gdi_renderer;
  using vlm_print_server::windows_print::PrintPool;
  // Taking the gate's whole capacity makes every later entrant wait, so the queue can be watched
  // through waiting().
  auto& gate = gdi::pixel_memory_gate();
  auto hold = gate.enter(gate.capacity());
  // An endpoint's job that wants the whole gate waits already; it would hold the window's job
  // up for its whole length if it went first.
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<bool> window_answered_before_endpoint_ran;
  vlm_test::PendingCall call;
  // This job is submitted first and wants the full capacity; its callback records whether the
  // shell call had already been answered when it ran.
  vlm_print_server::windows_print::print_pool().submit(
      {"192.0.2.7", gate.capacity()}, [&](const PrintPool::Pass*) {
        std::lock_guard lock(mutex);
        window_answered_before_endpoint_ran = call.answered();
        changed.notify_all();
      });
  ASSERT_EQ(gate.waiting(), 1u);
  {
    std::lock_guard lock(mutex);
    call = shell.start("print_by_id", {{"id", "Label QL-62"}, {"doc", badge.string()}});
  }
  // The dispatcher has returned; the job waits at the gate, holding no thread of the caller's.
  EXPECT_TRUE(call.handled);
  EXPECT_FALSE(call.answered());
  // Two waiters now: the endpoint job and the print job, which holds no caller thread, since
  // handled is true while the answer is still pending.
  EXPECT_EQ(gate.waiting(), 2u);
  // Releasing the hold lets the print job go first although it queued second; the test expects the
  // answer to come before the endpoint callback runs.
  hold = {};
  const auto answer = call.wait();
  EXPECT_EQ(answer.replies, 1);
  EXPECT_EQ(answer.text(), R"("Print job sent successfully")");
  std::unique_lock lock(mutex);
  // The callback runs on the pool, so the test waits for it before reading the flag.
  changed.wait(lock, [&] { return window_answered_before_endpoint_ran.has_value(); });
  EXPECT_TRUE(*window_answered_before_endpoint_ran);
  EXPECT_EQ(new_jobs().size(), 1u);
}

}  // namespace
