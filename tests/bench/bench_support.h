#pragma once
// What the benchmarks that measure a running service share (Linux): their "--name value"
// options, the process behind a listening port, its resident memory and its open descriptors.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace vlm_bench {

namespace fs = std::filesystem;

// Hands each "--name value" pair to the setter of its name; false for an unknown name, a name
// without a value, or a value its setter cannot read (it throws).
using OptionSetters = std::map<std::string, std::function<void(const std::string&)>>;
inline bool read_options(int argc, char** argv, const OptionSetters& setters) {
  if (argc % 2 == 0) return false;
  try {
    for (int i = 1; i + 1 < argc; i += 2) {
      const auto setter = setters.find(argv[i]);
      if (setter == setters.end()) return false;
      setter->second(argv[i + 1]);
    }
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// The process that listens on the loopback or wildcard port, found through its socket's inode.
inline std::optional<long> listening_pid(unsigned port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // header
  std::set<std::string> inodes;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
        inode;
    const auto colon = local.find(':');
    if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
    if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
  }
  if (inodes.empty()) return std::nullopt;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (target.rfind("socket:[", 0) != 0) continue;
      if (inodes.count(target.substr(8, target.size() - 9)) != 0) return std::stol(name);
    }
  }
  return std::nullopt;
}

struct Usage {
  long rss_kb = -1;
  long descriptors = -1;
};

inline Usage usage_of(long pid) {
  Usage usage;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kb = std::stol(line.substr(6));
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  if (!ec) usage.descriptors = n;
  return usage;
}

inline void print_usage(const char* when, const Usage& u) {
  std::printf("%-22s RSS %8.1f MB   descriptors %ld\n", when, u.rss_kb / 1024.0, u.descriptors);
  std::fflush(stdout);
}

}  // namespace vlm_bench
