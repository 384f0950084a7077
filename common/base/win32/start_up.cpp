#include "start_up.h"

#include <cstdint>

#include <fcntl.h>
#include <io.h>

// A broken pipe raises no signal here: writes to it already just fail. What
// is left is a process started without standard handles, which would give
// descriptor 1 to the first file it opens.
void guard_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        intptr_t h = _get_osfhandle(fd);
        if (h != -1 && h != -2)
            continue;
        int null_fd = _wopen(L"NUL", fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (null_fd >= 0 && null_fd != fd) {
            _dup2(null_fd, fd);
            _close(null_fd);
        }
    }
}
