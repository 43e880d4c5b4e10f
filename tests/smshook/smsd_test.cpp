// SPDX-License-Identifier: ISC
// The receiving side end to end: the real SMS service (smsd) on a simulated
// GSM modem, the hook as its event handler, the real broker and daemon.
// An SMS is put into the modem's store; its reply is taken from what smsd
// sends back through the modem.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <thread>

#include "modem.h"
#include "system/daemon_fixture.h"

namespace {

using namespace std::chrono_literals;

const char *const SMSD = "/usr/sbin/smsd";
const std::string spool = "/var/spool/sms";
const char *const FRIEND = "4917000001";  // on the list as "+4917000001"
const char *const FRIEND2 = "4917000002"; // on the list as "004917000002"
// A sender that matches no allow_number entry in any spelling; it drives the refusal case.
const char *const STRANGER = "4917999999";

// One SMS to put into the modem's store; ucs2 is handed to modem.inject to choose the encoding.
struct Sms {
    const char *from;
    const char *text;
    bool ucs2;
};

// One step of the table-driven test, run in table order against the same smsd, modem and daemon.
// An empty replies list means the SMS must be refused. Each reply is checked as a prefix of the
// text actually sent.
struct Case {
    const char *name;
    const char *pin; // configured PIN; empty for none
    std::vector<Sms> sms;
    std::vector<const char *> replies; // in order, each to the sender of the SMS it answers
    const char *daemon_sees;           // the text as the daemon logs it, or null
    const char *hook_says;             // a line of the hook's log, or null
};

const std::string processing = "Request is being processed!";

// Runs one smsd for the whole test. The hook, modem and configuration files live in the fixture's
// dir, and the spool lives under /var/spool/sms.
class SmsdTest : public DaemonTest {
  protected:
    GsmModem modem;
    sandbox::Proc smsd;

    // The order matters: the daemon and the modem are started and all configuration is written
    // before smsd is spawned, because smsd reads smsd.conf and opens dir/modem as its device at
    // start.
    void SetUp() override {
        DaemonTest::SetUp();
        // The return value of mkdir is ignored, so a directory that already exists is harmless;
        // these are the spool subdirectories that smsd.conf names besides outgoing.
        for (const char *d : {"checked", "failed", "incoming", "sent"})
            mkdir((spool + "/" + d).c_str(), 0755);
        start_daemon();
        std::string why;
        // The modem must be listening before smsd starts, since the [GSM1] device line points at
        // this path.
        ASSERT_TRUE(modem.start(dir + "/modem", &why)) << why;
        // The wrapper forwards smsd's event-handler arguments unchanged with "$@" and only adds
        // fixed config and log paths. This lets each step rewrite textgate.conf without touching
        // smsd.conf.
        write(dir + "/hook.sh", "#!/bin/sh\nexec " + sandbox::bin("textgate-sms") + " -c " + dir +
                                    "/textgate.conf -l " + dir + "/hook.log \"$@\"\n");
        // smsd runs the event handler as a program, so the script must be executable.
        chmod((dir + "/hook.sh").c_str(), 0755);
        // Starts with no PIN; each step rewrites the file again through config(c.pin).
        config("");
        write(dir + "/smsd.conf", "devices = GSM1\n"
                                  "logfile = " +
                                      dir +
                                      "/smsd.log\n"
                                      "loglevel = 7\n"
                                      "logtime_ms = yes\n"
                                      "outgoing = " +
                                      spool +
                                      "/outgoing\n"
                                      "checked = " +
                                      spool +
                                      "/checked\n"
                                      "failed = " +
                                      spool +
                                      "/failed\n"
                                      "incoming = " +
                                      spool +
                                      "/incoming\n"
                                      "sent = " +
                                      spool +
                                      "/sent\n"
                                      "delaytime = 1\n"
                                      "notifier = yes\n"
                                      "eventhandler = " +
                                      dir +
                                      "/hook.sh\n"
                                      "\n[GSM1]\n"
                                      "device = " +
                                      dir +
                                      "/modem\n"
                                      "incoming = yes\n"
                                      // One AT command less per poll each:
                                      // see the README's Performance section.
                                      "pre_init = no\n"
                                      "check_network = 0\n");
        // Each option is joined to its value with no space ("-c" + path), matching how these flags
        // are passed here.
        smsd = sandbox::spawn({SMSD, "-t", "-c" + dir + "/smsd.conf", "-p" + dir + "/smsd.pid",
                               "-i" + dir + "/smsd.info"},
                              dir, "smsd");
        // No case runs until smsd has logged its first empty poll of the modem. Otherwise the
        // first injected SMS would race its startup. The wait is up to 20 s, and on timeout the
        // whole log is printed.
        ASSERT_TRUE(sandbox::wait_for_text(dir + "/smsd.log", "No SMS received", 20000))
            << sandbox::read_file(dir + "/smsd.log");
    }

