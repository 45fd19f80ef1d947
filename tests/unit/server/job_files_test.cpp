/*
 * Tests the job-file helpers that store each decoded print image as its own file. choose_extension
 * picks the extension, JobNumbers hands out increasing numbers that write_job_file puts into
 * print_<number>.<extension> names, WaitingJobFiles bounds the bytes of files kept waiting, and
 * remove_stale_job_files clears old files left by earlier runs. prepare_job_dir is called before
 * writing, since write_job_file fails on a missing folder. On POSIX systems the tests also check
 * that the folder is private to the user, that links and folders owned by others are refused, and
 * that system errors carry the OS text and number.
 */
#include "server/job_files.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/os_error.h"
#include "support/scratch_folder.h"

#ifndef _WIN32
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using vlm_test::ScratchFolder;
using namespace vlm_print_server::server;

// Reads the whole file as bytes, so an empty file reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ChooseExtension, CallerFormatThenLeadingBytes) {
  const std::string png = "\x89PNG\r\n\x1a\n";
  const std::string jpeg = "\xFF\xD8\xFF\xE0";
  const std::string pdf = "%PDF-1.7";
  struct Case {
    std::optional<std::string> format;
    std::string image;
    std::string expected;
  };
  // A recognised caller format wins in any letter case and is kept as spelled. An unrecognised one
  // ("tiff", "webp", " png", "") falls back to the leading bytes, which are checked for JPEG and
  // PDF only and otherwise give png, so GIF and BMP headers still yield png.
  const Case cases[] = {
      {"png", jpeg, "png"},
      {"PNG", png, "PNG"},  // spelled as sent
      {"Jpeg", png, "Jpeg"},
      {"jpg", "", "jpg"},
      {"bmp", "", "bmp"},
      {"gif", "", "gif"},
      {"pdf", png, "pdf"},
      {"tiff", jpeg, "jpg"},
      {"webp", png, "png"},
      {" png", pdf, "pdf"},
      {"", pdf, "pdf"},
      {std::nullopt, jpeg, "jpg"},
      {std::nullopt, "\xFF\xD8", "png"},  // too short for the JPEG mark
      {std::nullopt, png, "png"},
      {std::nullopt, pdf, "pdf"},
      {std::nullopt, "GIF89a", "png"},
      {std::nullopt, "BM", "png"},
      {std::nullopt, "", "png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format.value_or("(none)") + " / " + c.image);
    EXPECT_EQ(choose_extension(c.format, c.image), c.expected);
  }
}

TEST(JobFiles, EachJobGetsItsOwnFileAndNumber) {
  ScratchFolder scratch;
  const fs::path dir = scratch.path() / "jobs";
  ASSERT_TRUE(prepare_job_dir(dir).has_value());
  ASSERT_TRUE(prepare_job_dir(dir).has_value());  // an existing folder is fine

  JobNumbers numbers;
  // All three jobs share one millisecond, so the numbers count on from it: 1733212345678, then
  // 1733212345679, then 1733212345680.
  const auto first = write_job_file(dir, numbers, 1733212345678, "png", "one");
  const auto second = write_job_file(dir, numbers, 1733212345678, "png", "two");
  const auto third = write_job_file(dir, numbers, 1733212345678, "png", "three");
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->path, dir / "print_1733212345678.png");
  EXPECT_EQ(first->number, 1733212345678u);
  EXPECT_EQ(second->path, dir / "print_1733212345679.png");
  EXPECT_EQ(second->number, 1733212345679u);
  EXPECT_EQ(third->number, 1733212345680u);
  EXPECT_EQ(read_file(first->path), "one");
  EXPECT_EQ(read_file(second->path), "two");

  // Another extension is still another number; an empty image is an empty file.
  const auto other = write_job_file(dir, numbers, 1733212345678, "jpg", "");
  ASSERT_TRUE(other.has_value());
  // The counter is shared across extensions, so the jpg job gets 1733212345681 rather than reusing
  // 1733212345678.
  EXPECT_EQ(other->path, dir / "print_1733212345681.jpg");
  EXPECT_EQ(fs::file_size(other->path), 0u);
  // job_file_name keeps the extension's case as given.
  EXPECT_EQ(job_file_name(0, "PNG"), "print_0.PNG");

  ASSERT_TRUE(remove_job_file(first->path).has_value());
  EXPECT_FALSE(fs::exists(first->path));
  // A second removal fails with the OS text for the missing file instead of succeeding silently.
  const auto again = remove_job_file(first->path);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), vlm_print_server::platform::os_error_text(2));  // no such file
}

