#pragma once
// The job files: where they live, how they are named and created, and how they go away.
//
// On Windows the folder is "vlm-print-server" in the user's own temporary folder. Elsewhere the
// temporary folder is shared by every user, so the folder is kept the user's own: under
// $XDG_RUNTIME_DIR when set, else "vlm-print-server-{uid}" in the temporary folder; it is made
// with mode 0700 and refused when it is a link or belongs to someone else, and job files are
// created exclusively without following links.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm_print_server::server {

inline constexpr std::string_view JOB_DIR_NAME = "vlm-print-server";

// The most that the files of printed jobs waiting for their delayed removal may take together.
inline constexpr std::uint64_t MAX_WAITING_JOB_FILES_SIZE = 512ull * 1024 * 1024;

// Milliseconds since 1970 by the system clock; 0 when the clock stands before 1970.
std::uint64_t job_timestamp_ms();

// Hands out job numbers: the millisecond a job's file is named in, moved on past the last number
// given where that was taken already, so that no two jobs share a number (and so a job id),
// whatever their extensions. A clock set back keeps counting on from the last number.
class JobNumbers {
 public:
  std::uint64_t take(std::uint64_t millisecond);

 private:
  std::atomic<std::uint64_t> next_{0};  // the smallest number not given yet
};

// The numbers of the process's jobs: one count for every service, which may share a folder.
JobNumbers& process_job_numbers();

// The folder the job files go to when the service is given none.
std::expected<std::filesystem::path, std::string> default_job_dir();

// Creates the folder (and its missing parents) and checks that it is safe to use.
// Error: "Failed to create temp directory: {}".
std::expected<void, std::string> prepare_job_dir(const std::filesystem::path& dir);

// The caller's format when it names one of png, jpg, jpeg, bmp, gif, pdf (any case), spelled as
// sent; otherwise the image's leading bytes decide: jpg, pdf, else png.
std::string choose_extension(const std::optional<std::string>& format, std::string_view image);

// "print_{number}.{extension}"
std::string job_file_name(std::uint64_t number, std::string_view extension);

struct JobFile {
  std::filesystem::path path;
  std::uint64_t number = 0;  // the job id: the number in the file's name
};

// Creates a new job file named from a number that `numbers` gives for `millisecond` (a further
// number on a clash with an existing file) and writes the bytes. A failed write removes what it
// created. Error: "Failed to save image: {}".
std::expected<JobFile, std::string> write_job_file(const std::filesystem::path& dir,
                                                   JobNumbers& numbers, std::uint64_t millisecond,
                                                   std::string_view extension,
                                                   std::string_view bytes);

// Removes one job file. Error: the system's text, "{message} (os error {code})".
std::expected<void, std::string> remove_job_file(const std::filesystem::path& path);

// The files of printed jobs that wait for their delayed removal, kept within a total size: they
// are printed already, so past the bound the oldest go at once rather than fill the folder (on
// Linux a memory-backed one). Thread-safe.
class WaitingJobFiles {
 public:
  explicit WaitingJobFiles(std::uint64_t bound = MAX_WAITING_JOB_FILES_SIZE) : bound_(bound) {}

  // Adds a printed job's file of `size` bytes; gives the files, oldest first, that are to be
  // removed now to keep within the bound (the new one too when it alone is larger). They are off
  // the list: their removal is the caller's.
  std::vector<std::filesystem::path> add(const std::filesystem::path& path, std::uint64_t size);
  // Takes a file off the list: true when it was there (its removal is the caller's now), false
  // when it had gone already.
  bool take(const std::filesystem::path& path);
  std::uint64_t size() const;

 private:
  struct Entry {
    std::filesystem::path path;
    std::uint64_t size = 0;
  };
  mutable std::mutex mutex_;
  const std::uint64_t bound_;
  std::uint64_t total_ = 0;
  std::list<Entry> oldest_first_;
  std::map<std::filesystem::path, std::list<Entry>::iterator> by_path_;
};

// A job file that an earlier run left, as it was when it was found.
struct LeftJobFile {
  std::filesystem::path path;
  std::filesystem::file_time_type written;
};

struct LeftJobFiles {
  std::size_t removed = 0;           // older than the age: removed
  std::vector<LeftJobFile> younger;  // not yet that old: left for later, oldest first
};

// Looks at the job files ("print_{number}.{extension}", regular files only) in `dir`, which a
// service left behind when it ended before their delayed removal: removes those last written more
// than `age` ago and gives the others. A missing folder has none, and so has one that is not the
// user's own folder (a link planted at its name, on Windows a reparse point, or someone else's):
// what such a name leads to is never emptied.
LeftJobFiles remove_stale_job_files(const std::filesystem::path& dir,
                                    std::filesystem::file_time_type::duration age);

// Removes a left job file, unless it has been written since it was found (a new job's file of
// the same name) or its folder is no longer the user's own. True when it was removed.
bool remove_left_job_file(const LeftJobFile& file);

// The path as UTF-8 text, or nothing when it is not valid Unicode.
std::optional<std::string> path_text(const std::filesystem::path& path);

}  // namespace vlm_print_server::server
