#include "log/log_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/os_error.h"
#include "platform/path_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vlm_print_server::logging {
namespace {

namespace fs = std::filesystem;

// The two lock bytes of the log file. Every program writing the file holds a shared lock on
// `Writers`; a start that gets it alone knows nobody else writes the file. `Gate` lets starts in
// one at a time: a start holds it while it asks for `Writers` alone, applies the size rule and
// passes to its shared lock, so that no other start can take `Writers` alone in between. A
// running program that starts a new file holds it too while it asks for `Writers` alone.
enum class LockByte { Writers = 0, Gate = 1 };

enum class Lock { Taken, Busy, Failed };

#ifdef _WIN32

using FileHandle = HANDLE;

int last_error() { return static_cast<int>(GetLastError()); }

// What a lock that the system does not keep fails with.
constexpr int kNoLocks = ERROR_NOT_SUPPORTED;

// The C runtime's shared open lets others read and write the file but not delete it; this handle
// shares all three, so the log viewer, the user or a later start-up may read, write or delete the
// file while it is open, and a program starting a new file may rename it. Without FILE_WRITE_DATA
// every write goes to the end of the file; read access is there for the lock and the size.
// Handles are not inherited by the processes the program starts.
std::expected<FileHandle, int> open_for_appending(const fs::path& file) {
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
Lock lock(FileHandle file, LockByte byte, bool exclusive, bool wait, int& error) {
  OVERLAPPED place = lock_place(byte);
  const DWORD flags =
      (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY) | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(file, flags, 0, 1, 0, &place)) return Lock::Taken;
  error = last_error();
  return error == ERROR_LOCK_VIOLATION ? Lock::Busy : Lock::Failed;
}

void unlock(FileHandle file, LockByte byte) {
  OVERLAPPED place = lock_place(byte);
  UnlockFileEx(file, 0, 1, 0, &place);
}

// A lock cannot be changed in place: the shared one goes first. The caller holds the gate, so no
// start of this version comes in between.
bool shared_to_alone(FileHandle file) {
  int error = 0;
  unlock(file, LockByte::Writers);
  if (lock(file, LockByte::Writers, true, false, error) == Lock::Taken) return true;
  lock(file, LockByte::Writers, false, true, error);
  return false;
}

void alone_to_shared(FileHandle file) {
  int error = 0;
  unlock(file, LockByte::Writers);
  lock(file, LockByte::Writers, false, true, error);
}

std::expected<std::uintmax_t, int> file_size(FileHandle file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size)) return std::unexpected(last_error());
  return static_cast<std::uintmax_t>(size.QuadPart);
}

