/*
** Compiled pages kept between views (see pagecache.h).
*/
#include "forum/pagecache.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

// Keeps compiled pages in an unordered array, each with the identities its source files had when
// noted, and hands one out only while stat still reports the same. pagecache_note_file gathers the
// identities, pagecache_keep stores them with the program, and pagecache_find compares them again
// on a name match. A shared view counter orders the pages for eviction.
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
    // A path of 1023 bytes still fits with its NUL; one file left out makes the whole list unfit
    // for pagecache_keep.
    if (files->count == PAGECACHE_FILES || path.len >= PATH_ROOM) {
        files->complete = false;
        return;
    }
    memcpy(name, path.ptr, (size_t)path.len);
    name[path.len] = '\0';
    int i = files->count++;
    // Only the view is stored, so the path's bytes must live until pagecache_keep copies them.
    files->paths[i] = path;
    if (!file_id(name, &files->ids[i])) files->complete = false;
}

static void drop(PageCache *cache, int i)
{
    KeptPage &page = cache->kept[i];
    cache->kept_bytes -= page.bytes;
    free(page.names);
    free(page.program.program.ptr);
    free(page.program.listing);
    // The last page fills the gap, so indexes and pointers into kept do not survive a drop.
    page = cache->kept[--cache->num_kept];
}

// A file that can no longer be examined counts as changed.
static bool unchanged(const KeptPage &page)
{
    PageFileId now;
    for (int i = 0; i < page.num_files; i++)
        if (!file_id(page.paths[i], &now) || !same_id(now, page.ids[i])) return false;
    return true;
}

const PageProgram *pagecache_find(PageCache *cache, const char *page)
{
    for (int i = 0; i < cache->num_kept; i++) {
        KeptPage &kept = cache->kept[i];
        if (strcmp(kept.names, page) != 0) continue;
        if (!unchanged(kept)) {
            drop(cache, i);
            return nullptr;
        }
        // The highest number marks the latest view.
        kept.last_view = ++cache->views;
        return &kept.program;
    }
    return nullptr;
}

/* Drops the least recently viewed page. */
static void drop_oldest(PageCache *cache)
{
    assert(cache->num_kept > 0);
    int oldest = 0;
    for (int i = 1; i < cache->num_kept; i++)
        if (cache->kept[i].last_view < cache->kept[oldest].last_view) oldest = i;
    drop(cache, oldest);
}

// On true the cache owns the program's buffers and drop frees them; on false they stay the
// caller's and the cache is as it was.
bool pagecache_keep(PageCache *cache, const char *page, const PageFiles *files,
                    const PageProgram *program)
{
    size_t room = strlen(page) + 1;
    for (int i = 0; i < files->count; i++) room += (size_t)files->paths[i].len + 1;
    size_t bytes = room + (size_t)program->program.len + program->listing_len;
    // Refusing a page larger than the whole budget also lets the eviction below end before the
    // cache is empty.
    if (!files->complete || files->count == 0 || bytes > PAGECACHE_BYTES) return false;
    char *names = (char *)malloc(room);
    if (!names) return false;

    /* A page compiled anew replaces its earlier version, if still kept. */
    for (int i = 0; i < cache->num_kept; i++)
        if (strcmp(cache->kept[i].names, page) == 0) drop(cache, i);
    while (cache->num_kept == PAGECACHE_PAGES || cache->kept_bytes + bytes > PAGECACHE_BYTES)
        drop_oldest(cache);
    KeptPage &slot = cache->kept[cache->num_kept++];
    slot.bytes = bytes;
    cache->kept_bytes += bytes;
    // One block holds the page name, then each path, all NUL-terminated; paths point into it, so
    // freeing names frees them all.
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
        slot.ids[i] = files->ids[i];
    }
    slot.program = *program;
    slot.last_view = ++cache->views;
    return true;
}
