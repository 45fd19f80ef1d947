/*
 * Checks, outside Windows, how app_log_dir picks the log folder from XDG_STATE_HOME and HOME, with
 * each variable set or unset per case through EnvOverride.
 */
#include "main/app_paths.h"

#include <gtest/gtest.h>

#include <string>

// The XDG folders are the stand-in's; on Windows the folder is LocalAppData's (tests/windows).
#ifndef _WIN32
#include "support/env_override.h"

namespace {

using vlm_test::EnvOverride;

TEST(AppLogDirTest, XdgStateHomeThenHomeElseUnknown) {
  struct Case {
    const char* state;
    const char* home;
    std::string expected;
  };
  // A relative XDG_STATE_HOME is passed over as if unset, so HOME's .local/state is used; with
  // neither variable set the result is an error, compared as its text after "error: ".
  for (const auto& c :
       {Case{"/x/state", "/home/u", "/x/state/com.vellomar.printserver/logs"},
        Case{nullptr, "/home/u", "/home/u/.local/state/com.vellomar.printserver/logs"},
        Case{"relative", "/home/u", "/home/u/.local/state/com.vellomar.printserver/logs"},
        Case{nullptr, nullptr, "error: unknown path"}}) {
    EnvOverride state("XDG_STATE_HOME", c.state);
    EnvOverride home("HOME", c.home);
    const auto dir = vlm_print_server::app_log_dir();
    EXPECT_EQ(dir ? dir->string() : "error: " + dir.error(), c.expected);
  }
}

}  // namespace
#endif
