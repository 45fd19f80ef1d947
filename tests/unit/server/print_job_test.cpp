#include "server/print_job.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/stand_in/gdi.h"
#include "server/base64.h"
#include "server/job_files.h"
#include "support/log_capture.h"
#include "support/virtual_printers.h"
#include "unit/server/service_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace vlm_print_server::server;
using vlm_print_server::PrinterSettingsStore;
using vlm_print_server::SelectedPrinterStore;
using vlm_print_server::print::PrintSettings;
using vlm_print_server::print::ScaleMode;

// Log target that log.messages filters on; every print-server line these tests expect or forbid
// comes under it.
constexpr const char* kTarget = "vlm_print_server::server";
// A 4x2 red PNG.
constexpr const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAACCAIAAADwyuo0AAAAEElEQVR4nGP4z8AARwzIHABvqgf5gNwAKAAAAABJRU5E"
    "rkJggg==";

// Every printer in the set is a label printer writing its pages under output_dir; a later call
// replaces the earlier set, as the default-choice test relies on.
void install_printers(const std::vector<std::string>& names, const fs::path& output_dir) {
  vlm_stand_in::Description description;
  for (const auto& name : names) description.printers.push_back(vlm_test::label_printer(name));
  description.output_dir = output_dir;
  vlm_stand_in::install(std::move(description));
}

template <class T>
void poison(vlm_print_server::Store<T>& store) {
  // The guard is still alive when the exception leaves the block, so the store is left poisoned;
  // the exception is swallowed here and later reads of the store must recover.
  try {
    auto guard = store.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

class PrintJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two of the three names hold "QL", so a job without a stored selection goes to "Label QL-1",
    // the first of them.
    install_printers({"Office", "Label QL-1", "Label QL-2"}, runtime.scratch() / "pages");
  }

  // The pages the virtual printers wrote to the test's output folder.
  std::vector<fs::path> printed_pages() const {
    vlm_stand_in::flush_page_output();
    std::vector<fs::path> pages;
    // With the error_code overload a pages folder that was never made yields no entries instead of
    // throwing, so "nothing printed" reads as an empty list.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(runtime.scratch() / "pages", ec)) {
      if (entry.path().extension() == ".png") pages.push_back(entry.path());
    }
    return pages;
  }

  // Blocks on the runtime until the job finishes and hands back its outcome; it always uses the
  // fixture's stores, so a test sets selection or settings before calling.
  std::expected<JobSuccess, std::string> run(PrintRequest request) {
    return runtime.run(
        process_print_request(std::move(request), runtime.context(), selection, settings));
  }

  vlm_test::ServiceRuntime runtime;
  SelectedPrinterStore selection;
  PrinterSettingsStore settings;
  vlm_test::LogCapture log;
};

TEST_F(PrintJobTest, PrintsOnTheSelectedPrinterWithTheStoredSettings) {
  ASSERT_TRUE(selection.replace("Office").has_value());
  ASSERT_TRUE(settings.replace(PrintSettings{"landscape", "high", ScaleMode::Fit, "62x100mm", {}})
                  .has_value());
  // The format "png" becomes the job file's extension; copies is left unset.
  const auto job = run({kPng, "png", std::nullopt});
  ASSERT_TRUE(job.has_value()) << job.error();
  EXPECT_EQ(job->message,
            "Print job sent to Office with settings: Some(PrintSettings { orientation: "
            "\"landscape\", quality: \"high\", scale: Fit, media_size: Some(\"62x100mm\"), "
            "paper_id: None })");
  // The job id is the number in the job file's name; the file holds the decoded image.
  const auto files = runtime.job_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "print_" + job->job_id + ".png");
  // Equal sizes show the file holds the decoded bytes and not the base64 text.
  EXPECT_EQ(fs::file_size(files[0]), decode_base64(kPng)->size());
  EXPECT_EQ(printed_pages().size(), 1u);
  // Nothing about stores in the log when they are healthy.
  EXPECT_TRUE(log.messages(kTarget).empty());
}

