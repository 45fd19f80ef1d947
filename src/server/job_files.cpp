/*
 * Keeps the files that print jobs are written to: default_job_dir picks the folder,
 * prepare_job_dir creates and checks it, and write_job_file takes a number from a JobNumbers
 * counter and creates the file exclusively, moving on to later numbers while names clash.
 * remove_stale_job_files sweeps the files an earlier run left, and remove_left_job_file later
 * removes each kept one only if it is unchanged since the sweep. WaitingJobFiles keeps the printed
 * files that wait for removal under a total size, handing back the oldest for the caller to
 * remove. Outside Windows every file is reached through a descriptor of the folder opened without
 * following links; on Windows the folder is held open instead while it is used.
 */
#include "server/job_files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "platform/os_error.h"
#include "platform/utf8.h"
#include "util/unique_fd.h"

#ifdef _WIN32
#include "platform/wide_text.h"
#include "platform/win32.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#endif

namespace vlm_print_server::server {
namespace {

using platform::os_error_text;

// How many numbers after the job's own a clash may move it on before giving up.
constexpr std::uint64_t kMaxClashes = 1000;

// Prefixes the two error texts that the header promises for folder and save failures.
std::string dir_error(std::string_view why) {
  return fmt::format("Failed to create temp directory: {}", why);
}
std::string save_error(std::string_view why) {
  return fmt::format("Failed to save image: {}", why);
}

// Folds only ASCII letters, so other bytes must match exactly; "PNG" equals "png", while strings
// of different lengths are unequal at once.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
           };
           return lower(x) == lower(y);
         });
}

#ifndef _WIN32
using Fd = util::UniqueFd;

// Ownership is judged by the effective user id, the same id that default_job_dir puts in the
// folder's name.
bool is_ours(const struct stat& st) { return st.st_uid == ::geteuid(); }

// Opens the job folder itself, never what a link planted at its name leads to, and checks that it
// is the user's own: its descriptor, or -1 with errno set. The files are then reached through it.
int open_job_dir(const std::filesystem::path& dir) {
  // O_NOFOLLOW makes the open fail when the last component is a link, and O_DIRECTORY makes it
  // fail when the name is not a folder.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // The error is saved before close, which may change errno, and restored after it, so the caller
  // reads the fstat error or EACCES.
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!is_ours(st)) {
    error = EACCES;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::filesystem::file_time_type written_time(const struct stat& st) {
  using namespace std::chrono;
  // Builds a system-clock time from seconds plus nanoseconds and converts it to file_clock, so it
  // compares with LeftJobFile::written and with the cutoff built from file_clock.
  const sys_time<nanoseconds> written{seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)};
  return time_point_cast<std::filesystem::file_time_type::duration>(file_clock::from_sys(written));
}

// A regular file in the folder, not a link: its last write, or nothing.
std::optional<std::filesystem::file_time_type> regular_file_written(int dir_fd, const char* name) {
  struct stat st {};
  // With AT_SYMLINK_NOFOLLOW a link named like a job file is examined itself, fails S_ISREG and is
  // skipped rather than followed.
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return written_time(st);
}
#else
// Holds the job folder itself open, unless its name is a reparse point (a link or a junction
// that would lead elsewhere); without delete sharing, so that it cannot be renamed or replaced
// while it is held.
class HeldJobDir {
 public:
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a folder at all, and FILE_FLAG_OPEN_REPARSE_POINT
  // opens a link or junction itself so that its attribute can be seen below.
  explicit HeldJobDir(const std::filesystem::path& dir)
      : handle_(CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)) {
    BY_HANDLE_FILE_INFORMATION info{};
    // ours_ is set only when the open succeeded, the information was read, and the handle is a
    // folder that is not a reparse point; a failed open leaves the handle invalid, and the
    // destructor skips it.
    if (handle_ != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle_, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      ours_ = true;
    }
  }
  ~HeldJobDir() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  HeldJobDir(const HeldJobDir&) = delete;
  HeldJobDir& operator=(const HeldJobDir&) = delete;
  bool ours() const { return ours_; }

 private:
  HANDLE handle_;
  bool ours_ = false;
};
#endif

}  // namespace

