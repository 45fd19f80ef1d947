// vlm-child-report [ARG...]: writes what it was started with to "<its own path>.out" (through
// "<its own path>.out.tmp", so that a reader never sees half a report): the count of its
// arguments and each argument, one a line; elsewhere than on Windows also the action of SIGPIPE,
// the number of blocked signals and its soft limit of open descriptors. Tests copy it into a
// folder of their own and start it as the file manager.

#include <cstdio>
#include <string>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

int main(int argc, char** argv) {
  if (argc < 1) return 2;
  const std::string out = std::string(argv[0]) + ".out";
  const std::string tmp = out + ".tmp";
  std::FILE* file = std::fopen(tmp.c_str(), "wb");
  if (file == nullptr) return 1;
  std::fprintf(file, "%d\n", argc - 1);
  for (int i = 1; i < argc; ++i) std::fprintf(file, "%s\n", argv[i]);
#ifndef _WIN32
  struct sigaction action {};
  ::sigaction(SIGPIPE, nullptr, &action);
  const char* pipe_action = action.sa_handler == SIG_DFL   ? "default"
                            : action.sa_handler == SIG_IGN ? "ignored"
                                                           : "caught";
  std::fprintf(file, "SIGPIPE %s\n", pipe_action);
  sigset_t blocked;
  ::sigprocmask(SIG_SETMASK, nullptr, &blocked);
  int count = 0;
  for (int signal = 1; signal < NSIG; ++signal) count += sigismember(&blocked, signal) == 1;
  std::fprintf(file, "blocked signals %d\n", count);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  std::fprintf(file, "open descriptors %llu\n", static_cast<unsigned long long>(limit.rlim_cur));
#endif
  if (std::fclose(file) != 0) return 1;
  return std::rename(tmp.c_str(), out.c_str()) == 0 ? 0 : 1;
}