// A number is given once, whatever the extension; a file found in its way (another process's)
// moves the count on too, so no later job is given that number either.
TEST(JobFiles, NumbersAreNeverGivenTwice) {
  ScratchFolder scratch;
  const fs::path dir = scratch.path() / "jobs";
  ASSERT_TRUE(prepare_job_dir(dir).has_value());
  std::ofstream(dir / "print_10.png") << "someone else's";
  JobNumbers numbers;
  // print_10.png already exists, so the png job skips 10 and takes 11; the bmp and PNG jobs then
  // take 12 and 13 from the counter, even though print_10.bmp was free.
  const auto png = write_job_file(dir, numbers, 10, "png", "a");
  const auto bmp = write_job_file(dir, numbers, 10, "bmp", "b");
  const auto upper = write_job_file(dir, numbers, 10, "PNG", "c");
  ASSERT_TRUE(png && bmp && upper);
  EXPECT_EQ(png->number, 11u);
  EXPECT_EQ(bmp->number, 12u);
  EXPECT_EQ(upper->number, 13u);
  // A later millisecond is taken as it is; a clock set back counts on from the last number.
  EXPECT_EQ(numbers.take(100), 100u);
  // take returns the larger of the given millisecond and the last number plus one, so after 100,
  // take(50) gives 101.
  EXPECT_EQ(numbers.take(50), 101u);
  JobNumbers fresh;
  EXPECT_EQ(fresh.take(0), 0u);  // a clock before 1970
  EXPECT_EQ(fresh.take(0), 1u);
}

TEST(WaitingJobFiles, KeepsTheNewestWithinTheBound) {
  // The bound is 100 bytes in total. Adding c (50) to a (40) and b (60) makes 150, so the oldest
  // entries are dropped, a and then b, until 50 remains, and the dropped paths are returned for
  // the caller to delete.
  WaitingJobFiles waiting(100);
  EXPECT_TRUE(waiting.add("a", 40).empty());
  EXPECT_TRUE(waiting.add("b", 60).empty());  // exactly the bound
  EXPECT_EQ(waiting.add("c", 50), (std::vector<fs::path>{"a", "b"}));
  EXPECT_EQ(waiting.size(), 50u);
  EXPECT_FALSE(waiting.take("a"));  // gone already: not the caller's to remove
  EXPECT_TRUE(waiting.take("c"));
  EXPECT_FALSE(waiting.take("c"));
  EXPECT_EQ(waiting.size(), 0u);
  // A file larger than the whole bound is never kept: it comes straight back, and the size stays
  // zero.
  EXPECT_EQ(waiting.add("huge", 101), std::vector<fs::path>{"huge"});
  EXPECT_EQ(waiting.size(), 0u);
}

TEST(JobFiles, TimestampIsMillisecondsSince1970) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // The timestamp must fall between the clock reading taken just before and one minute after it.
  const auto stamp = job_timestamp_ms();
  EXPECT_GE(stamp, static_cast<std::uint64_t>(before));
  EXPECT_LT(stamp, static_cast<std::uint64_t>(before) + 60'000);
}

#ifndef _WIN32
TEST(JobFolder, IsTheUsersOwn) {
  ScratchFolder scratch;
  // The variable is saved and restored because default_job_dir reads it from the process
  // environment, which later tests share.
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

  ::setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
  // An absolute XDG_RUNTIME_DIR holds the folder directly. A relative one is ignored just like an
  // unset one, and the temporary folder is used instead, with the effective user id in the folder
  // name.
  EXPECT_EQ(default_job_dir().value(), scratch.path() / "vlm-print-server");
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_EQ(default_job_dir().value(),
            fs::temp_directory_path() / ("vlm-print-server-" + std::to_string(::geteuid())));
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(default_job_dir().value(),
            fs::temp_directory_path() / ("vlm-print-server-" + std::to_string(::geteuid())));
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);

  // Made with mode 0700, parents included; a folder of ours that others could enter is closed.
  const fs::path dir = scratch.path() / "a" / "b";
  ASSERT_TRUE(prepare_job_dir(dir).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the permission bits are compared, because st_mode also carries the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0777);
  // Calling again on the loosened folder must restore 0700 rather than accept the folder because
  // it already exists.
  ASSERT_TRUE(prepare_job_dir(dir).has_value());
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  JobNumbers numbers;
  const auto job = write_job_file(dir, numbers, 5, "png", "x");
  ASSERT_TRUE(job.has_value());
  ASSERT_EQ(::stat(job->path.c_str(), &st), 0);
  // Job files are created readable and writable by their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(JobFolder, RefusesLinksAndForeignFolders) {
  ScratchFolder scratch;
  const fs::path real = scratch.path() / "real";
  fs::create_directory(real);
  const fs::path link = scratch.path() / "link";
  fs::create_directory_symlink(real, link);

  // A symlink to a real folder is refused with the same prefix as a creation failure, and
  // write_job_file refuses it as well.
  const auto refused = prepare_job_dir(link);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Failed to create temp directory: ")) << refused.error();
  JobNumbers numbers;
  EXPECT_FALSE(write_job_file(link, numbers, 1, "png", "x").has_value());

  const fs::path file = scratch.path() / "file";
  std::ofstream(file) << "x";
  // A regular file at the folder's path is refused too.
  EXPECT_FALSE(prepare_job_dir(file).has_value());

  // A job file name already taken by a link is skipped, never written through.
  const fs::path dir = scratch.path() / "jobs";
  ASSERT_TRUE(prepare_job_dir(dir).has_value());
  const fs::path target = scratch.path() / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir / "print_7.png");
  const auto job = write_job_file(dir, numbers, 7, "png", "badge");
  ASSERT_TRUE(job.has_value());
  // The link at print_7.png is skipped like any taken name, so the job gets 8 and the link's
  // target keeps its contents.
  EXPECT_EQ(job->number, 8u);
  EXPECT_EQ(read_file(target), "keep");

  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  const fs::path foreign = scratch.path() / "foreign";
  fs::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  // A folder owned by another user is refused, and nothing is written into it.
  const auto not_ours = prepare_job_dir(foreign);
  ASSERT_FALSE(not_ours.has_value());
  EXPECT_TRUE(not_ours.error().starts_with("Failed to create temp directory: "));
  EXPECT_FALSE(write_job_file(foreign, numbers, 1, "png", "x").has_value());
  EXPECT_TRUE(fs::is_empty(foreign));
}

