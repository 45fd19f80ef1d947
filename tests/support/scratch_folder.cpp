#include "support/scratch_folder.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include <unistd.h>

#ifndef _WIN32
#include "platform/stand_in/gdi.h"
#endif

namespace vlm_test {

ScratchFolder::ScratchFolder() {
  static std::atomic<int> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = std::filesystem::temp_directory_path() /
          ("vlm-test-" + std::to_string(::getpid()) + "-" + std::to_string(stamp) + "-" +
           std::to_string(counter++));
  std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
#ifndef _WIN32
  // The virtual spooler writes finished pages in the background; one still being written would
  // bring the folder back after it was removed.
  vlm_stand_in::flush_page_output();
#endif
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ScratchFolder::read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void ScratchFolder::write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace vlm_test
