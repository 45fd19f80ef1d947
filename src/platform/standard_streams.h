#pragma once
// The standard descriptors 0, 1 and 2 as the program finds them at start.

namespace vlm_print_server::platform {

// A program started with standard input, output or error closed (`1>&-`) would hand that number
// to the next file or socket it opens, and whatever writes to standard output (the log) would
// then write into the X connection or the log file. Opens /dev/null on each of 0-2 that is not
// open. Call it first in main, before anything opens a file. On Windows the C runtime keeps
// 0-2 reserved even without a console and handles are never numbered so: nothing to do.
void open_missing_standard_streams();

}  // namespace vlm_print_server::platform