TEST(JobFolder, ReportsSystemErrors) {
  ScratchFolder scratch;
  const fs::path blocker = scratch.path() / "blocker";
  std::ofstream(blocker) << "x";
  const auto failed = prepare_job_dir(blocker / "jobs");
  ASSERT_FALSE(failed.has_value());
  // Errors read as the context, then the OS text with the error number in parentheses.
  EXPECT_EQ(failed.error(), "Failed to create temp directory: Not a directory (os error 20)");
  JobNumbers numbers;
  const auto missing = write_job_file(scratch.path() / "absent", numbers, 1, "png", "x");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Failed to save image: No such file or directory (os error 2)");
}
#endif

// A link planted at the job folder's name (by another user of a shared temporary folder) leads
// the clean-up of an earlier run's files nowhere: what it points at keeps its files. On Windows
// the link is a reparse point, which the clean-up does not follow either.
TEST(JobFolder, CleanUpOfEarlierRunsFollowsNoLink) {
  ScratchFolder scratch;
  const fs::path victim = scratch.path() / "photos";
  fs::create_directory(victim);
  // Creates a job-named file with its modification time set an hour back, well past the 30-second
  // age used below, so only the link can keep it from being removed.
  const auto old_file = [&](const fs::path& dir, const std::string& name) {
    const fs::path path = dir / name;
    std::ofstream(path) << "x";
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
    return path;
  };
  const std::vector<fs::path> kept = {old_file(victim, "print_1.png"),
                                      old_file(victim, "print_1733212345678.jpg"),
                                      old_file(victim, "print_42.BMP")};
  const fs::path link = scratch.path() / "jobs";
  std::error_code link_ec;
  fs::create_directory_symlink(victim, link, link_ec);
  // Skips where the system refuses to create the link.
  if (link_ec) GTEST_SKIP() << "no link here: " << link_ec.message();

  // Through the link nothing is removed and nothing is reported as younger, so the files are not
  // merely deferred to a later clean-up.
  const LeftJobFiles left = remove_stale_job_files(link, std::chrono::seconds(30));
  EXPECT_EQ(left.removed, 0u);
  EXPECT_TRUE(left.younger.empty());
  const LeftJobFile young{link / "print_1.png", fs::last_write_time(kept[0])};
  // Removing a single file by a path through the link fails too.
  EXPECT_FALSE(remove_left_job_file(young));
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;

  // The same files in the folder itself are removed.
  EXPECT_EQ(remove_stale_job_files(victim, std::chrono::seconds(30)).removed, kept.size());
  // Every kept file is gone, so the upper-case "BMP" extension and the long number also matched
  // the job-file names.
  for (const auto& path : kept) EXPECT_FALSE(fs::exists(path)) << path;

#ifndef _WIN32
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  const fs::path foreign = scratch.path() / "foreign";
  fs::create_directory(foreign);
  const fs::path theirs = old_file(foreign, "print_7.png");
  ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
  // A folder owned by someone else is left alone, even though its file is old enough to be
  // removed.
  EXPECT_EQ(remove_stale_job_files(foreign, std::chrono::seconds(30)).removed, 0u);
  EXPECT_TRUE(fs::exists(theirs));
#endif
}

}  // namespace
