/*
** A library server running its wait loop on a thread of its own, for tests
** whose test thread plays the client. The loop is stopped by signalling its
** thread, which makes http_server_wait return 1.
*/
#ifndef HTTP_SERVER_TESTLOOP_H
#define HTTP_SERVER_TESTLOOP_H

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "src/server.h"

using ServerHandler = std::function<void(HTTP_Request *, HTTP_ResponseBuilder)>;

static inline void server_testloop_on_usr1(int) {}

struct ServerLoop {
    HTTP_Server *server = nullptr;
    std::thread thread;
    pthread_t id;
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::atomic<int> last_result{0};
    ServerHandler handler;

    void start(HTTP_Server *s, ServerHandler h)
    {
        struct sigaction sa = {};
        sa.sa_handler = server_testloop_on_usr1;
        sigaction(SIGUSR1, &sa, nullptr);
        server = s;
        handler = std::move(h);
        std::atomic<bool> started{false};
        thread = std::thread([this, &started] {
            id = pthread_self();
            started = true;
            for (;;) {
                HTTP_Request *req;
                HTTP_ResponseBuilder b;
                int r = http_server_wait(server, &req, &b);
                last_result = r;
                if (r < 0 || (r == 1 && stop)) break;
                if (r == 0) handler(req, b);
            }
            ended = true;
        });
        while (!started) usleep(1000);
    }
    void finish()
    {
        if (!thread.joinable()) return;
        stop = true;
        while (!ended) {
            pthread_kill(id, SIGUSR1);
            usleep(5000);
        }
        thread.join();
    }
};

#endif