    // Teardown runs in reverse order of setup: smsd first, then the modem it talks to, then the
    // base fixture.
    void TearDown() override {
        // smsd stops its modem handler and notifier on SIGTERM only.
        if (smsd.pid > 0) {
            kill(smsd.pid, SIGTERM);
            // A negative result means smsd did not exit within 20 s of SIGTERM, so it is killed
            // hard and reaped so that no process outlives the test.
            if (sandbox::wait_exit(smsd, 20000) < 0)
                sandbox::kill_and_reap(smsd);
        }
        modem.stop();
        DaemonTest::TearDown();
    }

    // Creates or truncates the file. Errors are not reported, so a failed write shows up later as
    // a missing or stale file.
    static void write(const std::string &path, const std::string &text) {
        std::ofstream(path) << text;
    }

    // The allow list is the same in every step: one entry written with "+" and one with "00",
    // while the senders inject bare digits. An empty pin writes no pin option at all, which is how
    // "no PIN" is expressed.
    void config(const std::string &pin) {
        std::string c = "config sms 'sms'\n"
                        "\tlist allow_number '+4917000001'\n"
                        "\tlist allow_number '004917000002'\n";
        if (!pin.empty())
            c += "\toption pin '" + pin + "'\n";
        write(dir + "/textgate.conf", c);
    }

    std::string hook_log() {
        return sandbox::read_file(dir + "/hook.log");
    }

    std::string smsd_log() {
        return sandbox::read_file(dir + "/smsd.log");
    }

    // Polls every 20 ms. ready is tested before the deadline, so a condition that is already true
    // passes even when limit is zero. It returns false only once the deadline has passed with
    // ready still false.
    template <class F> bool wait_until(F ready, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!ready()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Waits until the hook has logged for every SMS of the current step and
    // smsd has deleted them from the modem.
    bool all_handled(size_t hook_lines_before, size_t n) {
        // Each hook invocation adds at least one log line, so n SMS must raise the newline count
        // by n. modem.stored() == 0 additionally requires that smsd has deleted every injected
        // SMS.
        return wait_until(
            [&] {
                std::string log = hook_log();
                return (size_t)std::count(log.begin(), log.end(), '\n') >= hook_lines_before + n &&
                       modem.stored() == 0;
            },
            30s);
    }

    std::vector<std::string> spool_files(const char *sub) {
        return sandbox::list_dir(spool + "/" + sub);
    }
};

// Later steps see the state left by earlier ones, for example replies already in modem.sent().
// That is why the test snapshots counters before each step instead of resetting anything.
const std::vector<Case> cases = {
    {"do 1 from an allowed number",
     "",
     {{FRIEND, "do 1", false}},
     {"Error: GPIO Hardware Not Active"},
     "MSG='do 1'\n",
     "handed to the daemon: Request is being processed!"},
    {"status from the second allowed number, written with 00",
     "",
     {{FRIEND2, "get dio status", false}},
     {"DIO STATUS DO: 0, DI: 0"},
     nullptr,
     nullptr},
    {"a rejected text",
     "",
     {{FRIEND, "do 5", false}},
     {"[ERROR] INVALID COMMAND: ERROR: Value must be 0 or 1"},
     "MSG='do 5'\n",
     nullptr},
    {"quotes, backslashes, a line end and letters beyond ASCII arrive intact",
     "",
     {{FRIEND, "say \"hi\" \\ 'x'\nÄÖÜ äöü ß é", false}},
     {"[ERROR] INVALID COMMAND: "},
     "MSG='say \"hi\" \\ 'x'\\nÄÖÜ äöü ß é'\n",
     nullptr},
    {"a command in UCS2",
     "",
     {{FRIEND, "get dio status", true}},
     {"DIO STATUS DO: 0, DI: 0"},
     "MSG='get dio status'\n",
     nullptr},
    {"a UCS2 text beyond Latin arrives intact",
     "",
     {{FRIEND, "Привет 世界 😀 \"q\"", true}},
     {"[ERROR] INVALID COMMAND: "},
     "MSG='Привет 世界 😀 \"q\"'\n",
     nullptr},
    {"a sender not on the list",
     "",
     {{STRANGER, "do 1", false}},
     {},
     nullptr,
     "refused SMS from \"4917999999\": sender not on the allow-list"},
    {"a PIN is set and the text has none",
     "4711",
     {{FRIEND, "do 1", false}},
     {},
     nullptr,
     "refused SMS from \"4917000001\": wrong or missing PIN"},
    {"a PIN is set and the text has a wrong one",
     "4711",
     {{FRIEND, "4712 do 1", false}},
     {},
     nullptr,
     "refused SMS from \"4917000001\": wrong or missing PIN"},
    {"the right PIN: the daemon gets the text without it",
     "4711",
     {{FRIEND, "4711 get dio status", false}},
     {"DIO STATUS DO: 0, DI: 0"},
     "MSG='get dio status'\n",
     nullptr},
    {"two SMS in quick succession are both answered, in order",
     "",
     {{FRIEND, "get dio status", false}, {FRIEND2, "do 0", false}},
     {"DIO STATUS DO: 0, DI: 0", "Error: GPIO Hardware Not Active"},
     nullptr,
     nullptr},
};

TEST_F(SmsdTest, EachSmsIsAnsweredOnlyWhenAllowed) {
    // Seconds from injection to the first reply, collected only for steps with a single SMS.
    std::vector<double> loop_s;
    size_t replies_total = 0;
    // smsd looks for new SMS about every 2 s; an SMS injected right after
    // the previous reply would always meet the same point of that cycle.
    std::mt19937 rng(std::random_device{}());
    // The range 0 to 2200 ms spans a little more than one 2 s poll cycle, so injections land at
    // varying points of it.
    std::uniform_int_distribution<int> phase_ms(0, 2200);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        config(c.pin);
        // These snapshots let every check below look only at what this step produced: new sent
        // SMS, new hook lines and new daemon output.
        size_t sent_before = modem.sent().size();
        std::string log = hook_log();
        size_t hook_lines = (size_t)std::count(log.begin(), log.end(), '\n');
        size_t daemon_log = out().size();
        // Only answered steps are delayed, because only they feed the latency figures.
        if (!c.replies.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(rng)));
        auto injected = GsmModem::Clock::now();
        for (const Sms &s : c.sms)
            modem.inject(s.from, s.text, s.ucs2);

