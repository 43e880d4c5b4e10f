// SPDX-License-Identifier: ISC
// The event loop ends on SIGINT and SIGTERM, loses no signal that comes
// before it runs, and uloop_done puts the old signal handling back.
#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

extern "C" {
#include <libubox/uloop.h>
}

namespace {

class Uloop : public testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        ASSERT_EQ(uloop_init(), 0);
    }
    void TearDown() override {
        uloop_done();
    }
};

TEST_P(Uloop, SignalWhileRunningEndsTheLoop) {
    std::thread sender([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(getpid(), GetParam());
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(uloop_run_timeout(10000), 0);
    sender.join();
    EXPECT_TRUE(uloop_cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_P(Uloop, SignalBeforeRunIsNotLost) {
    raise(GetParam());
    auto start = std::chrono::steady_clock::now();
    uloop_run_timeout(5000);
    EXPECT_TRUE(uloop_cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

INSTANTIATE_TEST_SUITE_P(Signals, Uloop, testing::Values(SIGTERM, SIGINT));

std::atomic<int> custom_hits{0};
void custom_handler(int) {
    custom_hits++;
}

TEST(UloopDone, RestoresPreviousHandlers) {
    signal(SIGTERM, custom_handler);
    ASSERT_EQ(uloop_init(), 0);
    uloop_done();
    raise(SIGTERM);
    EXPECT_EQ(custom_hits.load(), 1);
    signal(SIGTERM, SIG_DFL);
}

TEST(UloopFd, CallbackRunsWhenReadableAndTimeoutReturns) {
    ASSERT_EQ(uloop_init(), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    static int reads;
    reads = 0;
    uloop_fd ufd = {};
    ufd.fd = p[0];
    ufd.cb = [](uloop_fd *u, unsigned int events) {
        char c;
        if ((events & ULOOP_READ) && read(u->fd, &c, 1) == 1)
            reads++;
    };
    ASSERT_EQ(uloop_fd_add(&ufd, ULOOP_READ | ULOOP_BLOCKING), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    uloop_run_timeout(200);
    EXPECT_EQ(reads, 1);
    EXPECT_FALSE(uloop_cancelled);
    uloop_done();
    close(p[0]);
    close(p[1]);
}

// A descriptor whose peer hung up is out of the loop by the time its
// callback runs, so a handler that does not end the loop is not called again.
TEST(UloopFd, HungUpDescriptorLeavesBeforeItsCallback) {
    ASSERT_EQ(uloop_init(), 0);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    static int calls;
    static bool registered_in_cb;
    calls = 0;
    uloop_fd ufd = {};
    ufd.fd = sv[0];
    ufd.cb = [](uloop_fd *u, unsigned int) {
        calls++;
        registered_in_cb = u->registered;
    };
    ASSERT_EQ(uloop_fd_add(&ufd, ULOOP_READ | ULOOP_BLOCKING), 0);
    close(sv[1]);
    uloop_run_timeout(200);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(registered_in_cb);
    EXPECT_TRUE(ufd.error);
    uloop_done();
    close(sv[0]);
}

// Timeouts run from the loop in the order they fall due; a cancelled one
// never runs, and one set from a callback runs on a later pass.
TEST(UloopTimeout, RunInDueOrder) {
    ASSERT_EQ(uloop_init(), 0);
    static std::string order;
    order.clear();
    static const struct Case {
        int ms;
        char tag;
    } cases[] = {{30, 'c'}, {0, 'a'}, {10, 'b'}, {20, 'x'}};
    static uloop_timeout t[4], again;
    for (int i = 0; i < 4; i++) {
        t[i] = {};
        t[i].cb = [](uloop_timeout *self) {
            order += cases[self - t].tag;
            if (cases[self - t].tag == 'c')
                uloop_timeout_set(&again, 0);
        };
        uloop_timeout_set(&t[i], cases[i].ms);
    }
    again = {};
    again.cb = [](uloop_timeout *) {
        order += 'd';
        uloop_end();
    };
    uloop_timeout_cancel(&t[3]);
    uloop_run_timeout(5000);
    EXPECT_EQ(order, "abcd");
    EXPECT_FALSE(t[0].pending);
    uloop_done();
}

} // namespace
