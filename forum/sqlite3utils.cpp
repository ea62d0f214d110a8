/*
** SQLite's set-up and the statement helper.
**
** Set-up: the forum calls SQLite from its one thread only, and prepares
** every statement of a page anew, so SQLite's own mutexes and memory
** statistics are pure cost, and so is the C library's allocator for the
** thousands of small blocks that preparing and finalizing make (this
** SQLite is built without its lookaside cache). Blocks of up to 4 KiB
** come from power-of-two free lists carved out of 64 KiB slabs; a block
** carries its usable size in the 8 bytes in front of it. Slabs are never
** given back: the lists hold at most what SQLite once held at the same
** time. Larger blocks (database pages, big results) go to malloc.
**
** Statement helper: prepares the first statement of an SQL text and
** binds each tagged argument with the bind call that keeps its value
** intact (unsigned ints widen to 64 bits so they stay positive). On any
** failure nothing is left open and the caller's statement pointer is not
** written.
*/
#include "forum/sqlite3utils.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- Memory ----------------------------------------------------------- */

enum {
    MEM_HEADER = 8,     /* the usable size, in front of each block */
    MEM_MIN_SHIFT = 5,  /* the smallest block: 32 bytes in all */
    MEM_MAX_SHIFT = 12, /* the largest from the lists: 4 KiB */
    MEM_SLAB = 64 * 1024,
};

struct FreeBlock {
    FreeBlock *next;
};

static FreeBlock *mem_free_lists[MEM_MAX_SHIFT + 1];
static char *mem_slab; /* where the next new block is cut */
static size_t mem_slab_left;

static inline int64_t *mem_header(void *p)
{
    return (int64_t *)((char *)p - MEM_HEADER);
}

/* The list of blocks whose whole size, header included, is the power of
** two that holds n usable bytes; MEM_MAX_SHIFT + 1 when n is too large. */
static inline int mem_shift(size_t n)
{
    size_t total = n + MEM_HEADER;
    if (total <= ((size_t)1 << MEM_MIN_SHIFT)) return MEM_MIN_SHIFT;
    if (total > ((size_t)1 << MEM_MAX_SHIFT)) return MEM_MAX_SHIFT + 1;
    return 64 - __builtin_clzll((unsigned long long)(total - 1));
}

static void *mem_malloc(int n)
{
    if (n < 0) return nullptr;
    int shift = mem_shift((size_t)n);
    char *block;
    if (shift > MEM_MAX_SHIFT) {
        block = (char *)malloc((size_t)n + MEM_HEADER);
        if (!block) return nullptr;
        *(int64_t *)block = n;
        return block + MEM_HEADER;
    }
    if (FreeBlock *f = mem_free_lists[shift]) {
        mem_free_lists[shift] = f->next;
        return f;
    }
    size_t size = (size_t)1 << shift;
    if (mem_slab_left < size) {
        mem_slab = (char *)malloc(MEM_SLAB);
        if (!mem_slab) {
            mem_slab_left = 0;
            return nullptr;
        }
        mem_slab_left = MEM_SLAB;
    }
    block = mem_slab;
    mem_slab += size;
    mem_slab_left -= size;
    *(int64_t *)block = (int64_t)(size - MEM_HEADER);
    return block + MEM_HEADER;
}

static void mem_free(void *p)
{
    if (!p) return;
    int64_t usable = *mem_header(p);
    int shift = mem_shift((size_t)usable);
    if (shift > MEM_MAX_SHIFT) {
        free(mem_header(p));
        return;
    }
    FreeBlock *f = (FreeBlock *)p;
    f->next = mem_free_lists[shift];
    mem_free_lists[shift] = f;
}

static int mem_size(void *p)
{
    return p ? (int)*mem_header(p) : 0;
}

static void *mem_realloc(void *p, int n)
{
    if (n <= mem_size(p)) return p;
    void *q = mem_malloc(n);
    if (!q) return nullptr;
    memcpy(q, p, (size_t)mem_size(p));
    mem_free(p);
    return q;
}

