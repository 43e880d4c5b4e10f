// SPDX-License-Identifier: ISC
// Line set-up, the toggle and the sampler against a libgpiod stand-in. Built
// once per back end, each with the stand-in of its API.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <thread>

#include "dio/dio.h"
#include "dio/line.h"
#include "fake_gpiod.h"
#include "timer/timer_hooks.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

class Dio : public testing::Test {
  protected:
    void SetUp() override {
        fake_gpiod_reset();
        cached_di.store(0);
        cached_do.store(0);
        running.store(true);
    }
    void TearDown() override {
        dio_lines_close();
    }
};

struct OpenCase {
    const char *what;
    void (*arrange)();
    // The whole of standard error, with each %s standing for the C library's
    // own text for error (glibc and musl word some errors differently).
    const char *report;
    int error;
    bool do_ok, di_ok;
    int do_closes, di_closes; // after dio_lines_close
};

const OpenCase open_cases[] = {
    {"both lines", [] {}, "", 0, true, true, 1, 1},
    {"no chip0", [] { fake_lines[0].chip_present = false; }, "Failed to open gpiochip0: %s\n",
     ENOENT, false, true, 0, 1},
    {"no line 2", [] { fake_lines[0].line_present = false; },
     "Failed to get output line on chip0: %s\n", EINVAL, false, true, 1, 1},
    {"output busy", [] { fake_lines[0].request_errno = EBUSY; },
     "Failed to request output line on chip0: %s\n", EBUSY, false, true, 1, 1},
    {"no chip1", [] { fake_lines[1].chip_present = false; }, "Failed to open gpiochip1: %s\n",
     ENOENT, true, false, 1, 0},
    {"no line 5", [] { fake_lines[1].line_present = false; },
     "Failed to get input line on chip1: %s\n", EINVAL, true, false, 1, 1},
    {"input busy", [] { fake_lines[1].request_errno = EBUSY; },
     "Failed to request input line on chip1: %s\n", EBUSY, true, false, 1, 1},
    {"no chips at all",
     [] {
         fake_lines[0].chip_present = false;
         fake_lines[1].chip_present = false;
     },
     "Failed to open gpiochip0: %s\n"
     "Failed to open gpiochip1: %s\n",
     ENOENT, false, false, 0, 0},
};

// The report with every %s replaced by strerror(error).
std::string report_text(const char *report, int error) {
    std::string text = report;
    for (size_t at; (at = text.find("%s")) != std::string::npos;)
        text.replace(at, 2, strerror(error));
    return text;
}

TEST_F(Dio, OpenReportsEachFailureAndKeepsTheOtherSide) {
    for (const OpenCase &c : open_cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.arrange();
        CaptureStderr();
        dio_lines_open();
        EXPECT_EQ(GetCapturedStderr(), report_text(c.report, c.error));
        EXPECT_EQ(dio_line_ready(DIO_DO), c.do_ok);
        EXPECT_EQ(dio_line_ready(DIO_DI), c.di_ok);
        // DO: line 2, an active-low output that starts at logical 0; DI:
        // line 5, an active-low input; both for "sms_gpio".
        if (c.do_ok) {
            EXPECT_EQ(fake_lines[0].offset, 2u);
            EXPECT_TRUE(fake_lines[0].output);
            EXPECT_TRUE(fake_lines[0].active_low);
            EXPECT_EQ(fake_lines[0].other_flags, 0);
            EXPECT_EQ(fake_lines[0].initial, 0);
            EXPECT_EQ(fake_lines[0].value.load(), 0);
            EXPECT_EQ(fake_lines[0].consumer, "sms_gpio");
        }
        if (c.di_ok) {
            EXPECT_EQ(fake_lines[1].offset, 5u);
            EXPECT_FALSE(fake_lines[1].output);
            EXPECT_TRUE(fake_lines[1].active_low);
            EXPECT_EQ(fake_lines[1].other_flags, 0);
            EXPECT_EQ(fake_lines[1].consumer, "sms_gpio");
        }
        dio_lines_close();
        // A requested line is released; an open chip is closed, even when
        // its line could not be had.
        EXPECT_EQ(fake_lines[0].releases, c.do_ok ? 1 : 0);
        EXPECT_EQ(fake_lines[1].releases, c.di_ok ? 1 : 0);
        EXPECT_EQ(fake_lines[0].closes, c.do_closes);
        EXPECT_EQ(fake_lines[1].closes, c.di_closes);
        // Nothing uses a line once it is released.
        EXPECT_FALSE(dio_line_ready(DIO_DO));
        EXPECT_FALSE(dio_line_ready(DIO_DI));
    }
}

