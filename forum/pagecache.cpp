/*
** Compiled pages kept between views (see pagecache.h).
*/
#include "forum/pagecache.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

/* One kept page. The page's name and the paths of its files share one
** heap block (names), each path NUL-terminated for stat. */
struct KeptPage {
    char *names; /* the page's name, then each file's path */
    int num_files;
    // These point into names, not into the compile's arena, so they stay good after the view ends
    // and when the struct is copied to another slot.
    const char *paths[PAGECACHE_FILES];
    PageFileId ids[PAGECACHE_FILES];
    PageProgram program;
    size_t bytes; /* names, program and listing */
    uint64_t last_view;
};

static KeptPage kept[PAGECACHE_PAGES];
static int num_kept;
// Sum of bytes over kept[0] to kept[num_kept - 1]; drop and pagecache_keep adjust it together with
// num_kept.
static size_t kept_bytes;
// A counter, not a time: each hit and each keep takes the next number, so no two kept pages tie
// for least recent.
static uint64_t views;

static bool file_id(const char *path, PageFileId *id)
{
    struct stat st;
    if (stat(path, &st) < 0) return false;
    *id = PageFileId{(uint64_t)st.st_dev, (uint64_t)st.st_ino, (int64_t)st.st_size,
                     (int64_t)st.st_mtim.tv_sec, (int64_t)st.st_mtim.tv_nsec};
    return true;
}

static bool same_id(const PageFileId &a, const PageFileId &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_sec == b.mtime_sec &&
           a.mtime_nsec == b.mtime_nsec;
}

void pagecache_note_file(PageFiles *files, TESK_String path)
{
    enum { PATH_ROOM = 1024 };
    char name[PATH_ROOM];
    // The terminating NUL needs a byte, so the longest path that fits is 1023 bytes.
    if (files->count == PAGECACHE_FILES || path.len >= PATH_ROOM) {
        files->complete = false;
        return;
    }
    memcpy(name, path.ptr, (size_t)path.len);
    name[path.len] = '\0';
    int i = files->count++;
    files->paths[i] = path;
    // A failed stat leaves the entry counted with its id unset; complete turns false, so
    // pagecache_keep refuses the list before any id is read.
    if (!file_id(name, &files->ids[i])) files->complete = false;
}

static void drop(int i)
{
    kept_bytes -= kept[i].bytes;
    free(kept[i].names);
    free(kept[i].program.program.ptr);
    free(kept[i].program.listing);
    // The last entry fills the gap, so order is not kept: with three pages, drop(0) moves entry 2
    // to index 0.
    kept[i] = kept[--num_kept];
}

static bool unchanged(const KeptPage &page)
{
    PageFileId now;
    for (int i = 0; i < page.num_files; i++)
        if (!file_id(page.paths[i], &now) || !same_id(now, page.ids[i])) return false;
    return true;
}

const PageProgram *pagecache_find(const char *page)
{
    for (int i = 0; i < num_kept; i++) {
        // The page's name comes first in the block, so names itself reads as that string.
        if (strcmp(kept[i].names, page) != 0) continue;
        if (!unchanged(kept[i])) {
            drop(i);
            return nullptr;
        }
        kept[i].last_view = ++views;
        return &kept[i].program;
    }
    return nullptr;
}

/* Drops the least recently viewed page. */
static void drop_oldest()
{
    assert(num_kept > 0);
    int oldest = 0;
    for (int i = 1; i < num_kept; i++)
        if (kept[i].last_view < kept[oldest].last_view) oldest = i;
    drop(oldest);
}

bool pagecache_keep(const char *page, const PageFiles *files, const PageProgram *program)
{
    // Each string takes its NUL too: a 4-byte page name with one 9-byte path needs 5 + 10 = 15
    // bytes.
    size_t room = strlen(page) + 1;
    for (int i = 0; i < files->count; i++) room += (size_t)files->paths[i].len + 1;
    size_t bytes = room + (size_t)program->program.len + program->listing_len;
    // Refusing an oversized page here also lets the eviction loop below end: with nothing kept,
    // any page that passed fits.
    if (!files->complete || files->count == 0 || bytes > PAGECACHE_BYTES) return false;
    // Allocated before anything is dropped, so a failure leaves the kept pages as they were.
    char *names = (char *)malloc(room);
    if (!names) return false;

    /* A page compiled anew replaces its earlier version, if still kept. */
    for (int i = 0; i < num_kept; i++)
        if (strcmp(kept[i].names, page) == 0) drop(i);
    while (num_kept == PAGECACHE_PAGES || kept_bytes + bytes > PAGECACHE_BYTES) drop_oldest();
    KeptPage &slot = kept[num_kept++];
    slot.bytes = bytes;
    kept_bytes += bytes;
    slot.names = names;
    size_t n = strlen(page) + 1;
    memcpy(names, page, n);
    slot.num_files = files->count;
    for (int i = 0; i < files->count; i++) {
        TESK_String path = files->paths[i];
        slot.paths[i] = names + n;
        memcpy(names + n, path.ptr, (size_t)path.len);
        names[n + (size_t)path.len] = '\0';
        n += (size_t)path.len + 1;
        // The identity noted before the read is stored, not a fresh one, which would hide an edit
        // made during the compile.
        slot.ids[i] = files->ids[i];
    }
    // Copies the pointers, not the blocks; from here drop frees them.
    slot.program = *program;
    slot.last_view = ++views;
    return true;
}
