#include "log/log_file.h"

#include <fmt/format.h>

#include <mutex>
#include <string_view>

#include "platform/os_error.h"
#include "platform/path_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vlm_print_server::logging {
namespace {

#ifdef _WIN32

using FileHandle = HANDLE;

int last_error() { return static_cast<int>(GetLastError()); }

// The C runtime's shared open lets others read and write the file but not delete it; this handle
// shares all three, so the log viewer, the user or a later start-up may read, write or delete the
// file while it is open. Without FILE_WRITE_DATA every write goes to the end of the file; read
// access is there for the lock and the size. Handles are not inherited by the processes the
// program starts.
std::expected<FileHandle, int> open_for_appending(const std::filesystem::path& file) {
  const HANDLE handle =
      CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  return handle;
}

void close_file(FileHandle file) { CloseHandle(file); }

// Windows locks are mandatory for the bytes they cover: one byte at 2^62, where no log file
// reaches, keeps the lock out of every reader's and appender's way.
OVERLAPPED lock_place() {
  OVERLAPPED place{};
  place.Offset = 0;
  place.OffsetHigh = 0x40000000;
  return place;
}

enum class Lock { Taken, Busy, Failed };

Lock lock(FileHandle file, bool exclusive) {
  OVERLAPPED place = lock_place();
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(file, flags, 0, 1, 0, &place)) return Lock::Taken;
  return GetLastError() == ERROR_LOCK_VIOLATION ? Lock::Busy : Lock::Failed;
}

// From the lock alone to one shared with the other writers. Windows has no change in place: a
// start that comes in between finds the file as small as this one left it.
void share_lock(FileHandle file) {
  OVERLAPPED place = lock_place();
  UnlockFileEx(file, 0, 1, 0, &place);
  lock(file, false);
}

std::expected<std::uintmax_t, int> file_size(FileHandle file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return std::unexpected(last_error());
  return static_cast<std::uintmax_t>(size.QuadPart);
}

// The appending handle cannot set the end of the file: a handle of its own for that.
std::expected<void, int> empty_file(FileHandle, const std::filesystem::path& file) {
  const HANDLE writer = CreateFileW(file.c_str(), FILE_WRITE_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (writer == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  FILE_END_OF_FILE_INFO end{};
  const bool done = SetFileInformationByHandle(writer, FileEndOfFileInfo, &end, sizeof end);
  const int error = last_error();
  CloseHandle(writer);
  if (!done) return std::unexpected(error);
  return {};
}

// How many bytes went out; 0 when the write failed.
std::size_t write_some(FileHandle file, std::string_view bytes) {
  const DWORD want =
      bytes.size() > (DWORD{1} << 30) ? (DWORD{1} << 30) : static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  if (!WriteFile(file, bytes.data(), want, &written, nullptr)) return 0;
  return written;
}

#else

using FileHandle = int;

// Close-on-exec, so that a program the application starts (the file manager) does not hold the
// log open, nor its lock.
std::expected<FileHandle, int> open_for_appending(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

void close_file(FileHandle file) { ::close(file); }

enum class Lock { Taken, Busy, Failed };

// flock belongs to the open file, not the process: a second open in the same process competes
// like another program, and a started program does not inherit it (close-on-exec).
Lock lock(FileHandle file, bool exclusive) {
  if (::flock(file, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return Lock::Taken;
  return errno == EWOULDBLOCK ? Lock::Busy : Lock::Failed;
}

// Linux changes an exclusive flock to a shared one without letting go of it.
void share_lock(FileHandle file) { lock(file, false); }

std::expected<std::uintmax_t, int> file_size(FileHandle file) {
  struct stat info {};
  if (::fstat(file, &info) != 0) return std::unexpected(errno);
  return static_cast<std::uintmax_t>(info.st_size);
}

std::expected<void, int> empty_file(FileHandle file, const std::filesystem::path&) {
  if (::ftruncate(file, 0) != 0) return std::unexpected(errno);
  return {};
}

std::size_t write_some(FileHandle file, std::string_view bytes) {
  for (;;) {
    const ssize_t n = ::write(file, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

#endif

// The log file: each line is appended whole under the lock, with no buffer of our own, so it is
// as flushed as the system makes it. A failed write loses that line only.
class FileOutput : public Sink {
 public:
  explicit FileOutput(FileHandle file) : file_(file) {}
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;
  ~FileOutput() override { close_file(file_); }

  void write_record(const Record& record) override {
    std::string text;
    text.reserve(record.line.size() + 1);
    text.append(record.line);
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t written = write_some(file_, rest);
      if (written == 0) return;
      rest.remove_prefix(written);
    }
  }

 private:
  std::mutex mutex_;
  FileHandle file_;
};

}  // namespace

std::expected<std::shared_ptr<Sink>, std::string> open_log_file(const std::filesystem::path& file,
                                                                std::uintmax_t size_limit) {
  const auto failed = [&file](std::string_view what, int code) {
    return std::unexpected(fmt::format("Failed to {} log file {}: {}", what,
                                       platform::path_to_text(file),
                                       platform::os_error_text(code)));
  };
  const auto handle = open_for_appending(file);
  if (!handle) return failed("open", handle.error());
  auto output = std::make_shared<FileOutput>(*handle);  // closes the file on every path

  // Another program holding the lock still writes the file: its lines must stay, and so must the
  // file. A lock that cannot be had for another reason tells nothing: the size rule applies.
  const Lock alone = lock(*handle, true);
  if (alone == Lock::Busy) {
    lock(*handle, false);
    return output;
  }
  // The size rule is applied here only; while the program runs the file just grows. The file is
  // emptied in place: no other start can append to a file that is about to go.
  const auto size = file_size(*handle);
  if (!size) return failed("inspect", size.error());
  if (*size > size_limit) {
    if (const auto emptied = empty_file(*handle, file); !emptied)
      return failed("empty", emptied.error());
  }
  if (alone == Lock::Taken) share_lock(*handle);
  return output;
}

}  // namespace vlm_print_server::logging
