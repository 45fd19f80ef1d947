// vlm-fd-list OUT: writes the numbers of the descriptors it was started with, one a line and in
// order, to OUT (through OUT.tmp, so that a reader never sees half a list). Tests start it as the
// file manager to see what a started program inherits.

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 1;
  const int own = ::dirfd(dir);
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  const std::string out = argv[1];
  const std::string tmp = out + ".tmp";
  std::FILE* file = std::fopen(tmp.c_str(), "w");
  if (file == nullptr) return 1;
  for (const int fd : fds) std::fprintf(file, "%d\n", fd);
  if (std::fclose(file) != 0) return 1;
  return std::rename(tmp.c_str(), out.c_str()) == 0 ? 0 : 1;
}
