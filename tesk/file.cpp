/*
** Opening and reading whole files through plain descriptors.
**
** Paths arrive as String views, so each is copied into a local buffer to
** get the NUL the operating system wants. A path with a NUL byte inside
** is refused: the system would silently open a shorter name.
*/
#include "file.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int file_open(String path, File *handle, int *size)
{
    assert(path.len >= 0);
    if (path.len >= FILE_PATH_LIMIT) return -1;
    if (path.len > 0 && memchr(path.ptr, '\0', (size_t)path.len)) return -1;

    char name[FILE_PATH_LIMIT];
    if (path.len > 0) memcpy(name, path.ptr, (size_t)path.len);
    name[path.len] = '\0';

    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 1 : -1;

    struct stat st;
    if (fstat(fd, &st) < 0) {
        close(fd);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        close(fd);
        return 1;
    }
    if (st.st_size < 0 || st.st_size >= ((off_t)1 << 31)) {
        close(fd);
        return -1;
    }
    *handle = fd;
    *size = (int)st.st_size;
    return 0;
}

void file_close(File file)
{
    close(file);
}

int file_read(File file, char *dst, int max)
{
    assert(max >= 0);
    for (;;) {
        ssize_t n = read(file, dst, (size_t)max);
        if (n >= 0) return (int)n;
        if (errno != EINTR) return -1;
    }
}

int file_read_all(String path, String *dst)
{
    File f;
    int size;
    if (file_open(path, &f, &size) != 0) return -1;

    /* One spare byte, never written, so that an empty file still gets a
    ** real buffer for the caller to free. */
    char *buf = (char *)malloc((size_t)size + 1);
    if (!buf) {
        file_close(f);
        return -1;
    }
    int got = 0;
    while (got < size) {
        int n = file_read(f, buf + got, size - got);
        if (n <= 0) {
            free(buf);
            file_close(f);
            return -1;
        }
        got += n;
    }
    file_close(f);
    *dst = String{buf, size};
    return 0;
}