struct ToggleCase {
    const char *what;
    bool line;
    int value;
    int get_errno, set_errno;
    const char *out, *err;
    int after;
};

const ToggleCase toggle_cases[] = {
    {"from 1", true, 1, 0, 0, "Toggling DO......\nCurrent value: 1\nToggled value: 0\n", "", 0},
    {"from 0", true, 0, 0, 0, "Toggling DO......\nCurrent value: 0\nToggled value: 1\n", "", 1},
    {"no line", false, 0, 0, 0, "Toggling DO......\nError: Output line not initialized\n", "", 0},
    {"read fails", true, 1, EIO, 0, "Toggling DO......\n",
     "Failed to read current DO value: Input/output error\n", 1},
    {"set fails", true, 1, 0, EPERM, "Toggling DO......\nCurrent value: 1\n",
     "Failed to set DO value: Operation not permitted\n", 1},
};

TEST_F(Dio, ToggleInvertsAndAlwaysRemovesItsTimer) {
    for (const ToggleCase &c : toggle_cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        fake_lines[0].chip_present = c.line;
        CaptureStderr();
        dio_lines_open();
        GetCapturedStderr();
        fake_lines[0].value = c.value;
        fake_lines[0].get_errno = c.get_errno;
        fake_lines[0].set_errno = c.set_errno;
        // Never fires by itself: the test plays the timer thread.
        Timer *t = timer_add(0, do_toggle_cb, 0, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(timer_count(), 1);
        CaptureStdout();
        CaptureStderr();
        do_toggle_cb(t, nullptr);
        EXPECT_EQ(GetCapturedStdout(), c.out);
        EXPECT_EQ(GetCapturedStderr(), c.err);
        EXPECT_EQ(fake_lines[0].value.load(), c.after);
        EXPECT_EQ(timer_count(), 0);
        dio_lines_close();
    }
}

// Starts the sampler thread and waits until it has requested DO.
void start_sampler(pthread_t *sampler) {
    ASSERT_EQ(pthread_create(sampler, nullptr, dio_sampler_main, nullptr), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!dio_line_ready(DIO_DO) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(dio_line_ready(DIO_DO));
}

TEST_F(Dio, SamplerCachesGoodReadsOnlyAndStopsWithinASecond) {
    fake_lines[1].value = 1;
    pthread_t sampler;
    ASSERT_NO_FATAL_FAILURE(start_sampler(&sampler));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Requesting DO drove it to 0; now the "pin" goes to 1.
    fake_lines[0].value = 1;
    while ((cached_di.load() != 1 || cached_do.load() != 1) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(cached_di.load(), 1);
    EXPECT_EQ(cached_do.load(), 1);

    // Failed reads leave the caches as they were.
    fake_lines[0].get_errno = EIO;
    fake_lines[1].get_errno = EIO;
    fake_lines[0].value = 0;
    fake_lines[1].value = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_EQ(cached_di.load(), 1);
    EXPECT_EQ(cached_do.load(), 1);

    auto stop = std::chrono::steady_clock::now();
    running.store(false);
    pthread_join(sampler, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::milliseconds(1500));
    dio_lines_close();
}

// Every thread that uses DO at once: the bus thread's set and read-back, the
// timer thread's toggle and the sampler. Each call on the stand-in's line
// lasts a while, so two calls that are not kept apart are seen to overlap.
TEST_F(Dio, CallsOnALineNeverOverlap) {
    fake_lines[0].call_us = 200;
    fake_lines[1].call_us = 200;
    pthread_t sampler;
    ASSERT_NO_FATAL_FAILURE(start_sampler(&sampler));

    // Long enough for the sampler's next pass to fall among the others.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);
    CaptureStdout();
    std::thread bus([&] {
        for (int i = 0; std::chrono::steady_clock::now() < until; i++) {
            int readback;
            EXPECT_TRUE(dio_do_set(i & 1, &readback));
            EXPECT_GE(readback, 0);
        }
    });
    std::thread toggler([&] {
        while (std::chrono::steady_clock::now() < until) {
            Timer *t = timer_add(0, do_toggle_cb, 0, nullptr);
            do_toggle_cb(t, nullptr);
        }
    });
    bus.join();
    toggler.join();
    GetCapturedStdout();
    running.store(false);
    pthread_join(sampler, nullptr);
    EXPECT_EQ(fake_lines[0].overlaps.load(), 0);
    EXPECT_EQ(fake_lines[1].overlaps.load(), 0);
    EXPECT_EQ(timer_count(), 0);
}

} // namespace
