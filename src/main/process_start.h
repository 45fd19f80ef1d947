#pragma once
// Starts a program with one argument, without a command shell, and does not wait for it.

#include <expected>
#include <string>

namespace vlm_print_server {

// "explorer" on Windows, "xdg-open" elsewhere.
std::string default_file_manager();

// `path` as an argument that the file manager cannot read as an option, naming the same place:
// on Linux a relative path gets "./" before it ("-x" becomes "./-x"), an absolute one stays; on
// Windows a path that begins with "/" begins with "\" instead. An empty text stays empty.
std::string path_argument(const std::string& path);

// `target` of the shell plug-in's open, a path or a link, as an argument that the system's
// handler cannot read as an option: on Linux a text that begins with "-" gets "./" before it
// (other relative texts stay, or a link would turn into a file name); on Windows as
// path_argument. An empty text stays empty.
std::string open_argument(const std::string& target);

// The shell plug-in's open: starts `program` with `target`, as open_argument makes it.
std::expected<void, std::string> open_with(const std::string& program, const std::string& target);

// Starts `program` (looked up on the search path) with `argument` as its one and only argument.
// The program gets the default action of every signal, none blocked, and (Linux) the limit of
// open descriptors that this program started with; of the descriptors, only the standard ones.
// The error is the system's text for the failure, e.g. "No such file or directory (os error 2)".
std::expected<void, std::string> start_detached(const std::string& program,
                                                const std::string& argument);

#ifndef _WIN32
// The soft limit of open descriptors that the program started with, which started programs get.
unsigned long long descriptor_limit_at_start();
#endif

}  // namespace vlm_print_server
