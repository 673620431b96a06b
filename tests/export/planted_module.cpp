// A module planted where the reader might look for its Calc module: loading
// it at all runs its constructor, which leaves a mark. It offers no entry,
// so a loaded one is then taken for a module that does not fit.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void mark_loading() {
    if (const char* mark = getenv("KX_PLANTED_MODULE_MARK")) {
        const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
        }
    }
}