std::optional<std::string> path_text(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::wstring& native = path.native();
  for (std::size_t i = 0; i < native.size(); ++i) {
    const wchar_t c = native[i];
    // A high surrogate must be followed by a low one, and the pair is stepped over together:
    // 0xD83D then 0xDE00 passes, while a lone 0xDC00 or a trailing 0xD83D gives nothing.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= native.size() || native[i + 1] < 0xDC00 || native[i + 1] > 0xDFFF) {
        return std::nullopt;
      }
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return platform::from_wide(platform::WideStringView(native.data(), native.size()));
#else
  // Native paths here are bytes, so valid UTF-8 is returned unchanged.
  if (!platform::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
#endif
}

std::uint64_t job_timestamp_ms() {
#ifdef _WIN32
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  // The two halves make one count of 100 ns ticks since 1601; ticks equal to kUnixEpoch plus 25000
  // give 25000 / 10000 = 2 ms, the remainder being dropped.
  const std::uint64_t ticks = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;  // 1970 in 100 ns since 1601
  return ticks < kUnixEpoch ? 0 : (ticks - kUnixEpoch) / 10000;
#else
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock before 1970 gives a negative count, which becomes 0 as the header states.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
#endif
}

std::expected<std::filesystem::path, std::string> default_job_dir() {
#ifdef _WIN32
  // GetTempPath2W (the per-user folder, also for SYSTEM) exists only on newer systems and in
  // neither the mingw headers nor Wine: look it up, else take GetTempPathW.
  using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  TempPathFn get_temp_path = nullptr;
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    get_temp_path = reinterpret_cast<TempPathFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetTempPath2W")));
  }
  if (get_temp_path == nullptr) get_temp_path = &GetTempPathW;
  wchar_t buffer[MAX_PATH + 1];
  // On success n is the length without the terminator; a larger value is the size needed, so
  // anything above MAX_PATH is refused.
  const DWORD n = get_temp_path(MAX_PATH + 1, buffer);
  if (n == 0 || n > MAX_PATH) {
    return std::unexpected(dir_error(os_error_text(static_cast<int>(GetLastError()))));
  }
  return std::filesystem::path(std::wstring(buffer, n)) / JOB_DIR_NAME;
#else
  // Only an absolute XDG_RUNTIME_DIR is used; an unset or relative one falls back to the shared
  // temporary folder with the user id appended, e.g. "vlm-print-server-1000" for uid 1000.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && runtime[0] == '/') {
    return std::filesystem::path(runtime) / JOB_DIR_NAME;
  }
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(dir_error(os_error_text(ec)));
  return temp / fmt::format("{}-{}", JOB_DIR_NAME, ::geteuid());
#endif
}

std::expected<void, std::string> prepare_job_dir(const std::filesystem::path& dir) {
  std::error_code ec;
#ifdef _WIN32
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(dir_error(os_error_text(ec)));
  return {};
#else
  // Parents get the default mode; the job folder itself is made by mkdir with 0700, so it is never
  // open to others. An existing folder (EEXIST) is accepted and then checked below.
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(dir_error(os_error_text(ec)));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(dir_error(os_error_text(errno)));
  }
  struct stat st {};
  // lstat rather than stat, so a link at the name is seen as a link and refused instead of being
  // followed to its target.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(dir_error(os_error_text(errno)));
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || !is_ours(st)) {
    return std::unexpected(dir_error(
        fmt::format("'{}' is not a folder of this user (a link, another file or another user's)",
                    dir.native())));
  }
  // Ours but open to others (made by an older version, or by hand): close it.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(dir_error(os_error_text(errno)));
  }
  return {};
#endif
}

