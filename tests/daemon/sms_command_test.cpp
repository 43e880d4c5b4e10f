// SPDX-License-Identifier: ISC
// handle_sms_command, one branch at a time, against a libgpiod stand-in
// (built once per back end) and the real spool directory of the test's
// namespace.
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "daemon/sms_command.h"
#include "dio/dio.h"
#include "fake_gpiod.h"
#include "sandbox.h"
#include "spool/spool.h"
#include "spool/spool_hooks.h"
#include "timer/timer_hooks.h"

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// SetUp empties this directory and run reads every file in it as a reply, so each case counts its
// reply files from zero.
const std::string spool = "/var/spool/sms/outgoing";

class SmsCommand : public testing::Test {
  protected:
    void SetUp() override {
        spool_pause_s = 0;
        // The records are reset before dio_lines_open, so the open sees present chips and lines; a
        // case's arrange can then break them afterwards.
        fake_gpiod_reset();
        dio_lines_open();
        // Zeroed caches make the status reply depend only on what a case's arrange stores.
        cached_di.store(0);
        cached_do.store(0);
        sandbox::clear_dir(spool);
    }
    // The loops below call this by hand before each case, so it must also work on a fixture that
    // SetUp has only just set up.
    void TearDown() override {
        dio_lines_close();
        // Any toggle timer a case left behind.
        timer_service_stop();
    }

    // Runs one command; returns the log and the bodies of the reply files.
    std::string run(const char *text, const char *number, std::vector<std::string> *bodies) {
        // Each reply body is what follows the first blank line, e.g. "To: +1\n\nDO Value 1 Set
        // Successfully" gives "DO Value 1 Set Successfully"; a file with no blank line counts
        // whole. Bodies are appended, and the spool is not emptied between calls, so a second run
        // reads the first run's files again.
        CaptureStdout();
        handle_sms_command(text, number);
        std::string log = GetCapturedStdout();
        for (auto &f : sandbox::list_dir(spool)) {
            std::string content = sandbox::read_file(spool + "/" + f);
            size_t body = content.find("\n\n");
            bodies->push_back(body == std::string::npos ? content : content.substr(body + 2));
        }
        return log;
    }
};

// One command's expected outcome: the single reply body, a substring to find in the log, and the
// logical value of DO afterwards.
struct Case {
    const char *what;
    const char *text;
    void (*arrange)();
    const char *reply;
    const char *log; // a part of the log, in order
    // Expected value of fake_lines[0] after the command.
    int do_after;
};

// In "set, read back fails" the set itself lands, so DO ends at 1 while the reply shows -1; in "no
// output line" the lines are closed first, so DO is never touched and stays 0.
const Case cases[] = {
    {"rejected text", "do 5", [] {},
     "[ERROR] INVALID COMMAND: ERROR: Value must be 0 or 1, got '5'",
     "MSG='do 5'\nPhone Number='+1'\nERROR: Value must be 0 or 1, got '5'\nCommand is INVALID\n",
     0},
    {"set, read back equal", "do 1", [] {}, "DO Value 1 Set Successfully",
     "SET_DIO: pin='DO', value=1Processing SMS for: +1\n", 1},
    {"set, read back different", "do 1", [] { fake_lines[0].set_ignored = true; },
     "DO Value 0 Set Failed", "SET_DIO: pin='DO', value=1", 0},
    {"set, read back fails", "do 1", [] { fake_lines[0].get_errno = EIO; },
     "DO Value -1 Set Failed", "SET_DIO: pin='DO', value=1", 1},
    {"no output line", "do 1", [] { dio_lines_close(); }, "Error: GPIO Hardware Not Active",
     "SET_DIO: pin='DO', value=1 [ERROR] GPIO Output not initialized\n", 0},
    {"status, DO first", "get dio status",
     [] {
         // The status reply reads these caches, not the line, so DO 1 and DI 0 here show which
         // field comes first.
         cached_do.store(1);
         cached_di.store(0);
     },
     "DIO STATUS DO: 1, DI: 0", "GET_STATUS\n", 0},
};

TEST_F(SmsCommand, EachBranchRepliesAndLogs) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture runs SetUp and TearDown only once around the whole test, so each case resets
        // itself; the timer count of 0 checks that none of these commands leaves a toggle pending.
        TearDown();
        SetUp();
        c.arrange();
        std::vector<std::string> bodies;
        std::string log = run(c.text, "+1", &bodies);
        EXPECT_EQ(bodies, std::vector<std::string>{c.reply});
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(fake_lines[0].value.load(), c.do_after);
        EXPECT_EQ(timer_count(), 0);
    }
}

