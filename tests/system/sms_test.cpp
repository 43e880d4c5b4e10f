// SPDX-License-Identifier: ISC
// SMS commands through the real broker and daemon. This machine has no
// GPIO chips, so the daemon runs without lines here.
#include <chrono>
#include <regex>
#include <unistd.h>

#include "daemon_fixture.h"

namespace {

const std::string spool = "/var/spool/sms/outgoing";

class SmsTest : public DaemonTest {
  protected:
    void SetUp() override {
        DaemonTest::SetUp();
        sandbox::clear_dir(spool);
        start_daemon();
    }

    sandbox::Result sms(const std::string &msg, const std::string &number = "+100") {
        return ubus({"call", "ubus_dio_obj", "ubus_dio_method", call_json(msg, number)});
    }

    std::vector<std::string> replies() {
        std::vector<std::string> out;
        for (auto &f : sandbox::list_dir(spool))
            out.push_back(sandbox::read_file(spool + "/" + f));
        return out;
    }
};

const char *const processing = "{\n\t\"status\": \"Request is being processed!\"\n}\n";

// Every text gets the bus reply at once and one reply file; without lines
// a "do" cannot be carried out, and the status shows the caches' zeros.
TEST_F(SmsTest, TextsAndTheirReplyFiles) {
    struct Case {
        const char *text;
        const char *reply;
    } cases[] = {
        {"do 1", "To: +100\n\nError: GPIO Hardware Not Active"},
        {"get dio status", "To: +100\n\nDIO STATUS DO: 0, DI: 0"},
        {"set 1", "To: +100\n\n[ERROR] INVALID COMMAND: ERROR: Invalid command 'set'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        sandbox::clear_dir(spool);
        sandbox::Result r = sms(c.text);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, processing);
        EXPECT_EQ(replies(), std::vector<std::string>{c.reply});
    }
}

TEST_F(SmsTest, MalformedCallsGetInvalidArgumentAndNoFile) {
    const char *bad[] = {
        "{\"msg\":\"do 1\"}",
        "{\"number\":\"+1\"}",
        "{\"msg\":1,\"number\":\"+1\"}",
        "{\"msg\":\"do 1\",\"number\":[\"+1\"]}",
        "{}",
    };
    for (const char *json : bad) {
        sandbox::Result r = ubus({"call", "ubus_dio_obj", "ubus_dio_method", json});
        EXPECT_EQ(r.status, 254) << json;
        EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
                  std::string("Command failed: ubus call ubus_dio_obj ubus_dio_method ") + json +
                      " (Invalid argument)\n");
    }
    EXPECT_TRUE(replies().empty());
    EXPECT_NE(out().find("Receive msg from caller: Missing msg or number fields\n"),
              std::string::npos);
}

TEST_F(SmsTest, BusReplyComesAfterEverySpoolFile) {
    auto start = std::chrono::steady_clock::now();
    sandbox::Result r = sms("do 0", "+1,+2");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.out, processing);
    // Both files exist the moment the caller has its answer, after the
    // 2-second pause that follows each recipient.
    EXPECT_EQ(replies().size(), 2u);
    EXPECT_GE(took, std::chrono::milliseconds(3900));
}

TEST_F(SmsTest, TimedCommandTogglesLaterAndLeavesNoTimer) {
    int fds_before = sandbox::fd_count(daemon.pid);
    sandbox::Result r = sms("do 1 2");
    auto replied = std::chrono::steady_clock::now();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(out().find(",toggle timeout=2\n"), std::string::npos);
    ASSERT_TRUE(
        sandbox::wait_for_text(daemon.out_path, "Error: Output line not initialized", 10000));
    auto took = std::chrono::steady_clock::now() - replied;
    // The 2 s of timeout run from the bus reply, which follows the reply
    // file and the pause after it.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_NE(out().find("Toggling DO......\nError: Output line not initialized\n"),
              std::string::npos);
    // The toggle's timer descriptor is closed again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (sandbox::fd_count(daemon.pid) != fds_before &&
           std::chrono::steady_clock::now() < deadline)
        usleep(10000);
    EXPECT_EQ(sandbox::fd_count(daemon.pid), fds_before);
}

TEST_F(SmsTest, SigtermWithToggleOutstandingExitsZero) {
    sms("do 1 30");
    EXPECT_EQ(stop_daemon(), 0) << err();
    EXPECT_EQ(out().find("Toggling DO"), std::string::npos);
    // Nothing is lost without a word: the log tells of the toggle dropped.
    std::smatch m;
    std::string log = out();
    ASSERT_TRUE(std::regex_search(
        log, m,
        std::regex("\nToggle dropped at shutdown: due in ([0-9]+)\\.[0-9]{3} s, DO not "
                   "readable\n")))
        << log;
    EXPECT_GE(std::stoi(m[1]), 20);
    EXPECT_LE(std::stoi(m[1]), 29);
}

} // namespace
