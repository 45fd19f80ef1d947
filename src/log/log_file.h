#pragma once
// The log file as one program writes it while others may too: a second start of the program on
// the same profile must not empty the file that the running one still appends to.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "log/logging.h"

namespace vlm_print_server::logging {

// Points of a start's locking at which a test can hold it (or see it wait) to play several starts
// against each other. Each is called on the starting thread; an empty one is skipped.
struct OpenSteps {
  // The start holds the file alone and has applied the size rule.
  std::function<void()> alone;
  // It has let go of the lock alone and does not hold its shared one yet.
  std::function<void()> passing;
  // A lock it needs is held by another start: it is about to wait for it.
  std::function<void()> waiting;
};

// Opens `file` for appending (created when missing) as a log output, and keeps it locked, shared
// with the other programs writing it, until the output is destroyed. The locks are advisory on
// Linux and lie far past any real end of the file on Windows: readers and appenders are never
// held up by them. Only a start that gets the lock alone applies the size rule, emptying a file
// over `size_limit` bytes; one that finds the file in use leaves it as it is and appends. A start
// never appends without its shared lock where the system keeps locks: it waits while another
// start decides. Returns a text saying what failed.
std::expected<std::shared_ptr<Sink>, std::string> open_log_file(const std::filesystem::path& file,
                                                                std::uintmax_t size_limit,
                                                                const OpenSteps& steps = {});

}  // namespace vlm_print_server::logging