// With nothing stored, the default is the first printer whose name contains "QL".
TEST_F(PrintJobTest, NoSelectionChoosesTheDefaultAndNoSettingsPrintNone) {
  const auto job = run({kPng, std::nullopt, std::nullopt});
  ASSERT_TRUE(job.has_value()) << job.error();
  EXPECT_EQ(job->message, "Print job sent to Label QL-1 with settings: None");
  EXPECT_FALSE(selection.read().value.has_value());  // the choice is not stored

  // The match is case-sensitive: "label-ql" does not count, so the first printer, "Office", is
  // chosen.
  install_printers({"Office", "label-ql"}, runtime.scratch() / "pages");
  EXPECT_EQ(run({kPng, std::nullopt, std::nullopt})->message,
            "Print job sent to Office with settings: None");
}

// Each input is refused before any job file exists: one byte over MAX_BASE64_SIZE fails on length
// alone, exactly MAX_BASE64_SIZE passes that check and fails decoding, a data URL is not unwrapped
// here so its colon at offset 4 fails, and five symbols are not a whole base64 length.
TEST_F(PrintJobTest, FailuresBeforeTheWriteLeaveNoFile) {
  struct Case {
    std::string image;
    std::string error;
  };
  const Case cases[] = {
      {std::string(MAX_BASE64_SIZE + 1, 'A'), "Image too large (max 50MB)"},
      {std::string(MAX_BASE64_SIZE, 'A'), "Failed to decode base64: Invalid padding"},
      {"data:image/png;base64,AAAA", "Failed to decode base64: Invalid symbol 58, offset 4."},
      {"QUJDR", "Failed to decode base64: Invalid input length: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto job = run({c.image, std::nullopt, std::nullopt});
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error(), c.error);
    // Checked after every case, so a file left by an earlier case would fail the later ones too.
    EXPECT_TRUE(runtime.job_files().empty());
  }
}

TEST_F(PrintJobTest, FailuresAfterTheWriteRemoveTheFileAtOnce) {
  // Empty image: written as an empty .png, which the print refuses.
  const auto empty = run({"", std::nullopt, std::nullopt});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(runtime.job_files().empty());

  // PDF bytes get "pdf", which the print path does not take.
  const auto pdf = run({"JVBERi0xLjcK", std::nullopt, std::nullopt});
  ASSERT_FALSE(pdf.has_value());
  EXPECT_EQ(pdf.error(), "Unsupported file type: .pdf (supported: PNG, JPG, JPEG, BMP, GIF)");
  EXPECT_TRUE(runtime.job_files().empty());

  // A stored printer that is not installed fails only after the file was written; the file must be
  // gone at once, not after the delayed removal.
  ASSERT_TRUE(selection.replace("Gone Printer").has_value());
  const auto gone = run({kPng, std::nullopt, std::nullopt});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), "Printer 'Gone Printer' not found");
  EXPECT_TRUE(runtime.job_files().empty());
  EXPECT_TRUE(printed_pages().empty());
}

// Replaces the fixture's printers with none, so choosing a default fails.
TEST_F(PrintJobTest, NoPrintersInstalled) {
  install_printers({}, runtime.scratch() / "pages");
  const auto job = run({kPng, std::nullopt, std::nullopt});
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error(), "No printers available");
  EXPECT_TRUE(runtime.job_files().empty());
}

// The caller's "PNG" is kept as spelled, so the extension is upper case.
TEST_F(PrintJobTest, ExtensionFollowsTheCallersFormatAsSpelled) {
  ASSERT_TRUE(selection.replace("Office").has_value());
  const auto job = run({kPng, "PNG", std::nullopt});
  ASSERT_TRUE(job.has_value()) << job.error();
  const auto files = runtime.job_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "print_" + job->job_id + ".PNG");
}

// Six jobs in a row may share a millisecond; each still needs its own id, its own file and its own
// page.
TEST_F(PrintJobTest, JobsInTheSameMillisecondKeepTheirOwnFiles) {
  ASSERT_TRUE(selection.replace("Office").has_value());
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    const auto job = run({kPng, std::nullopt, std::nullopt});
    ASSERT_TRUE(job.has_value()) << job.error();
    ids.push_back(job->job_id);
  }
  std::sort(ids.begin(), ids.end());
  // After sorting, adjacent_find finds no equal neighbours exactly when all ids differ.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(runtime.job_files().size(), ids.size());
  EXPECT_EQ(printed_pages().size(), ids.size());
}

