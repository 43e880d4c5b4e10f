// SPDX-License-Identifier: ISC
// Soak: 20,000 gpio status calls over one connection while 20 SMS
// commands to one recipient take their real 2-second pauses, through the
// real broker and daemon. Afterwards the daemon holds the descriptors it
// held before, and (outside sanitizer builds, whose allocators keep freed
// memory on purpose) about the memory it held before.
#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

#include "bus_client.h"
#include "system/daemon_fixture.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool soak_sanitized = true;
#else
constexpr bool soak_sanitized = false;
#endif

namespace {

const std::string spool = "/var/spool/sms/outgoing";
constexpr int GPIO_CALLS = 20000;
constexpr int SMS_CALLS = 20;
// Allowed growth of the resident set. A leak of even 16 bytes per gpio
// call would be 300 KiB.
constexpr long RSS_MARGIN_KIB = 128;

TEST_F(DaemonTest, SoakKeepsMemoryAndDescriptors) {
    sandbox::clear_dir(spool);
    start_daemon();
    BusClient gpio_client, sms_client;
    ASSERT_TRUE(gpio_client.connect());
    ASSERT_TRUE(sms_client.connect());
    uint32_t gpio = gpio_client.lookup("gpio");
    uint32_t dio = sms_client.lookup("ubus_dio_obj");
    ASSERT_NE(gpio, 0u);
    ASSERT_NE(dio, 0u);

    // Warm up every path once, so that buffers allocated once for good
    // (stdio, the event loop, the timer service) are in the baseline.
    int di = -1, dov = -1;
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(gpio_client.gpio_status(gpio, &di, &dov), 0);
    std::string reply;
    ASSERT_EQ(sms_client.sms(dio, "do 1 1", "+100", &reply), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // the toggle fires
    int fds_before = sandbox::fd_count(daemon.pid);
    long rss_before = proc_rss_kib(daemon.pid);
    ASSERT_GT(fds_before, 0);
    ASSERT_GT(rss_before, 0);

    // The SMS commands run on their own connection; the gpio calls queue
    // up behind each 2-second pause and go on between them.
    const char *texts[] = {"do 1", "get dio status", "do 0 1", "bogus words", "do 1 0"};
    std::atomic<int> sms_failed{0};
    std::thread sms_thread([&] {
        std::string r;
        for (int i = 0; i < SMS_CALLS; i++) {
            if (sms_client.sms(dio, texts[i % 5], "+100", &r) != 0 ||
                r != "Request is being processed!")
                sms_failed++;
        }
    });
    int gpio_failed = 0;
    for (int i = 0; i < GPIO_CALLS; i++) {
        if (gpio_client.gpio_status(gpio, &di, &dov) != 0 || di != 0 || dov != 0)
            gpio_failed++;
    }
    sms_thread.join();
    EXPECT_EQ(gpio_failed, 0);
    EXPECT_EQ(sms_failed.load(), 0);
    // Timers of the last commands have fired.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    EXPECT_EQ(sandbox::fd_count(daemon.pid), fds_before);
    long rss_after = proc_rss_kib(daemon.pid);
    RecordProperty("rss_before_kib", (int)rss_before);
    RecordProperty("rss_after_kib", (int)rss_after);
    printf("daemon resident set: %ld KiB before, %ld KiB after\n", rss_before, rss_after);
    if (!soak_sanitized) {
        EXPECT_LE(rss_after, rss_before + RSS_MARGIN_KIB);
    }

    // One complete reply per command, warm-up included.
    auto files = sandbox::list_dir(spool);
    EXPECT_EQ(files.size(), (size_t)SMS_CALLS + 1);
    for (auto &f : files) {
        EXPECT_NE(f[0], '.') << f;
        EXPECT_EQ(sandbox::read_file(spool + "/" + f).rfind("To: +100\n\n", 0), 0u) << f;
    }
    EXPECT_EQ(stop_daemon(), 0) << err();
}

} // namespace
