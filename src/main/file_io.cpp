/*
 * Reads and writes whole files through the system's own calls, with one path for Windows and one
 * for POSIX. Each call first rejects a path holding a NUL, opens the file into a handle that
 * closes itself on every return, then loops over reads or writes until the data is done, turning
 * the first system error into the shared "(os error N)" text.
 */
#include "main/file_io.h"

#include "platform/os_error.h"
#include "util/unique_fd.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vlm_print_server {
namespace {

// The system takes a path up to its first NUL; a path holding one would name another file.
bool holds_nul(const std::filesystem::path& path) {
  // Searches the native form, wide on Windows, for a zero character of the native width.
  return path.native().find(std::filesystem::path::value_type{}) !=
         std::filesystem::path::string_type::npos;
}

constexpr const char* kNulInPath = "file name contained an unexpected NUL byte";

#ifdef _WIN32

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (valid()) CloseHandle(handle_);
  }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Sharing read, write and delete lets a file be read while another handle holds it open for
// writing, as the log's does.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

#else

using FileHandle = util::UniqueFd;

#endif

}  // namespace

#ifdef _WIN32

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  if (holds_nul(path)) return std::unexpected(std::string(kNulInPath));
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid())
    return std::unexpected(platform::os_error_text(static_cast<int>(GetLastError())));
  std::string bytes;
  // 64 KiB chunks are appended one by one: a 200 KiB file takes reads of 64, 64, 64 and 8 KiB,
  // then one of zero that ends the loop.
  char chunk[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), chunk, sizeof chunk, &got, nullptr))
      return std::unexpected(platform::os_error_text(static_cast<int>(GetLastError())));
    if (got == 0) break;
    bytes.append(chunk, got);
  }
  return bytes;
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::string_view bytes) {
  if (holds_nul(path)) return std::unexpected(std::string(kNulInPath));
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid())
    return std::unexpected(platform::os_error_text(static_cast<int>(GetLastError())));
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so at most 1 GiB (1 << 30 bytes) is asked per call; a 3 GiB
    // string takes at least three calls.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), want, &written, nullptr))
      return std::unexpected(platform::os_error_text(static_cast<int>(GetLastError())));
    // A short write removes only what was written; the loop asks again for the rest.
    bytes.remove_prefix(written);
  }
  return {};
}

#else

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  if (holds_nul(path)) return std::unexpected(std::string(kNulInPath));
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::unexpected(platform::os_error_text(errno));
  std::string bytes;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return std::unexpected(platform::os_error_text(errno));
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::expected<void, std::string> write_whole_file(const std::filesystem::path& path,
                                                  std::string_view bytes) {
  if (holds_nul(path)) return std::unexpected(std::string(kNulInPath));
  // Mode 0666 is reduced by the process's umask; an existing file is truncated to zero first.
  FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!file.valid()) return std::unexpected(platform::os_error_text(errno));
  while (!bytes.empty()) {
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // Closed here rather than in the destructor, so a failure the system reports only at close still
  // fails the write.
  if (file.close() != 0) return std::unexpected(platform::os_error_text(errno));
  return {};
}

#endif

}  // namespace vlm_print_server