// Every job of this clock is named in one and the same millisecond.
std::uint64_t frozen_millisecond() {
  // The static is set on the first call only, and that set-up is thread-safe, so every concurrent
  // job reads the same value.
  static const std::uint64_t millisecond = job_timestamp_ms();
  return millisecond;
}

// Forty jobs, 8 rounds of 5 formats, run at once under one frozen millisecond; ids must differ
// across extensions too, not only within one.
TEST_F(PrintJobTest, JobsOfOneMillisecondGetDistinctIdsWhateverTheirFormats) {
  ASSERT_TRUE(selection.replace("Office").has_value());
  auto context = runtime.context();
  // Only this copy of the context gets the frozen clock; the runtime's own context keeps the real
  // one.
  context.job_clock = &frozen_millisecond;
  const std::vector<std::optional<std::string>> formats = {"png", "PNG", "bmp", "jpg",
                                                           std::nullopt};
  std::vector<std::future<std::expected<JobSuccess, std::string>>> jobs;
  for (int round = 0; round < 8; ++round) {
    for (const auto& format : formats) {
      jobs.push_back(runtime.start(
          process_print_request({kPng, format, std::nullopt}, context, selection, settings)));
    }
  }
  std::vector<std::uint64_t> ids;
  for (auto& job : jobs) {
    const auto done = job.get();
    ASSERT_TRUE(done.has_value()) << done.error();
    ids.push_back(std::stoull(done->job_id));
  }
  // Each the millisecond moved on by one where it was taken: one run of numbers from it on.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_GE(ids.front(), frozen_millisecond());
  // Forty ids with no gaps: with frozen value M they fill M..M+39, so the last minus the first
  // plus one is 40.
  EXPECT_EQ(ids.back() - ids.front() + 1, ids.size());
  EXPECT_EQ(runtime.job_files().size(), ids.size());
}

// The files that wait for their delayed removal stay within the folder's bound: past it the
// oldest printed ones go at once, and their delayed removal later finds nothing to do.
TEST_F(PrintJobTest, WaitingJobFilesStayWithinTheBound) {
  ASSERT_TRUE(selection.replace("Office").has_value());
  const std::uint64_t file_size = decode_base64(kPng)->size();
  auto context = runtime.context();
  // The bound is 2.5 files' bytes: two waiting files fit, and a third pushes the oldest out.
  context.waiting_job_files = std::make_shared<WaitingJobFiles>(file_size * 5 / 2);  // two fit
  const auto job_path = [&](const JobSuccess& job) {
    return runtime.job_dir() / ("print_" + job.job_id + ".png");
  };
  const auto print = [&] {
    auto job = runtime.run(
        process_print_request({kPng, "png", std::nullopt}, context, selection, settings));
    EXPECT_TRUE(job.has_value()) << job.error();
    return job.value_or(JobSuccess{});
  };
  std::vector<JobSuccess> printed;
  for (int i = 0; i < 4; ++i) {
    printed.push_back(print());
    std::vector<fs::path> expected;
    // The expected waiting files are the last two printed: after job 1 only it, after job 3 jobs 2
    // and 3.
    for (std::size_t j = printed.size() < 2 ? 0 : printed.size() - 2; j < printed.size(); ++j)
      expected.push_back(job_path(printed[j]));
    auto files = runtime.job_files();
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, expected) << "after job " << i + 1;
    // The tracker counts bytes, so the waiting size is the file count times the file size.
    EXPECT_EQ(context.waiting_job_files->size(), expected.size() * file_size);
  }
  EXPECT_TRUE(log.messages(kTarget).empty());

  // A removal that fails is logged as the delayed removal logs it.
  const fs::path gone = job_path(printed[2]);
  fs::remove(gone);
  print();
  EXPECT_EQ(log.messages(kTarget),
            std::vector<std::string>{"⚠ Print server: Failed to clean up temporary print file '" +
                                     gone.string() + "': No such file or directory (os error 2)"});

  // A file larger than the whole bound goes at once too: it is printed.
  auto tiny = runtime.context();
  // A bound one byte below a single file means no file ever fits, so the file goes right after
  // printing while the job still succeeds.
  tiny.waiting_job_files = std::make_shared<WaitingJobFiles>(file_size - 1);
  const auto alone =
      runtime.run(process_print_request({kPng, "png", std::nullopt}, tiny, selection, settings));
  ASSERT_TRUE(alone.has_value()) << alone.error();
  EXPECT_FALSE(fs::exists(job_path(*alone)));
  EXPECT_EQ(tiny.waiting_job_files->size(), 0u);
}