        // On timeout the hook log, the modem's AT transcript and smsd's log are all printed, since
        // any one of them may show where the SMS stopped.
        ASSERT_TRUE(all_handled(hook_lines, c.sms.size())) << hook_log() << "\n"
                                                           << modem.transcript() << smsd_log();
        if (!c.replies.empty()) {
            // The hook may finish before smsd picks up the reply file from the spool, so replies
            // get their own wait of up to 20 s.
            ASSERT_TRUE(wait_until(
                [&] { return modem.sent().size() >= sent_before + c.replies.size(); }, 20s))
                << smsd_log();
            auto sent = modem.sent();
            for (size_t i = 0; i < c.replies.size(); i++) {
                // Reply i is expected to answer SMS i. For example, in the two-SMS step the second
                // reply must go to FRIEND2 with "Error: GPIO Hardware Not Active".
                const auto &r = sent[sent_before + i];
                // Senders are injected as bare international digits, and replies must go back with
                // a leading "+".
                EXPECT_EQ(r.sms.number, std::string("+") + c.sms[i].from);
                // rfind(prefix, 0) == 0 is a prefix test. Replies such as "[ERROR] INVALID
                // COMMAND: " are followed by text this test does not pin.
                EXPECT_EQ(r.sms.text.rfind(c.replies[i], 0), 0u) << r.sms.text;
            }
            // Multi-SMS steps are left out because their second reply also waits for the first.
            if (c.sms.size() == 1)
                loop_s.push_back(
                    std::chrono::duration<double>(sent[sent_before].at - injected).count());
            replies_total += c.replies.size();
        } else {
            // Refused: the daemon is never called and nothing waits to be sent.
            std::string o = out();
            EXPECT_EQ(o.find("Receive msg from caller", daemon_log), std::string::npos) << o;
            // A refused SMS must leave no reply file in outgoing or checked.
            EXPECT_TRUE(spool_files("outgoing").empty());
            EXPECT_TRUE(spool_files("checked").empty());
        }
        // This search covers the daemon's whole output, not just this step. The logged form shows
        // escaping: a line end in the SMS appears as \n inside MSG='...'.
        if (c.daemon_sees) {
            EXPECT_NE(out().find(c.daemon_sees), std::string::npos) << out();
        }
        if (c.hook_says) {
            EXPECT_NE(hook_log().find(c.hook_says), std::string::npos) << hook_log();
        }
    }

    // Nothing more goes out later, nothing failed, and each reply file was
    // sent exactly once.
    std::this_thread::sleep_for(3s);
    // The total equals the sum of expected replies, so no reply was sent twice and no refused SMS
    // got one.
    EXPECT_EQ(modem.sent().size(), replies_total);
    EXPECT_TRUE(spool_files("failed").empty());
    // Each reply file must reach sent exactly once, and none may be left in failed, outgoing or
    // checked.
    EXPECT_EQ(spool_files("sent").size(), replies_total);
    EXPECT_TRUE(spool_files("outgoing").empty());
    EXPECT_TRUE(spool_files("checked").empty());
    EXPECT_EQ(smsd_log().find("encountered errors"), std::string::npos) << smsd_log();
    EXPECT_EQ(smsd_log().find("problem with eventhandler"), std::string::npos);
    // The PIN never reaches any log.
    EXPECT_EQ(hook_log().find("4711"), std::string::npos);
    EXPECT_EQ(out().find("4711"), std::string::npos);

    std::sort(loop_s.begin(), loop_s.end());
    ASSERT_FALSE(loop_s.empty());
    // For an even count this takes the upper middle. With the seven single-SMS answered steps in
    // the table, the index is 7 / 2 = 3, which is the fourth smallest value.
    double median = loop_s[loop_s.size() / 2];
    printf("loop time, injected SMS to reply on the air: median %.2f s, min %.2f s, max %.2f s "
           "(%zu SMS)\n",
           median, loop_s.front(), loop_s.back(), loop_s.size());
    // Four seconds allows about two of smsd's 2 s poll cycles between injection and the reply
    // going out.
    EXPECT_LE(median, 4.0);
}

} // namespace