static int mem_roundup(int n)
{
    int shift = mem_shift((size_t)n);
    if (shift > MEM_MAX_SHIFT) return (n + 7) & ~7;
    return (1 << shift) - MEM_HEADER;
}

static int mem_init(void *)
{
    return SQLITE_OK;
}
static void mem_shutdown(void *) {}

int sqlite3utils_configure(void)
{
    static const sqlite3_mem_methods methods = {
        mem_malloc, mem_free, mem_realloc, mem_size, mem_roundup, mem_init, mem_shutdown, nullptr,
    };
    int code = sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
    if (code == SQLITE_OK) code = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    if (code == SQLITE_OK) code = sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
    return code;
}

/* ---- Statements --------------------------------------------------------- */

static void report_failure(sqlite3 *db, const char *file, int line)
{
    fprintf(stderr, "Failed to prepare statement: %s (%s:%d)\n", sqlite3_errmsg(db), file, line);
}

static int bind_one(sqlite3_stmt *stmt, int index, const VArg *arg)
{
    switch (arg->type) {
    case VARG_TYPE_C: return sqlite3_bind_text(stmt, index, &arg->c, 1, SQLITE_TRANSIENT);
    case VARG_TYPE_S: return sqlite3_bind_int(stmt, index, arg->s);
    case VARG_TYPE_SS: return sqlite3_bind_int(stmt, index, arg->ss);
    case VARG_TYPE_I: return sqlite3_bind_int(stmt, index, arg->i);
    case VARG_TYPE_SI: return sqlite3_bind_int(stmt, index, arg->si);
    case VARG_TYPE_L: return sqlite3_bind_int64(stmt, index, arg->l);
    case VARG_TYPE_LL: return sqlite3_bind_int64(stmt, index, arg->ll);
    case VARG_TYPE_SL: return sqlite3_bind_int64(stmt, index, arg->sl);
    case VARG_TYPE_SLL: return sqlite3_bind_int64(stmt, index, arg->sll);
    case VARG_TYPE_SC: return sqlite3_bind_int(stmt, index, arg->sc);
    case VARG_TYPE_UC: return sqlite3_bind_int(stmt, index, arg->uc);
    case VARG_TYPE_US: return sqlite3_bind_int(stmt, index, arg->us);
    case VARG_TYPE_B: return sqlite3_bind_int(stmt, index, arg->b ? 1 : 0);
    case VARG_TYPE_UI: return sqlite3_bind_int64(stmt, index, (sqlite3_int64)arg->ui);
    case VARG_TYPE_UL: return sqlite3_bind_int64(stmt, index, (sqlite3_int64)arg->ul);
    case VARG_TYPE_ULL: return sqlite3_bind_int64(stmt, index, (sqlite3_int64)arg->ull);
    case VARG_TYPE_F: return sqlite3_bind_double(stmt, index, (double)arg->f);
    case VARG_TYPE_D: return sqlite3_bind_double(stmt, index, arg->d);
    case VARG_TYPE_STR:
        /* An empty view may have a null pointer, which SQLite would bind as
        ** NULL; it is the empty text. */
        return sqlite3_bind_text(stmt, index, arg->str.ptr ? arg->str.ptr : "", arg->str.len,
                                 SQLITE_STATIC);
    }
    return SQLITE_MISUSE;
}

int sqlite3utils_prepare_impl(sqlite3 *db, sqlite3_stmt **pstmt, const char *fmt, VArgs args)
{
    sqlite3_stmt *stmt;
    int code = sqlite3_prepare_v2(db, fmt, -1, &stmt, nullptr);
    if (code != SQLITE_OK) {
        report_failure(db, __FILE__, __LINE__);
        return code;
    }
    for (int i = 0; i < args.len; i++) {
        code = bind_one(stmt, i + 1, &args.ptr[i]);
        if (code != SQLITE_OK) {
            report_failure(db, __FILE__, __LINE__);
            sqlite3_finalize(stmt);
            return code;
        }
    }
    *pstmt = stmt;
    return SQLITE_OK;
}
