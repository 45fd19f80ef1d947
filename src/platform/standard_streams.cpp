#include "platform/standard_streams.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vlm_print_server::platform {

void open_missing_standard_streams() {
#ifndef _WIN32
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only for input, write-only for the outputs: writes succeed and go nowhere.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) continue;  // nothing better to do this early
    // The lowest free number is this one when the lower ones are open, and they are by now.
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
#endif
}

}  // namespace vlm_print_server::platform