// The appending handle cannot set the end of the file: a handle of its own for that.
std::expected<void, int> empty_file(FileHandle, const fs::path& file) {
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

// Whether the file at `path` is the one `file` has open.
bool same_file(FileHandle file, const fs::path& path) {
  BY_HANDLE_FILE_INFORMATION ours{};
  if (!GetFileInformationByHandle(file, &ours)) return false;
  const HANDLE there = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (there == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION theirs{};
  const bool read = GetFileInformationByHandle(there, &theirs);
  CloseHandle(there);
  return read && ours.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
         ours.nFileIndexHigh == theirs.nFileIndexHigh && ours.nFileIndexLow == theirs.nFileIndexLow;
}

// Open files can be renamed: every handle of the log shares deletion.
std::expected<void, int> rename_file(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    return std::unexpected(last_error());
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

constexpr int kNoLocks = ENOLCK;

// Close-on-exec, so that a program the application starts (the file manager) does not hold the
// log open, nor its locks. Read access is there for the shared lock.
std::expected<FileHandle, int> open_for_appending(const fs::path& file) {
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

Lock lock(FileHandle file, LockByte byte, bool exclusive, bool wait, int& error) {
  struct flock place = lock_place(exclusive ? F_WRLCK : F_RDLCK, byte);
  for (;;) {
    if (::fcntl(file, wait ? F_OFD_SETLKW : F_OFD_SETLK, &place) == 0) return Lock::Taken;
    if (errno == EINTR) continue;
    error = errno;
    return errno == EAGAIN || errno == EACCES ? Lock::Busy : Lock::Failed;
  }
}

void unlock(FileHandle file, LockByte byte) {
  struct flock place = lock_place(F_UNLCK, byte);
  ::fcntl(file, F_OFD_SETLK, &place);
}

// A byte-range lock changes in place: one that cannot be had alone stays shared.
bool shared_to_alone(FileHandle file) {
  int error = 0;
  return lock(file, LockByte::Writers, true, false, error) == Lock::Taken;
}

void alone_to_shared(FileHandle file) {
  int error = 0;
  lock(file, LockByte::Writers, false, false, error);
}

// The previous version of the program took `flock` on the whole file, which byte-range locks
// never meet on Linux: a program of this version holds that lock too, shared, and a start counts
// as alone only where it would get it alone. Where the file system makes `flock` a byte-range
// lock on the whole file (NFS, SMB), it would meet ours, and the two versions see each other
// through the byte-range locks already: there it is left out.
bool whole_file_lock_apart(FileHandle file) {
  constexpr std::uint32_t kNfs = 0x6969, kSmb = 0x517B, kCifs = 0xFF534D42, kSmb2 = 0xFE534D42;
  struct statfs info {};
  if (::fstatfs(file, &info) != 0) return true;
  const auto type = static_cast<std::uint32_t>(info.f_type);
  return type != kNfs && type != kSmb && type != kCifs && type != kSmb2;
}

Lock whole_file_lock(FileHandle file, bool exclusive, bool wait, int& error) {
  const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  for (;;) {
    if (::flock(file, operation) == 0) return Lock::Taken;
    if (errno == EINTR) continue;
    error = errno;
    return errno == EWOULDBLOCK ? Lock::Busy : Lock::Failed;
  }
}

std::expected<std::uintmax_t, int> file_size(FileHandle file) {
  struct stat info {};
  if (::fstat(file, &info) != 0) return std::unexpected(errno);
  return static_cast<std::uintmax_t>(info.st_size);
}

std::expected<void, int> empty_file(FileHandle file, const fs::path&) {
  if (::ftruncate(file, 0) != 0) return std::unexpected(errno);
  return {};
}

bool same_file(FileHandle file, const fs::path& path) {
  struct stat ours {};
  struct stat theirs {};
  if (::fstat(file, &ours) != 0 || ::stat(path.c_str(), &theirs) != 0) return false;
  return ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

std::expected<void, int> rename_file(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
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

// An open log file, closed when it goes.
class OwnedFile {
 public:
  explicit OwnedFile(FileHandle file) : file_(file) {}
  OwnedFile(OwnedFile&& other) noexcept
      : file_(other.file_), owned_(std::exchange(other.owned_, false)) {}
  OwnedFile& operator=(OwnedFile&& other) noexcept {
    if (this != &other) {
      if (owned_) close_file(file_);
      file_ = other.file_;
      owned_ = std::exchange(other.owned_, false);
    }
    return *this;
  }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() {
    if (owned_) close_file(file_);
  }
  FileHandle get() const { return file_; }

 private:
  FileHandle file_;
  bool owned_ = true;
};

// One open of the log file, as a start leaves it.
struct OpenFile {
  OwnedFile file;
  bool locked = false;      // the system keeps locks here: it holds the shared lock
  bool whole_file = false;  // Linux: it also holds the previous version's lock, shared
  std::uintmax_t size = 0;
};

std::string failure(std::string_view what, const fs::path& file, int code) {
  return fmt::format("Failed to {} log file {}: {}", what, platform::path_to_text(file),
                     platform::os_error_text(code));
}

// The lock on `byte`; one held by another program is waited for.
Lock take(FileHandle file, LockByte byte, bool exclusive, const OpenSteps& steps, int& error) {
  if (steps.refused && steps.refused(byte == LockByte::Gate ? LockStep::Gate : LockStep::Shared)) {
    error = kNoLocks;
    return Lock::Failed;
  }
  const Lock now = lock(file, byte, exclusive, false, error);
  if (now != Lock::Busy) return now;
  if (steps.waiting) steps.waiting();
  return lock(file, byte, exclusive, true, error);
}

#ifndef _WIN32
// The previous version's lock, shared; a start of that version holds it alone for a moment.
Lock take_whole_file_shared(FileHandle file, const OpenSteps& steps, int& error) {
  const Lock now = whole_file_lock(file, false, false, error);
  if (now != Lock::Busy) return now;
  if (steps.waiting) steps.waiting();
  return whole_file_lock(file, false, true, error);
}
#endif

// Opens the file and takes its locks by the plan of a start; the size rule applies only to a start
// alone. What the caller should log goes to `warnings`.
std::expected<OpenFile, std::string> open_locked(const fs::path& path, std::uintmax_t size_limit,
                                                 const OpenSteps& steps,
                                                 std::vector<std::string>& warnings) {
  // A running program that starts a new file renames the one it leaves, maybe while this start
  // waits at that file's gate: the start then goes on with the file now at the path. New files
  // are far apart (one per full file), so a few tries always do.
  constexpr int kTries = 4;
  for (int tries = 1;; ++tries) {
    const auto opened = open_for_appending(path);
    if (!opened) return std::unexpected(failure("open", path, opened.error()));
    OwnedFile file(*opened);
    const FileHandle handle = file.get();
    const auto apply_size_rule = [&]() -> std::expected<void, std::string> {
      const auto size = file_size(handle);
      if (!size) return std::unexpected(failure("inspect", path, size.error()));
      if (*size > size_limit) {
        if (const auto emptied = empty_file(handle, path); !emptied)
          return std::unexpected(failure("empty", path, emptied.error()));
      }
      return {};
    };

    int error = 0;
    // Another start holds the gate only while it decides, a moment: it is waited for.
    if (take(handle, LockByte::Gate, true, steps, error) == Lock::Failed) {
      warnings.push_back(fmt::format(
          "⚠ Application: Log file {} keeps no locks ({}): copies of the program writing it do "
          "not see each other, and each start may empty it",
          platform::path_to_text(path), platform::os_error_text(error)));
      if (auto applied = apply_size_rule(); !applied) return std::unexpected(applied.error());
      const std::uintmax_t size = file_size(handle).value_or(0);
      return OpenFile{std::move(file), false, false, size};
    }
    if (tries < kTries && !same_file(handle, path)) {
      unlock(handle, LockByte::Gate);
      continue;
    }
    // Another program holding the shared lock still writes the file: its lines must stay, and so
    // must the file. A lock that cannot be had for another reason tells nothing: the size rule
    // applies.
    const Lock alone = lock(handle, LockByte::Writers, true, false, error);
#ifdef _WIN32
    constexpr bool whole_file = false;
    const bool in_use = alone == Lock::Busy;
#else
    const bool whole_file = whole_file_lock_apart(handle);
    Lock old_alone = Lock::Failed;
    if (whole_file && alone != Lock::Busy) old_alone = whole_file_lock(handle, true, false, error);
    const bool in_use = alone == Lock::Busy || old_alone == Lock::Busy;
#endif
    if (!in_use) {
      if (auto applied = apply_size_rule(); !applied) return std::unexpected(applied.error());
      if (steps.alone) steps.alone();
    }
    // Neither system changes a lock alone into a shared one with a promise that nobody comes in
    // between: the gate keeps the others out while this start lets go of one and takes the other.
    if (alone == Lock::Taken) {
      unlock(handle, LockByte::Writers);
      if (steps.passing) steps.passing();
    }
    // Behind the gate nobody holds the lock alone, but an earlier version of the program, which
    // knew no gate, may for its moment: waited for.
    bool shared = take(handle, LockByte::Writers, false, steps, error) == Lock::Taken;
#ifndef _WIN32
    // flock lets go of a lock alone before it takes the shared one: a start of the previous
    // version coming in then finds the file within the limit, as this start just left it, and
    // leaves it too.
    if (whole_file) shared = take_whole_file_shared(handle, steps, error) == Lock::Taken && shared;
#endif
    if (!shared) {
      warnings.push_back(fmt::format(
          "⚠ Application: Log file {} could not be locked for this run ({}): a later start may "
          "empty it while this program still writes to it",
          platform::path_to_text(path), platform::os_error_text(error)));
    }
    unlock(handle, LockByte::Gate);
    const std::uintmax_t size = file_size(handle).value_or(0);
    return OpenFile{std::move(file), true, whole_file, size};
  }
}

// The log file: each line is appended whole under the lock, with no buffer of our own, so it is
// as flushed as the system makes it. A failed write loses that line only.
class FileOutput : public Sink {
 public:
  FileOutput(fs::path path, OpenFile file, const LogFileLimits& limits, const OpenSteps& steps)
      : path_(std::move(path)), file_(std::move(file)), limits_(limits), steps_(steps) {}
  FileOutput(const FileOutput&) = delete;
  FileOutput& operator=(const FileOutput&) = delete;

  void write_record(const Record& record) override {
    std::string text;
    text.reserve(record.line.size() + 1);
    text.append(record.line);
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t written = write_some(file_.file.get(), rest);
      if (written == 0) break;
      rest.remove_prefix(written);
      file_.size += written;
    }
    if (file_.size > limits_.while_running && file_.size >= next_try_) start_new_file();
  }

 private:
  // Past the bound the lines so far become the previous file, and a new file starts at the path
  // as at start-up. Only a program alone with the file does this: another one would go on
  // appending to the file it has open, now the previous one, and the next new file would replace
  // its lines. An attempt that does not happen is made again after another eighth of the bound.
  // Nothing is logged from here: this is the log.
  void start_new_file() {
    const FileHandle handle = file_.file.get();
    // Other programs' lines count too, and the file may have been emptied meanwhile.
    if (const auto size = file_size(handle)) file_.size = *size;
    if (file_.size <= limits_.while_running) return;
    next_try_ = file_.size + std::max<std::uintmax_t>(limits_.while_running / 8, 1);
    if (file_.locked && !take_alone()) return;
    if (steps_.rolling) steps_.rolling();
    const fs::path previous = previous_log_file(path_);
    if (!rename_file(path_, previous)) {
      if (file_.locked) give_back_alone();
      return;
    }
    OpenSteps plain;
    plain.refused = steps_.refused;
    std::vector<std::string> unlogged;
    auto next = open_locked(path_, limits_.at_start, plain, unlogged);
    if (!next) {
      (void)rename_file(previous, path_);
      if (file_.locked) give_back_alone();
      return;
    }
    // A start waiting at the left file's gate gets it now, finds the new file at the path and
    // goes there.
    if (file_.locked) {
      unlock(handle, LockByte::Writers);
      unlock(handle, LockByte::Gate);
    }
    file_ = std::move(*next);
    next_try_ = 0;
  }

  // With the gate held, no start comes in while this program asks for the file alone. When it is
  // not alone, it holds its shared locks again and lets go of the gate.
  bool take_alone() {
    const FileHandle handle = file_.file.get();
    int error = 0;
    // A start is deciding: it will share the file.
    if (lock(handle, LockByte::Gate, true, false, error) != Lock::Taken) return false;
    if (!shared_to_alone(handle)) {
      unlock(handle, LockByte::Gate);
      return false;
    }
#ifndef _WIN32
    // flock lets go of the shared lock when it cannot change it: give_back_alone takes it again.
    if (file_.whole_file && whole_file_lock(handle, true, false, error) != Lock::Taken) {
      give_back_alone();
      return false;
    }
#endif
    return true;
  }

  void give_back_alone() {
    const FileHandle handle = file_.file.get();
#ifndef _WIN32
    int error = 0;
    if (file_.whole_file) take_whole_file_shared(handle, {}, error);
#endif
    alone_to_shared(handle);
    unlock(handle, LockByte::Gate);
  }

  const fs::path path_;
  std::mutex mutex_;
  OpenFile file_;
  const LogFileLimits limits_;
  const OpenSteps steps_;
  std::uintmax_t next_try_ = 0;
};

}  // namespace

fs::path previous_log_file(const fs::path& file) {
  fs::path name = file.stem();
  name += ".old";
  name += file.extension();
  return file.parent_path() / name;
}

std::expected<OpenedLogFile, std::string> open_log_file(const fs::path& file,
                                                        const LogFileLimits& limits,
                                                        const OpenSteps& steps) {
  OpenedLogFile opened;
  auto open = open_locked(file, limits.at_start, steps, opened.warnings);
  if (!open) return std::unexpected(open.error());
  opened.output = std::make_shared<FileOutput>(file, std::move(*open), limits, steps);
  return opened;
}

}  // namespace vlm_print_server::logging
