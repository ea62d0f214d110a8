/*
** Reading a whole file: the schema, the upgrade steps and every page file
** a view compiles.
*/
#ifndef FORUM_FILES_H
#define FORUM_FILES_H

#include <stdint.h>

/* Reads the file into a fresh heap block (*data, freed by the caller)
** with a NUL after its *size bytes. -1 when it cannot be opened or names
** a directory, with errno saying why (EISDIR for a directory). */
int load_file(const char *file, char **data, int64_t *size);

#endif
