#pragma once
// The log file as one program writes it while others may too: a second start of the program on
// the same profile must not empty the file that the running one still appends to.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "log/logging.h"

namespace vlm_print_server::logging {

// The locks a start asks for, for OpenSteps::refused.
enum class LockStep { Gate, Shared };

// Points of a start's locking at which a test can hold it (or see it wait) to play several starts
// against each other. Each is called on the starting thread; an empty one is skipped.
struct OpenSteps {
  // The start holds the file alone and has applied the size rule.
  std::function<void()> alone;
  // It has let go of the lock alone and does not hold its shared one yet.
  std::function<void()> passing;
  // A lock it needs is held by another start: it is about to wait for it.
  std::function<void()> waiting;
  // The running output holds the file alone to start a new one and has not renamed it yet
  // (called on the thread that logs, with the output's lock held).
  std::function<void()> rolling;
  // A lock for which it answers true fails as it does on a file system that keeps no locks.
  std::function<bool(LockStep)> refused;
};

// Each one not given never applies.
struct LogFileLimits {
  // A start alone empties a file bigger than this.
  std::uintmax_t at_start = std::numeric_limits<std::uintmax_t>::max();
  // A running program that writes the file alone starts a new one once it is bigger than this,
  // keeping the old one as previous_log_file.
  std::uintmax_t while_running = std::numeric_limits<std::uintmax_t>::max();
};

// Where the lines before the last new file stay: "name.old.log" beside "name.log".
std::filesystem::path previous_log_file(const std::filesystem::path& file);

struct OpenedLogFile {
  std::shared_ptr<Sink> output;
  // What the caller should log once the log is up: the file's locks did not all hold.
  std::vector<std::string> warnings;
};

// Opens `file` for appending (created when missing) as a log output, and keeps it locked, shared
// with the other programs writing it, until the output is destroyed. The locks are advisory on
// Linux and lie far past any real end of the file on Windows: readers and appenders are never
// held up by them. Only a start that gets the lock alone applies the size rule, emptying a file
// over `limits.at_start` bytes; one that finds the file in use leaves it as it is and appends. A
// start never appends without its shared lock where the system keeps locks: it waits while
// another start decides. While it runs, the output starts a new file past `limits.while_running`
// bytes by the same plan: only when nobody else writes the file. Returns a text saying what
// failed.
std::expected<OpenedLogFile, std::string> open_log_file(const std::filesystem::path& file,
                                                        const LogFileLimits& limits,
                                                        const OpenSteps& steps = {});

}  // namespace vlm_print_server::logging
