#pragma once
// A fresh folder under the system temporary folder, removed with everything in it at the end
// (after the virtual spooler has written every page it was still writing, which may go there).

#include <filesystem>
#include <string>

namespace vlm_test {

class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

  static std::string read(const std::filesystem::path& path);
  static void write(const std::filesystem::path& path, const std::string& bytes);

 private:
  std::filesystem::path path_;
};

}  // namespace vlm_test
