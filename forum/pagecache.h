/*
** Compiled pages kept between views (--cache): a page's program, the
** listing the console prints for it and the arena offset its compile
** left, kept until one of the page's files changes on disk.
**
** A kept page names every file its compile read (the page and each file it
** includes, in the order the compiler asked for them) with the identity
** each had (device, inode, size, modification time to the nanosecond). A
** view looks at them with one stat each: any difference, or a file gone,
** drops the page and the view compiles it anew. The identity is taken
** before the file is read, so an edit that lands after the read always
** shows as a difference at the next view. Only a compile that succeeded is
** kept.
**
** Bounds: at most PAGECACHE_PAGES pages, and at most PAGECACHE_BYTES of
** programs, listings and names together; the least recently viewed pages
** go first to make room. A page that alone is past the bytes is simply
** compiled at every view. (A shipped page's listing is 24 to 47 KB; all
** of them kept, with their statements, add about 0.6 MiB to the
** process.)
**
** The pages are kept in a PageCache record, which the forum holds for its
** life (forum.h) and each page view reaches through its PageView.
*/
#ifndef FORUM_PAGECACHE_H
#define FORUM_PAGECACHE_H

#include <stddef.h>
#include <stdint.h>

#include "tesk/TESK.h"

enum {
    PAGECACHE_PAGES = 32,
    PAGECACHE_FILES = 32, /* the compiler takes at most 32 files */
    PAGECACHE_BYTES = 8 << 20,
};

/* What tells a file's version apart. */
struct PageFileId {
    uint64_t dev, ino;
    int64_t size, mtime_sec, mtime_nsec;
};

/* The files one compile read: their paths (views into the compile's
** arena or the route table, valid until the view ends) and identities.
** complete is false when a file could not be looked at, or there were more
** than PAGECACHE_FILES: such a compile is not kept. */
struct PageFiles {
    int count;
    bool complete;
    TESK_String paths[PAGECACHE_FILES];
    PageFileId ids[PAGECACHE_FILES];
};

/* A page as it is kept: the program (a heap block), its listing (a heap
** block, null when the console does not print it) and where the machine
** starts in the arena. */
struct PageProgram {
    TESK_Program program;
    char *listing;
    size_t listing_len;
    int arena_cur;
};

/* One kept page. The page's name and the paths of its files share one
** heap block (names), each path NUL-terminated for stat. */
struct KeptPage {
    char *names; /* the page's name, then each file's path */
    int num_files;
    const char *paths[PAGECACHE_FILES];
    PageFileId ids[PAGECACHE_FILES];
    PageProgram program;
    size_t bytes; /* names, program and listing */
    uint64_t last_view;
};

/* The kept pages are kept[0 .. num_kept-1], bytes their sum; views counts
** the views, so a smaller last_view means less recently viewed. Zero is an
** empty cache. */
struct PageCache {
    KeptPage kept[PAGECACHE_PAGES];
    int num_kept;
    size_t kept_bytes;
    uint64_t views;
};

/* Adds the file's identity to the list, before the file is read. */
void pagecache_note_file(PageFiles *files, TESK_String path);

/* The kept page for the page file, when none of its files changed; null
** otherwise (a changed page is dropped). The record stays valid until the
** next pagecache_keep. */
const PageProgram *pagecache_find(PageCache *cache, const char *page);

/* Keeps the freshly compiled page, which then owns the program and the
** listing; false (ownership stays with the caller) when the files are not
** complete or the page alone is past the bytes. */
bool pagecache_keep(PageCache *cache, const char *page, const PageFiles *files,
                    const PageProgram *program);

#endif
