/* The forum under the process limits a shell sets (ulimit): it raises the
** open-file limit it was given to the hard one, and a file size limit
** makes writes fail, not the process end. */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>

#include "forum_process.h"

/* The soft and hard limits of a running process, as the kernel shows them
** in /proc/PID/limits for the named row ("Max open files"). */
static std::string limits_row(pid_t pid, const std::string &row)
{
    std::string all = read_file("/proc/" + std::to_string(pid) + "/limits");
    size_t at = all.find(row);
    if (at == std::string::npos) return "";
    return all.substr(at, all.find('\n', at) - at);
}

static void lower_open_files()
{
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) _exit(122);
    files.rlim_cur = 256;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(122);
}

TEST(Limits, OpenFilesRaisedToTheHardLimit)
{
    struct rlimit files;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GT(files.rlim_max, 256u) << "no room above the lowered limit to raise it";
    std::string dir = make_temp_dir();
    write_file(dir + "/schema.sql", FORUM_SCHEMA_VERSION_1);
    ForumProcess p;
    ASSERT_TRUE(forum_start(p, dir, {"--quiet"}, 0, 0, lower_open_files)) << p.err();
    std::string hard = std::to_string(files.rlim_max);
    /* "Max open files   SOFT   HARD   files" */
    std::string row = limits_row(p.pid, "Max open files");
    char soft_text[32] = "", hard_text[32] = "";
    ASSERT_EQ(sscanf(row.c_str(), "Max open files %31s %31s", soft_text, hard_text), 2) << row;
    EXPECT_EQ(std::string(soft_text), hard) << row;
    EXPECT_EQ(std::string(hard_text), hard) << row;
    forum_stop(p);
    remove_dir(dir);
}

/* Every file the forum writes may grow to 256 KiB: the database file, its
** log, and its standard output and error. */
static void limit_file_size()
{
    struct rlimit size = {256 * 1024, 256 * 1024};
    if (setrlimit(RLIMIT_FSIZE, &size) != 0) _exit(122);
}

TEST(Limits, AFullFileSizeLimitFailsTheWriteNotTheProcess)
{
    std::string dir = make_shipped_site_dir();
    ASSERT_NE(dir, "");
    ForumProcess p;
    ASSERT_TRUE(forum_start(p, dir, {"--database", "forum.db", "--quiet"}, 0, 0, limit_file_size))
        << p.err();
    HttpReply in = forum_post("/api/signup",
                              "username=ann&email=a%40x&password1=pass-word&password2=pass-word");
    ASSERT_EQ(in.status, 303) << p.err();
    std::string sc = in.header("Set-Cookie");
    std::string cookie = "Cookie: " + sc.substr(0, sc.find(';')) + "\r\n";
    HttpReply thread = forum_post("/api/post", "title=Growing&content=Until+the+limit", cookie);
    ASSERT_EQ(thread.status, 303) << p.err();
    std::string id = thread.header("Location").substr(11);

    /* Replies of 3,000 bytes each until the log reaches the limit. */
    std::string content(3000, 'x');
    int status = 303, posted = 0;
    while (status == 303 && posted < 600) {
        status = forum_post("/api/post", "thread=" + id + "&content=" + content, cookie).status;
        if (status == 303) posted++;
    }
    EXPECT_EQ(status, 500) << "after " << posted << " replies";
    EXPECT_GT(posted, 0);
    ASSERT_TRUE(forum_running(p)) << "the forum died at the file size limit";
    /* The forum goes on: pages are served, and the next write is answered. */
    EXPECT_EQ(forum_get("/thread?id=" + id).status, 200);
    EXPECT_EQ(forum_post("/api/post", "thread=" + id + "&content=" + content, cookie).status, 500);
    EXPECT_TRUE(forum_running(p));
    forum_stop(p);
    remove_dir(dir);
}
