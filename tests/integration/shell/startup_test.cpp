// The program's start-up where it runs without a display: a shell that cannot start is fatal.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/scratch_folder.h"

namespace {

struct ProgramRun {
  int status = -1;
  std::string output;
};

ProgramRun run_program(const std::string& command) {
  ProgramRun result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
    result.output.append(buffer.data(), n);
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

TEST(ProgramStartUp, WithoutADisplayTheShellFailsWithStatus101) {
  vlm_test::ScratchFolder folder;
  const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY XDG_STATE_HOME='" +
                          folder.path().string() + "' XDG_DATA_HOME='" + folder.path().string() +
                          "' ";
  // The program reads no arguments: one given changes nothing.
  for (const std::string args : {"", " --automation"}) {
    SCOPED_TRACE(args);
    const ProgramRun r = run_program(env + "'" VLM_PRODUCT_BINARY "'" + args + " 2>&1");
    EXPECT_EQ(r.status, 101) << r.output;
    EXPECT_NE(r.output.find("error while running application: failed to start the window shell"),
              std::string::npos)
        << r.output;
  }
}

}  // namespace