// The timeout is logged after the reply files are written; only a timeout
// above 0 leaves a toggle timer.
TEST_F(SmsCommand, TimeoutLineAndToggleTimer) {
    struct TimeoutCase {
        const char *text;
        const char *reply;
        const char *line;
        // Toggle timers expected afterwards: one for a timeout of 30, none for 0 or for no
        // timeout.
        int timers;
        int do_after;
    } cases[] = {
        {"do 1 30", "DO Value 1 Set Successfully", ",toggle timeout=30\n", 1, 1},
        {"do 1 0", "DO Value 1 Set Successfully", ",toggle timeout=0\n", 0, 1},
        {"do 0", "DO Value 0 Set Successfully", " (no timeout)\n", 0, 0},
    };
    for (const TimeoutCase &c : cases) {
        SCOPED_TRACE(c.text);
        TearDown();
        SetUp();
        std::vector<std::string> bodies;
        std::string log = run(c.text, "+1", &bodies);
        EXPECT_EQ(bodies, std::vector<std::string>{c.reply});
        size_t created = log.find("Created: ");
        ASSERT_NE(created, std::string::npos) << log;
        // If the timeout line were absent, find would return npos and this would pass on its own;
        // the next check covers that case.
        EXPECT_LT(created, log.find(c.line)) << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_EQ(timer_count(), c.timers);
        EXPECT_EQ(fake_lines[0].value.load(), c.do_after);
    }
}

TEST_F(SmsCommand, SeveralRecipientsGetOneFileEach) {
    std::vector<std::string> bodies;
    // The list mixes ", " and "," between numbers; each of the three must get its own file.
    run("do 1", "+1, +2,+3", &bodies);
    EXPECT_EQ(bodies, std::vector<std::string>(3, "DO Value 1 Set Successfully"));
    std::vector<std::string> to;
    // The first six characters are the "To: " header with a two-character number; sorting removes
    // any dependence on the order list_dir returns.
    for (auto &f : sandbox::list_dir(spool))
        to.push_back(sandbox::read_file(spool + "/" + f).substr(0, 6));
    std::sort(to.begin(), to.end());
    EXPECT_EQ(to, (std::vector<std::string>{"To: +1", "To: +2", "To: +3"}));
}

// The two fields come from the caller: they cannot start log lines of their
// own, and a huge one cannot flood the log.
TEST_F(SmsCommand, LoggedFieldsAreEscapedAndCut) {
    // A newline followed by text shaped like the spool's own Created line; logged raw, it would
    // look like a real entry.
    const std::string forged = "\nCreated: /var/spool/sms/outgoing/sms_FORGED.txt";
    const std::string huge(120 * 1024, 'x');
    // 120 * 1024 = 122880, so the note reads " (cut at 1024 of 122880 bytes)" for both fields.
    const std::string cut_note = " (cut at 1024 of " + std::to_string(huge.size()) + " bytes)";
    struct FieldCase {
        const char *what;
        std::string text, number;
        std::string msg_line, number_line;
    } cases[] = {
        {"newline in the text", "do 1" + forged, "+1",
         "MSG='do 1\\nCreated: /var/spool/sms/outgoing/sms_FORGED.txt'\n", "Phone Number='+1'\n"},
        {"control characters in the number", "get dio status", "+1\r\n\x1b[2J",
         "MSG='get dio status'\n", "Phone Number='+1\\r\\n\\x1B[2J'\n"},
        {"huge fields", huge, huge, "MSG='" + huge.substr(0, 1024) + "'" + cut_note + "\n",
         "Phone Number='" + huge.substr(0, 1024) + "'" + cut_note + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        std::vector<std::string> bodies;
        std::string log = run(c.text.c_str(), c.number.c_str(), &bodies);
        // rfind at position 0 returns 0 only if the log starts with the MSG line immediately
        // followed by the Phone Number line.
        EXPECT_EQ(log.rfind(c.msg_line + c.number_line, 0), 0u) << log.substr(0, 3000);
        EXPECT_EQ(log.find("\nCreated: /var/spool/sms/outgoing/sms_FORGED"), std::string::npos);
        // Two fields cut to 1024 bytes each, plus their notes and the rest of the log, must stay
        // under this bound, far below the 240 KiB that was passed in.
        EXPECT_LT(log.size(), 8000u);
    }
}

// A timed command that finds the timer service full still sets DO and
// answers, but says in the log that no toggle will come.
TEST_F(SmsCommand, RefusedToggleIsLogged) {
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    // The soft limit leaves the timer service room for one timer, so the first timed command gets
    // one and the second is refused.
    low.rlim_cur = TIMER_FD_HEADROOM + 1; // room for one timer
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<std::string> bodies;
    std::string first = run("do 1 30", "+1", &bodies);
    // The same bodies vector collects both runs; only the logs and the line's value are checked.
    std::string second = run("do 0 30", "+1", &bodies);
    // Restored before the checks below, so a failing check cannot leave later tests with the low
    // limit.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // Only the first command's timer is pending; the refused one added none.
    EXPECT_EQ(timer_count(), 1);
    EXPECT_EQ(first.find("[ERROR]"), std::string::npos) << first;
    EXPECT_NE(second.find(",toggle timeout=30\n[ERROR] Toggle not scheduled: too many toggles "
                          "pending\n"),
              std::string::npos)
        << second;
    // The refused command still set DO to 0.
    EXPECT_EQ(fake_lines[0].value.load(), 0);
}

} // namespace
