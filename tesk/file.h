/*
** Thin layer over operating-system files for hosts of the template
** language. A File is the plain file descriptor. Failures are reported
** only through the result codes; nothing is printed and errno is not
** passed on.
*/
#ifndef TESK_FILE_H
#define TESK_FILE_H

#include "basic.h"

typedef int File;

/* Longest path accepted, terminating NUL included. */
#define FILE_PATH_LIMIT 1024

/* 0: open, *handle and *size set; 1: no such file, or a directory;
** -1: any other failure. Nothing stays open unless the result is 0. */
int file_open(String path, File *handle, int *size);
void file_close(File file);

/* Bytes read into dst (at most max), 0 at end of file, negative on error. */
int file_read(File file, char *dst, int max);

/* 0 and *dst set to a malloc'd buffer with the whole file (the caller
** frees it), or -1. */
int file_read_all(String path, String *dst);

#endif
