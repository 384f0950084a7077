#include "start_up.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

void guard_standard_descriptors()
{
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f) would otherwise end the process in the
    // middle of a write, with a lock held or a file half written: ignored,
    // the write fails with EFBIG and takes the tool's own way out.
    signal(SIGXFSZ, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        // The lowest free descriptor is this one, as all below it are open.
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}