TEST(PrintJobCleanup, FilesRemovedForTheBoundAreNotRemovedAgain) {
  // 200 ms removal delay; the sleep below is twice that.
  vlm_test::ServiceRuntime runtime(std::chrono::milliseconds(200));
  install_printers({"Office"}, runtime.scratch() / "pages");
  vlm_test::LogCapture log;
  SelectedPrinterStore selection;
  PrinterSettingsStore settings;
  auto context = runtime.context();
  // A one-byte bound evicts each file as soon as its job is done.
  context.waiting_job_files = std::make_shared<WaitingJobFiles>(1);
  for (int i = 0; i < 3; ++i) {
    const auto job = runtime.run(
        process_print_request({kPng, std::nullopt, std::nullopt}, context, selection, settings));
    ASSERT_TRUE(job.has_value()) << job.error();
  }
  EXPECT_TRUE(runtime.job_files().empty());
  // If a delayed removal tried a file already removed for the bound, it would log a failure here.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past every delayed removal
  EXPECT_TRUE(log.messages(kTarget).empty());
}

// Job files that an earlier run left: the young ones go when they reach the age, and that
// removal says what it removed, as the one at the start does.
TEST(PrintJobCleanup, RemovalOfAnEarlierRunsFilesIsLogged) {
  vlm_test::ServiceRuntime runtime;
  vlm_test::LogCapture log;
  fs::create_directories(runtime.job_dir());
  const auto left = [&](const std::string& name, std::chrono::milliseconds age) {
    const fs::path path = runtime.job_dir() / name;
    std::ofstream(path) << "x";
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  };
  // One hour is far past the 300 ms age, so it goes at the start; the 100 ms and 150 ms files are
  // younger and go later together.
  left("print_1733212345678.png", std::chrono::hours(1));
  left("print_1733212345679.png", std::chrono::milliseconds(100));
  left("print_1733212345680.bmp", std::chrono::milliseconds(150));
  remove_files_of_earlier_runs(runtime.context(), std::chrono::milliseconds(300));
  EXPECT_EQ(log.messages(kTarget),
            std::vector<std::string>{"✓ Print server: Removed 1 job files left by an earlier run"});
  // The second log line is written by the later removal, so it is polled for, for up to ten
  // seconds.
  EXPECT_TRUE(runtime.wait_until_no_job_files());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log.messages(kTarget).size() < 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(
      log.messages(kTarget),
      (std::vector<std::string>{"✓ Print server: Removed 1 job files left by an earlier run",
                                "✓ Print server: Removed 2 job files left by an earlier run"}));
}

// The stored "Office" survives the poisoning, and the read logs one recovery warning.
TEST_F(PrintJobTest, PoisonedSelectionStillUsesTheStoredPrinter) {
  ASSERT_TRUE(selection.replace("Office").has_value());
  poison(selection);
  const auto job = run({kPng, std::nullopt, std::nullopt});
  ASSERT_TRUE(job.has_value()) << job.error();
  EXPECT_EQ(job->message, "Print job sent to Office with settings: None");
  EXPECT_EQ(log.messages(kTarget),
            std::vector<std::string>{"⚠ Print server: Internal state error (mutex poisoned), "
                                     "attempting recovery for printer selection"});
}

