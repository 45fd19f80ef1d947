#pragma once
// The log file as one program writes it while others may too: a second start of the program on
// the same profile must not empty the file that the running one still appends to.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "log/logging.h"

namespace vlm_print_server::logging {

// Opens `file` for appending (created when missing) as a log output, and keeps it locked, shared
// with the other programs writing it, until the output is destroyed. The lock is advisory on
// Linux and lies far past any real end of the file on Windows: readers and appenders are never
// held up by it. Only a start that gets the lock alone applies the size rule, emptying a file
// over `size_limit` bytes; one that finds the file in use leaves it as it is and appends. Returns
// a text saying what failed.
std::expected<std::shared_ptr<Sink>, std::string> open_log_file(const std::filesystem::path& file,
                                                                std::uintmax_t size_limit);

}  // namespace vlm_print_server::logging
