/*
** The compiler driver: turns a template file and the files it includes
** into one program, without reading any file itself.
**
** The host hands in the main file's text; whenever a parsed file has an
** include statement whose file is not there yet, TESK_compile returns
** TESK_COMPILE_RESULT_FILE with that path and the host calls again with
** the file's text, which is filed under the path asked for. Once every
** include statement is linked to its file's tree, the main file's tree is
** assembled. Requests come in a fixed order: after each new file the scan
** starts again at the main file, so the main file's missing includes are
** asked for first, in source order, then those of the first included file,
** and so on.
**
** Each file is parsed once however often it is included; paths are
** compared byte for byte as written, with no normalisation. Everything
** lives in the host's arena except the finished program. The texts the
** host passes must stay valid until the compilation has ended: the trees
** point into them.
*/
#ifndef TESK_COMPILER_H
#define TESK_COMPILER_H

#include "tesk/TESK.h"
#include "tesk/basic.h"

struct Node;

/* Files per compilation, the main file included. */
#define FILE_LIMIT 32

struct CompiledFile {
    String file;    /* the host's path for the main file, else the path asked for */
    Node *root;     /* NODE_GLOBAL_BLOCK */
    Node *includes; /* include statements, chained through include_next */
};

struct TESK_Compiler {
    TESK_Arena *arena;
    CompiledFile files[FILE_LIMIT];
    int num_files;
    String waiting_file; /* the path last asked for */
    /* Whether a request is outstanding. Kept apart from waiting_file so
    ** that an include of the empty path is still filed under that path. */
    bool waiting;
    bool quiet; /* messages on standard error */
};

#endif