std::string choose_extension(const std::optional<std::string>& format, std::string_view image) {
  // A listed format comes back as the caller spelled it, so "JPEG" stays "JPEG"; an unlisted one
  // such as "tiff" falls through to the byte checks.
  if (format) {
    constexpr std::string_view kAllowed[] = {"png", "jpg", "jpeg", "bmp", "gif", "pdf"};
    for (const auto allowed : kAllowed) {
      if (equals_ignoring_ascii_case(*format, allowed)) return *format;
    }
  }
  // The leading bytes are tried in turn for jpg, png and pdf; anything else, an empty image
  // included, gets png.
  if (image.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (image.starts_with("\x89PNG")) return "png";
  if (image.starts_with("%PDF")) return "pdf";
  return "png";
}

std::string job_file_name(std::uint64_t number, std::string_view extension) {
  // Number 1700 with "pdf" gives "print_1700.pdf", a name that is_job_file_name accepts.
  return fmt::format("print_{}.{}", number, extension);
}

std::uint64_t JobNumbers::take(std::uint64_t millisecond) {
  std::uint64_t next = next_.load(std::memory_order_relaxed);
  std::uint64_t number = 0;
  // The number is the larger of the millisecond and next_, and next_ becomes number + 1: with
  // next_ at 0, take(500) gives 500, a second take(500) gives 501, and take(400) after that gives
  // 502. A failed exchange reloads `next` and retries; relaxed order is used because nothing else
  // is published through the counter.
  do {
    number = std::max(millisecond, next);
  } while (!next_.compare_exchange_weak(next, number + 1, std::memory_order_relaxed));
  return number;
}

JobNumbers& process_job_numbers() {
  // A function-local static is initialised once, even when threads call this together.
  static JobNumbers numbers;
  return numbers;
}

std::expected<JobFile, std::string> write_job_file(const std::filesystem::path& dir,
                                                   JobNumbers& numbers, std::uint64_t millisecond,
                                                   std::string_view extension,
                                                   std::string_view bytes) {
  // A clash is a file that another process (or an earlier run) made: the number moves on through
  // `numbers` too, so that no later job of this process is given it.
  std::uint64_t n = numbers.take(millisecond);
#ifdef _WIN32
  // Each clash takes the next number after n from the shared counter; kMaxClashes + 1 attempts in
  // all are made before the save fails with "file exists".
  for (std::uint64_t clashes = 0; clashes <= kMaxClashes; ++clashes, n = numbers.take(n + 1)) {
    const std::filesystem::path path = dir / job_file_name(n, extension);
    // CREATE_NEW fails when the name exists, so an earlier file is never overwritten; share mode 0
    // keeps others out while it is written.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return std::unexpected(save_error(os_error_text(static_cast<int>(error))));
    }
    DWORD failure = 0;
    std::size_t done = 0;
    while (done < bytes.size() && failure == 0) {
      // Each write is bounded at 1 GiB because WriteFile takes a DWORD count; the loop goes on
      // from `done` after short writes.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
      DWORD written = 0;
      if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) {
        failure = GetLastError();
      }
      done += written;
    }
    // A failing close counts only when no write failed first, so the first error is the one
    // reported.
    if (!CloseHandle(file) && failure == 0) failure = GetLastError();
    if (failure != 0) {
      // The partly written file is deleted so that a failed save leaves nothing behind.
      DeleteFileW(path.c_str());
      return std::unexpected(save_error(os_error_text(static_cast<int>(failure))));
    }
    return JobFile{path, n};
  }
  return std::unexpected(save_error(os_error_text(ERROR_FILE_EXISTS)));
