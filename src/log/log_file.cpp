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
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vlm_print_server::logging {
namespace {

// The two lock bytes of the log file. Every program writing the file holds a shared lock on
// `Writers`; a start that gets it alone knows nobody else writes the file. `Gate` lets starts in
// one at a time: a start holds it while it asks for `Writers` alone, applies the size rule and
// passes to its shared lock, so that no other start can take `Writers` alone in between.
enum class LockByte { Writers = 0, Gate = 1 };

enum class Lock { Taken, Busy, Failed };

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

// Windows locks are mandatory for the bytes they cover: bytes from 2^62 on, where no log file
// reaches, keep the locks out of every reader's and appender's way.
OVERLAPPED lock_place(LockByte byte) {
  OVERLAPPED place{};
  place.Offset = static_cast<DWORD>(byte);
  place.OffsetHigh = 0x40000000;
  return place;
}

// A synchronous handle: without LOCKFILE_FAIL_IMMEDIATELY the call returns once it has the lock.
Lock lock(FileHandle file, LockByte byte, bool exclusive, bool wait) {
  OVERLAPPED place = lock_place(byte);
  const DWORD flags =
      (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY) | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(file, flags, 0, 1, 0, &place)) return Lock::Taken;
  return GetLastError() == ERROR_LOCK_VIOLATION ? Lock::Busy : Lock::Failed;
}

void unlock(FileHandle file, LockByte byte) {
  OVERLAPPED place = lock_place(byte);
  UnlockFileEx(file, 0, 1, 0, &place);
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
// log open, nor its locks. Read access is there for the shared lock.
std::expected<FileHandle, int> open_for_appending(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

void close_file(FileHandle file) { ::close(file); }

// Byte-range locks of the open file (not of the process), as on Windows: a second open in the
// same process competes like another program, and a started program does not inherit them
// (close-on-exec). They are advisory: nobody's reads or writes wait for them.
struct flock lock_place(short type, LockByte byte) {
  struct flock place {};
  place.l_type = type;
  place.l_whence = SEEK_SET;
  place.l_start = (off_t{1} << 62) + static_cast<off_t>(byte);
  place.l_len = 1;
  return place;
}

Lock lock(FileHandle file, LockByte byte, bool exclusive, bool wait) {
  struct flock place = lock_place(exclusive ? F_WRLCK : F_RDLCK, byte);
  for (;;) {
    if (::fcntl(file, wait ? F_OFD_SETLKW : F_OFD_SETLK, &place) == 0) return Lock::Taken;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EACCES ? Lock::Busy : Lock::Failed;
  }
}

void unlock(FileHandle file, LockByte byte) {
  struct flock place = lock_place(F_UNLCK, byte);
  ::fcntl(file, F_OFD_SETLK, &place);
}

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

// The lock on `byte`; one held by another program is waited for.
Lock take(FileHandle file, LockByte byte, bool exclusive, const OpenSteps& steps) {
  const Lock now = lock(file, byte, exclusive, false);
  if (now != Lock::Busy) return now;
  if (steps.waiting) steps.waiting();
  return lock(file, byte, exclusive, true);
}

}  // namespace

std::expected<std::shared_ptr<Sink>, std::string> open_log_file(const std::filesystem::path& file,
                                                                std::uintmax_t size_limit,
                                                                const OpenSteps& steps) {
  const auto failed = [&file](std::string_view what, int code) {
    return std::unexpected(fmt::format("Failed to {} log file {}: {}", what,
                                       platform::path_to_text(file),
                                       platform::os_error_text(code)));
  };
  const auto handle = open_for_appending(file);
  if (!handle) return failed("open", handle.error());
  auto output = std::make_shared<FileOutput>(*handle);  // closes the file on every path

  // The size rule is applied here only; while the program runs the file just grows. The file is
  // emptied in place: no other start can append to a file that is about to go.
  const auto apply_size_rule = [&]() -> std::expected<void, std::string> {
    const auto size = file_size(*handle);
    if (!size) return failed("inspect", size.error());
    if (*size > size_limit) {
      if (const auto emptied = empty_file(*handle, file); !emptied)
        return failed("empty", emptied.error());
    }
    return {};
  };

  // Another start holds the gate only while it decides, a moment: it is waited for.
  if (take(*handle, LockByte::Gate, true, steps) == Lock::Failed) {
    // The file's system keeps no locks: nothing tells whether another program writes it.
    if (auto applied = apply_size_rule(); !applied) return std::unexpected(applied.error());
    return output;
  }
  // Another program holding the shared lock still writes the file: its lines must stay, and so
  // must the file. A lock that cannot be had for another reason tells nothing: the size rule
  // applies.
  const Lock alone = lock(*handle, LockByte::Writers, true, false);
  if (alone != Lock::Busy) {
    if (auto applied = apply_size_rule(); !applied) return std::unexpected(applied.error());
    if (steps.alone) steps.alone();
  }
  // Neither system changes a lock alone into a shared one with a promise that nobody comes in
  // between: the gate keeps the others out while this start lets go of one and takes the other.
  if (alone == Lock::Taken) {
    unlock(*handle, LockByte::Writers);
    if (steps.passing) steps.passing();
  }
  // Behind the gate nobody holds the lock alone, but an earlier version of the program, which
  // knew no gate, may for its moment: waited for.
  take(*handle, LockByte::Writers, false, steps);
  unlock(*handle, LockByte::Gate);
  return output;
}

}  // namespace vlm_print_server::logging