// An empty poisoned selection still falls through to the default choice.
TEST_F(PrintJobTest, PoisonedEmptySelectionChoosesWithoutTheLock) {
  poison(selection);
  const auto job = run({kPng, std::nullopt, std::nullopt});
  ASSERT_TRUE(job.has_value()) << job.error();
  EXPECT_EQ(job->message, "Print job sent to Label QL-1 with settings: None");
}

TEST_F(PrintJobTest, PoisonedSettingsPrintWithoutSettings) {
  ASSERT_TRUE(selection.replace("Office").has_value());
  // These settings never reach the job: once the lock is poisoned the job prints with none.
  ASSERT_TRUE(
      settings.replace(PrintSettings{"portrait", "low", ScaleMode::None, {}, 9}).has_value());
  poison(settings);
  const auto job = run({kPng, std::nullopt, std::nullopt});
  ASSERT_TRUE(job.has_value()) << job.error();
  EXPECT_EQ(job->message, "Print job sent to Office with settings: None");
  EXPECT_EQ(log.messages(kTarget),
            std::vector<std::string>{"⚠ Print server: Failed to retrieve printer settings from "
                                     "app state: poisoned lock: another task failed inside. Using "
                                     "default settings."});
}

// The default is the first id containing "QL" in upper case, in list order, else the first id; an
// empty list is an error.
TEST(ChooseDefaultPrinter, PrefersQlThenFirst) {
  struct Case {
    std::vector<std::string> ids;
    std::string expected;
  };
  const Case cases[] = {
      {{"Office", "Label QL-1", "Label QL-2"}, "Label QL-1"},
      {{"Office", "label-ql"}, "Office"},
      {{"Brother QL-800"}, "Brother QL-800"},
      {{"A", "B"}, "A"},
      {{"xQLx", "QL"}, "xQLx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_default_printer_from(c.ids).value(), c.expected);
  }
  EXPECT_EQ(choose_default_printer_from({}).error(), "No printers available");
}

TEST(PrintJobCleanup, RemovesTheFileAfterTheDelay) {
  // 50 ms removal delay, so the file goes soon after the job.
  vlm_test::ServiceRuntime runtime(std::chrono::milliseconds(50));
  install_printers({"Office"}, runtime.scratch() / "pages");
  SelectedPrinterStore selection;
  PrinterSettingsStore settings;
  const auto job = runtime.run(process_print_request({kPng, std::nullopt, std::nullopt},
                                                     runtime.context(), selection, settings));
  ASSERT_TRUE(job.has_value()) << job.error();
  EXPECT_TRUE(runtime.wait_until_no_job_files());
}

TEST(PrintJobCleanup, LogsAFailedRemoval) {
  // Zero delay lets the removal run at once.
  vlm_test::ServiceRuntime runtime(std::chrono::milliseconds(0));
  vlm_test::LogCapture log;
  const fs::path missing = runtime.scratch() / "print_1.png";
  // The path is registered but never created, so the removal that cleanup_temp_file starts must
  // fail.
  ASSERT_TRUE(runtime.context().waiting_job_files->add(missing, 1).empty());
  cleanup_temp_file(missing, runtime.context());
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The failure is logged by the removal running apart from this thread, so the test polls for up
  // to ten seconds.
  while (log.messages(kTarget).empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(
      log.messages(kTarget),
      std::vector<std::string>{"⚠ Print server: Failed to clean up temporary print file '" +
                               missing.string() + "': No such file or directory (os error 2)"});
}

TEST(PrintJobFolder, FolderThatCannotBeMadeFailsTheJob) {
  vlm_test::ServiceRuntime runtime;
  // A plain file named "blocker" sits where a folder is needed, so the job folder under it cannot
  // be made.
  std::ofstream(runtime.scratch() / "blocker") << "x";
  auto context = runtime.context();
  context.job_dir = runtime.scratch() / "blocker" / "jobs";
  SelectedPrinterStore selection;
  PrinterSettingsStore settings;
  const auto job = runtime.run(
      process_print_request({kPng, std::nullopt, std::nullopt}, context, selection, settings));
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error(), "Failed to create temp directory: Not a directory (os error 20)");
}

}  // namespace