#else
  // The folder is opened and checked once, and every attempt then names its file relative to this
  // descriptor, so a folder swapped for a link afterwards is not followed.
  Fd dir_fd(open_job_dir(dir));
  if (!dir_fd.valid()) return std::unexpected(save_error(os_error_text(errno)));

  for (std::uint64_t clashes = 0; clashes <= kMaxClashes; ++clashes, n = numbers.take(n + 1)) {
    const std::string name = job_file_name(n, extension);
    // O_CREAT with O_EXCL fails with EEXIST on any existing name, a link included, which the loop
    // treats as a clash; the file is made readable by its owner only.
    Fd file(::openat(dir_fd.get(), name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(save_error(os_error_text(errno)));
    }
    int failure = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(file.get(), bytes.data() + done, bytes.size() - done);
      if (w < 0) {
        // An interrupted write is retried; a short write continues from `done`.
        if (errno == EINTR) continue;
        failure = errno;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (file.close() != 0 && failure == 0) failure = errno;
    if (failure != 0) {
      ::unlinkat(dir_fd.get(), name.c_str(), 0);
      return std::unexpected(save_error(os_error_text(failure)));
    }
    // The path handed back is built from the folder's name, while the file itself was created
    // through the descriptor.
    return JobFile{dir / name, n};
  }
  return std::unexpected(save_error(os_error_text(EEXIST)));
#endif
}

std::expected<void, std::string> remove_job_file(const std::filesystem::path& path) {
  std::error_code ec;
  // remove() returns false with no error for a missing file, which is reported as ENOENT.
  if (std::filesystem::remove(path, ec)) return {};
  // remove() reports a missing file as "nothing removed"; the file should have been there.
  return std::unexpected(ec ? os_error_text(ec) : os_error_text(ENOENT));
}

namespace {

bool is_job_file_name(std::string_view name) {
  constexpr std::string_view kPrefix = "print_";
  if (!name.starts_with(kPrefix)) return false;
  name.remove_prefix(kPrefix.size());
  const std::size_t dot = name.find('.');
  // After "print_" there must be at least one character before the dot and at least one after it,
  // and the part before must be digits only: "print_12.png" passes, while "print_.png",
  // "print_12." and "print_1a.png" do not.
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == name.size()) return false;
  return std::all_of(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

LeftJobFiles remove_stale_job_files(const std::filesystem::path& dir,
                                    std::filesystem::file_time_type::duration age) {
  namespace fs = std::filesystem;
  LeftJobFiles left;
  // Files written at or after now minus `age` are kept, older ones removed.
  const auto cutoff = fs::file_time_type::clock::now() - age;
#ifdef _WIN32
  // The folder stays held through the whole sweep, so it cannot be renamed or replaced between the
  // check and the removals.
  const HeldJobDir held(dir);
  if (!held.ours()) return left;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return left;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error while listing ends the sweep; what was gathered so far is still returned.
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_job_file_name(path.filename().string())) continue;
    std::error_code entry_ec;
    if (!fs::is_regular_file(fs::symlink_status(path, entry_ec))) continue;
    const auto written = fs::last_write_time(path, entry_ec);
    if (entry_ec) continue;
    if (written >= cutoff) {
      left.younger.push_back({path, written});
    } else if (fs::remove(path, entry_ec)) {
      ++left.removed;
    }
  }
#else
  const Fd dir_fd(open_job_dir(dir));
  if (!dir_fd.valid()) return left;
  // The listing gets a descriptor of its own (closedir closes it); the folder's stays for the
  // removals. A copy that fdopendir refuses is still ours to close.
  const int listing_fd = ::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return left;
  DIR* const opened = ::fdopendir(listing_fd);
  if (!opened) {
    ::close(listing_fd);
    return left;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(opened, &::closedir);
  // readdir also returns "." and "..", which fail the name test.
  while (const dirent* entry = ::readdir(listing.get())) {
    if (!is_job_file_name(entry->d_name)) continue;
    const auto written = regular_file_written(dir_fd.get(), entry->d_name);
    if (!written) continue;
    if (*written >= cutoff) {
      left.younger.push_back({dir / entry->d_name, *written});
    } else if (::unlinkat(dir_fd.get(), entry->d_name, 0) == 0) {
      ++left.removed;
    }
  }
#endif
  // Ordering by write time gives the oldest first, as LeftJobFiles promises.
  std::sort(left.younger.begin(), left.younger.end(),
            [](const LeftJobFile& a, const LeftJobFile& b) { return a.written < b.written; });
  return left;
}

bool remove_left_job_file(const LeftJobFile& file) {
#ifdef _WIN32
  namespace fs = std::filesystem;
  const HeldJobDir held(file.path.parent_path());
  if (!held.ours()) return false;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file.path, ec))) return false;
  // A different write time means a new file of the same name was written since the sweep; it is
  // then left in place.
  if (fs::last_write_time(file.path, ec) != file.written || ec) return false;
  return fs::remove(file.path, ec);
#else
  const Fd dir_fd(open_job_dir(file.path.parent_path()));
  if (!dir_fd.valid()) return false;
  const std::string name = file.path.filename().string();
  // A missing or non-regular file gives nothing, which never equals the recorded time, so nothing
  // is removed.
  if (regular_file_written(dir_fd.get(), name.c_str()) != file.written) return false;
  return ::unlinkat(dir_fd.get(), name.c_str(), 0) == 0;
#endif
}

std::vector<std::filesystem::path> WaitingJobFiles::add(const std::filesystem::path& path,
                                                        std::uint64_t size) {
  std::lock_guard lock(mutex_);
  // A path already waiting is not added again, so its size is not counted twice; the bound is
  // still enforced below.
  if (by_path_.find(path) == by_path_.end()) {
    oldest_first_.push_back({path, size});
    // The map can hold the list iterator because list iterators stay valid while other entries are
    // added or erased.
    by_path_.emplace(path, std::prev(oldest_first_.end()));
    total_ += size;
  }
  std::vector<std::filesystem::path> now;
  // Oldest entries leave until the total fits: with bound 100, one waiting file of 60 and a new
  // one of 50 make 110, so the 60 goes; a new file of 150 on an empty list goes itself.
  while (total_ > bound_) {
    Entry& oldest = oldest_first_.front();
    total_ -= oldest.size;
    by_path_.erase(oldest.path);
    now.push_back(std::move(oldest.path));
    oldest_first_.pop_front();
  }
  return now;
}

bool WaitingJobFiles::take(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  const auto found = by_path_.find(path);
  if (found == by_path_.end()) return false;
  // The map finds the entry, and the stored iterator erases it from the list without a search.
  total_ -= found->second->size;
  oldest_first_.erase(found->second);
  by_path_.erase(found);
  return true;
}

std::uint64_t WaitingJobFiles::size() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace vlm_print_server::server
