/*
** Test support shared by the library's socket and server tests and the
** forum process tests: blocking peers on the loopback interface, driven
** from the test thread, and the framing of one HTTP/1.1 reply by its
** Content-Length (a reply without one has an empty body), so that every
** test reads a reply off the wire the same way.
*/
#ifndef LOOPBACK_TESTUTIL_H
#define LOOPBACK_TESTUTIL_H

#include <arpa/inet.h>
#include <ctype.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

/* The IPv4 address ip:port (port 0: any free port, for bind). */
inline sockaddr_in loopback_address(uint16_t port, const char *ip = "127.0.0.1")
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

/* A blocking client connected to ip:port, or -1. */
inline int connect_loopback(uint16_t port, const char *ip = "127.0.0.1")
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback_address(port, ip);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Sends all of data; false once the peer takes no more. */
inline bool send_all(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += (size_t)n;
    }
    return true;
}

/* Closes with an RST instead of a FIN: the peer sees a reset. */
inline void close_with_reset(int fd)
{
    linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd);
}

/* The value of the first header called name (in any case) in head, the
** status line and header lines with their CR LFs; "" if there is none. */
inline std::string http_header_value(const std::string &head, const std::string &name)
{
    std::string lower_head;
    for (char c : head) lower_head += (char)tolower((unsigned char)c);
    std::string key = "\r\n";
    for (char c : name) key += (char)tolower((unsigned char)c);
    key += ":";
    size_t at = lower_head.find(key);
    if (at == std::string::npos) return "";
    size_t start = at + key.size();
    while (start < head.size() && head[start] == ' ') start++;
    size_t end = head.find("\r\n", start);
    return head.substr(start, end - start);
}

/* How many bytes at the front of buf make one whole reply, head and
** Content-Length bytes of body; std::string::npos while it is incomplete. */
inline size_t http_reply_length(const std::string &buf)
{
    size_t head_end = buf.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::string::npos;
    std::string cl = http_header_value(buf.substr(0, head_end + 2), "Content-Length");
    size_t length = head_end + 4 + (cl.empty() ? 0 : strtoul(cl.c_str(), nullptr, 10));
    return buf.size() < length ? std::string::npos : length;
}

#endif
