// Opening and reading files through the file section.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>

#include "tesk/file.h"

// Checks opening, reading and closing of real files, using a temporary directory that TeskFile
// makes before each test and removes after it. Paths are built as std::string and handed over
// through str, which gives a pointer and length into that string, so the string must outlive the
// call. Return codes, sizes and contents are compared, and next_fd taken before and after shows
// whether a descriptor was left open.
static String str(const std::string &s)
{
    return String{(char *)s.data(), (int)s.size()};
}

struct TeskFile : testing::Test {
    std::string dir;
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tesk_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Binary mode and an explicit size keep NUL bytes in the body. The returned path feeds the
    // calls under test.
    std::string write(const std::string &name, const std::string &body)
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(body.data(), 1, body.size(), f);
        fclose(f);
        return path;
    }
};

/* The lowest descriptor a new open gets: equal before and after a call
** means that the call left nothing open. */
static int next_fd()
{
    int fd = open("/dev/null", O_RDONLY);
    close(fd);
    return fd;
}

TEST_F(TeskFile, OpenResults)
{
    std::string path = write("page.tesk", "hello");
    int before = next_fd();
    File f = -1;
    int size = -1;
    ASSERT_EQ(file_open(str(path), &f, &size), 0);
    EXPECT_EQ(size, 5);
    char buf[16];
    EXPECT_EQ(file_read(f, buf, 16), 5);
    EXPECT_EQ(file_read(f, buf, 16), 0);
    file_close(f);
    EXPECT_EQ(next_fd(), before);

    EXPECT_EQ(file_open(str(dir + "/missing"), &f, &size), 1);
    EXPECT_EQ(file_open(str(dir), &f, &size), 1);
    EXPECT_EQ(next_fd(), before);
    // A path that runs through a regular file gives -1, unlike a missing name or a directory,
    // which give 1.
    EXPECT_EQ(file_open(str(path + "/below-a-file"), &f, &size), -1);
    /* An embedded NUL would make the system open a shorter name. */
    EXPECT_EQ(file_open(str(path + std::string("\0x", 2)), &f, &size), -1);
    EXPECT_EQ(next_fd(), before);
}

TEST_F(TeskFile, PathLengthLimit)
{
    File f;
    int size;
    /* 1023 bytes is tried on the file system (a missing name gives 1);
    ** 1024 bytes is refused before it. */
    std::string longest = dir + "/";
    while (longest.size() < 1023 - 8) longest += "./";
    // The loop above stops at 1015 or 1016 bytes, so this last name is 8 or 7 bytes long. Only the
    // whole path is near a limit, not one name in it.
    longest += std::string(1023 - longest.size(), 'm');
    ASSERT_EQ(longest.size(), 1023u);
    EXPECT_EQ(file_open(str(longest), &f, &size), 1);
    std::string too_long = longest + "m";
    EXPECT_EQ(file_open(str(too_long), &f, &size), -1);
}

TEST_F(TeskFile, ReadAll)
{
    std::string body(100000, 'x');
    // The NUL in front shows that the length doesn't come from a string scan, and the 'y' at the
    // end that the last byte arrives.
    body[0] = '\0';
    body[99999] = 'y';
    String got = {nullptr, -1};
    ASSERT_EQ(file_read_all(str(write("big", body)), &got), 0);
    ASSERT_EQ(got.len, 100000);
    EXPECT_EQ(std::string(got.ptr, got.len), body);
    free(got.ptr);

    String empty = {nullptr, -1};
    ASSERT_EQ(file_read_all(str(write("empty", "")), &empty), 0);
    EXPECT_EQ(empty.len, 0);
    // An empty file still yields a buffer, which the caller frees like a filled one.
    EXPECT_NE(empty.ptr, nullptr);
    free(empty.ptr);

    int before = next_fd();
    String none = {nullptr, -1};
    EXPECT_EQ(file_read_all(str(dir + "/missing"), &none), -1);
    EXPECT_EQ(file_read_all(str(dir), &none), -1);
    // A failed read leaves the caller's String as it was, here with the length -1 set above.
    EXPECT_EQ(none.len, -1);
    EXPECT_EQ(next_fd(), before);
}
