/*
** Whole-file reads (see files.h).
*/
#include "forum/files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

/* Reads a whole file into a fresh heap block with a NUL after its bytes.
** A page view reads its files every time, so this takes four system calls
** (open, fstat, read, close) where a stdio stream took seven. A name that
** cannot be opened, or that names a directory, is -1; a file that cannot
** be read past some point holds what was read. */
int load_file(const char *file, char **data, int64_t *size)
{
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int why = 0;
    if (fstat(fd, &st) < 0) why = errno;
    else if (S_ISDIR(st.st_mode)) why = EISDIR;
    else if (st.st_size < 0 || st.st_size > 0x7FFFFFFE) why = EFBIG;
    if (why != 0) {
        close(fd);
        errno = why;
        return -1;
    }
    size_t len = (size_t)st.st_size;
    char *buf = (char *)malloc(len + 1);
    if (!buf) {
        close(fd);
        errno = ENOMEM;
        return -1;
    }
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    buf[got] = '\0';
    close(fd);
    *data = buf;
    *size = (int64_t)got;
    return 0;
}
