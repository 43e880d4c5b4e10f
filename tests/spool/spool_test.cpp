// SPDX-License-Identifier: ISC
// The reply spool writes into the real outgoing directory; these tests run
// in a private mount namespace whose /var/spool is an empty tmpfs.
#include "spool/spool.h"
#include "spool/spool_hooks.h"
#include "sandbox.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The trailing slash lets file names be appended directly.
const std::string kDir = "/var/spool/sms/outgoing/";

// Standard output of the code under test, captured in memory.
class StdoutCapture {
  public:
    // stdout is flushed first so that output buffered before the capture does not land in it. Then
    // fd 1 is pointed at an anonymous memory file.
    StdoutCapture() {
        fflush(stdout);
        saved_ = dup(1);
        fd_ = memfd_create("stdout", 0);
        dup2(fd_, 1);
    }
    // Must be called once for every capture, because only this restores fd 1. The second flush
    // pushes the code's buffered output into the memory file before the switch back. pread reads
    // from offset 0 because the file's own offset sits at its end after the writes.
    std::string finish() {
        fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t off = 0;
        while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
            out.append(buf, (size_t)n);
            off += n;
        }
        close(fd_);
        return out;
    }

  private:
    int saved_ = -1;
    int fd_ = -1;
};

// Real-time milliseconds, the same scale as the timestamp field the spool puts in its file names.
int64_t wall_ms() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Names starting with a dot, which the sending service does not pick up.
bool hidden(const std::string &name) {
    return !name.empty() && name[0] == '.';
}

// Fields of a spool name of the form sms_<ms>_<index>_<rnd>.txt. ok stays false for any name not
// of that form.
struct SpoolName {
    bool ok = false;
    unsigned long long ms = 0;
    int index = -1;
    int rnd = -1;
};

SpoolName parse_name(const std::string &name) {
    // regex_match requires the whole name to match. stoull holds the largest timestamp,
    // 18446744073709551615, that fixed_clock produces.
    static const std::regex re("sms_([0-9]+)_([0-9]+)_([0-9]+)\\.txt");
    std::smatch m;
    SpoolName n;
    if (std::regex_match(name, m, re)) {
        n.ok = true;
        n.ms = std::stoull(m[1]);
        n.index = std::stoi(m[2]);
        n.rnd = std::stoi(m[3]);
    }
    return n;
}

// The draws fake_rand returns in order. Past the end it repeats the last one, so {7} yields 7
// forever.
std::vector<int> g_rands;
size_t g_rand_pos = 0;

int fake_rand() {
    int v = g_rands[std::min(g_rand_pos, g_rands.size() - 1)];
    g_rand_pos++;
    return v;
}

int64_t fixed_clock() {
    return -1; // names must show it as 18446744073709551615
}

// SetUp sets the pause to 0 so most tests do not wait. TearDown detaches any tmpfs mounted over
// the directory, puts back the real pause, clock and random source, and recreates and empties the
// directory, which is needed after a test removes it.
class SpoolTest : public testing::Test {
  protected:
    void SetUp() override {
        mkdir(kDir.c_str(), 0755);
        sandbox::clear_dir(kDir);
        spool_pause_s = 0;
    }
    void TearDown() override {
        // The result is ignored: when nothing is mounted there, the call simply fails.
        umount2(kDir.c_str(), MNT_DETACH); // the full-disk test's tmpfs, if still there
        spool_pause_s = 2;
        spool_clock = now_ms;
        spool_rand = rand;
        mkdir(kDir.c_str(), 0755);
        sandbox::clear_dir(kDir);
    }
};

// ---------------------------------------------------------------------------

struct RecipientCase {
    std::string name;
    const char *recipients; // null for the null check
    const char *text;
    // The index is the recipient's position, as it appears in the file name. The string is the
    // expected "To:" header value.
    std::vector<std::pair<int, std::string>> files; // index and header recipient
    std::vector<std::string> log;                   // "@N" stands for the path of index N
};

std::vector<RecipientCase> recipient_cases() {
    // 1020 ones, a comma and five digits make 1026 characters. number_1023 sits at the limit and
    // number_1024 one past it.
    static const std::string long_list = std::string(1020, '1') + ",23456";
    static const std::string number_1023(1023, '1');
    static const std::string number_1024(1024, '1');
    const char *text = "DO=1\nDI=0";
    // The table pins the splitting rules. Empty items are dropped without taking an index. A
    // spaces-only item takes an index and logs an error. Leading spaces are cut and trailing ones
    // kept. A refused item keeps its index, so later files skip it: +555 in the control-character
    // case is index 4. In the log, control bytes appear as \n, \r or uppercase \xHH.
    return {
        {"one number",
         "+4917012345",
         text,
         {{0, "+4917012345"}},
         {"Processing SMS for: +4917012345", "Sending to: +4917012345", "Created: @0"}},
        {"three numbers with spaces",
         "+111, +222,  +333",
         text,
         {{0, "+111"}, {1, "+222"}, {2, "+333"}},
         {"Processing SMS for: +111, +222,  +333", "Sending to: +111", "Created: @0",
          "Sending to: +222", "Created: @1", "Sending to: +333", "Created: @2"}},
        {"empty items and a spaces-only item",
         ",,+111,   ,+222",
         text,
         {{0, "+111"}, {2, "+222"}},
         {"Processing SMS for: ,,+111,   ,+222", "Sending to: +111", "Created: @0",
          "Error: Empty recipient at index 1", "Sending to: +222", "Created: @2"}},
        {"trailing spaces kept",
         "  +111  ",
         text,
         {{0, "+111  "}},
         {"Processing SMS for:   +111  ", "Sending to: +111  ", "Created: @0"}},
        {"empty list", "", text, {}, {"Processing SMS for: "}},
        {"empty text",
         "+111",
         "",
         {{0, "+111"}},
         {"Processing SMS for: +111", "Sending to: +111", "Created: @0"}},
        // A list is sent whole or not at all: never to part of a number.
        {"1023 characters kept whole",
         number_1023.c_str(),
         text,
         {{0, number_1023}},
         {"Processing SMS for: " + number_1023, "Sending to: " + number_1023, "Created: @0"}},
        {"one number of 1024 characters refused",
         number_1024.c_str(),
         text,
         {},
         {"Processing SMS for: " + number_1024,
          "Error: Recipient list too long (1024 characters, at most 1023); no SMS sent"}},
        {"list over 1023 characters refused, its log line cut",
         long_list.c_str(),
         text,
         {},
         {"Processing SMS for: " + long_list.substr(0, 1024) + " (cut at 1024 of 1026 bytes)",
          "Error: Recipient list too long (1026 characters, at most 1023); no SMS sent"}},
        {"ten recipients",
         "1,2,3,4,5,6,7,8,9,10",
         text,
         {{0, "1"},
          {1, "2"},
          {2, "3"},
          {3, "4"},
          {4, "5"},
          {5, "6"},
          {6, "7"},
          {7, "8"},
          {8, "9"},
          {9, "10"}},
         {"Processing SMS for: 1,2,3,4,5,6,7,8,9,10",
          "Sending to: 1",
          "Created: @0",
          "Sending to: 2",
          "Created: @1",
          "Sending to: 3",
          "Created: @2",
          "Sending to: 4",
          "Created: @3",
          "Sending to: 5",
          "Created: @4",
          "Sending to: 6",
          "Created: @5",
          "Sending to: 7",
          "Created: @6",
          "Sending to: 8",
          "Created: @7",
          "Sending to: 9",
          "Created: @8",
          "Sending to: 10",
          "Created: @9"}},
        {"eleven recipients refused, a blank one counted",
         "1,2,3,4,5,6,7,8,9,10, ",
         text,
         {},
         {"Processing SMS for: 1,2,3,4,5,6,7,8,9,10, ",
          "Error: Too many recipients (11, at most 10); no SMS sent"}},
        {"control characters refused",
         "+111,+22\n2, +3\r\nX-Extra: y,+4\x01\x7f,+555",
         text,
         {{0, "+111"}, {4, "+555"}},
         {"Processing SMS for: +111,+22\\n2, +3\\r\\nX-Extra: y,+4\\x01\\x7F,+555",
          "Sending to: +111", "Created: @0", "Error: Invalid recipient '+22\\n2'",
          "Error: Invalid recipient '+3\\r\\nX-Extra: y'",
          "Error: Invalid recipient '+4\\x01\\x7F'", "Sending to: +555", "Created: @4"}},
        {"null recipients", nullptr, text, {}, {"Error: Empty recipient or message content"}},
        {"null text", "+111", nullptr, {}, {"Error: Empty recipient or message content"}},
    };
}

// Each case runs in an emptied directory. Every file must parse as a spool name, carry a timestamp
// between the wall-clock readings taken around the call, have a random part below 1000, and be the
// only file for its index.
TEST_F(SpoolTest, RecipientLists) {
    for (const auto &c : recipient_cases()) {
        SCOPED_TRACE(c.name);
        sandbox::clear_dir(kDir);
        StdoutCapture cap;
        int64_t before = wall_ms();
        send_sms_reply(c.recipients, c.text);
        int64_t after = wall_ms();
        std::string log = cap.finish();

        std::map<int, std::string> paths;
        for (const auto &name : sandbox::list_dir(kDir)) {
            SpoolName n = parse_name(name);
            ASSERT_TRUE(n.ok) << "unexpected file " << name;
            EXPECT_GE(n.ms, (unsigned long long)before);
            EXPECT_LE(n.ms, (unsigned long long)after);
            EXPECT_LT(n.rnd, 1000);
            EXPECT_EQ(paths.count(n.index), 0u) << "two files for index " << n.index;
            paths[n.index] = kDir + name;
        }
        ASSERT_EQ(paths.size(), c.files.size());
        for (const auto &f : c.files) {
            ASSERT_EQ(paths.count(f.first), 1u) << "no file for index " << f.first;
            // The file holds exactly "To: ", the recipient, an empty line and the text, with
            // nothing added after it. Cases with a null text expect no files, so c.text is never
            // read here as null.
            EXPECT_EQ(sandbox::read_file(paths[f.first]),
                      "To: " + f.second + "\n\n" + std::string(c.text));
        }

        std::string want;
        for (std::string line : c.log) {
            size_t at = line.find('@');
            // Only "Created: " lines carry a path, so only they have "@N" replaced by the real
            // path of the file for index N.
            if (at != std::string::npos && line.compare(0, 9, "Created: ") == 0)
                line = line.substr(0, at) + paths[std::stoi(line.substr(at + 1))];
            want += line + "\n";
        }
        EXPECT_EQ(log, want);
    }
}

// The sending service takes any non-hidden file that stops growing, so a
// spool file must be complete the moment its name appears, and never be
// written to after that.
TEST_F(SpoolTest, FilesAppearComplete) {
    // A 256 KiB body makes writing in place take long enough for a watcher to see the name before
    // the data is complete.
    const std::string text(256 * 1024, 'x');
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(
        inotify_add_watch(in, kDir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE),
        0);

    std::atomic<bool> done{false};
    std::vector<std::string> appeared, incomplete, written_after;
    std::thread watcher([&] {
        // Aligned so the reads can be viewed as inotify_event records.
        char buf[8192] __attribute__((aligned(__alignof__(inotify_event))));
        for (;;) {
            // done is read before polling, so after the sender finishes, one more full drain runs
            // before the loop ends. Events queued at the very end are still seen.
            bool last = done.load();
            pollfd p{in, POLLIN, 0};
            poll(&p, 1, 20);
            ssize_t n;
            while ((n = read(in, buf, sizeof buf)) > 0) {
                for (char *at = buf; at < buf + n;) {
                    auto *e = reinterpret_cast<inotify_event *>(at);
                    // Each record is a fixed header plus len bytes of padded name, so this steps
                    // to the next record.
                    at += sizeof(inotify_event) + e->len;
                    std::string name = e->len ? e->name : "";
                    // Hidden names are skipped, so writing under a dot name and then renaming it
                    // into place passes. Events with no name concern the directory itself.
                    if (name.empty() || hidden(name))
                        continue;
                    if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
                        appeared.push_back(name);
                        std::string body = sandbox::read_file(kDir + name);
                        // The header "To: +N" plus the empty line is 8 bytes for a single-digit N.
                        // The file must already hold all of it plus the full text when its name
                        // appears.
                        if (body.size() != 8 + text.size() || body.compare(0, 5, "To: +") != 0 ||
                            body.compare(8, std::string::npos, text) != 0)
                            incomplete.push_back(name + " (" + std::to_string(body.size()) +
                                                 " bytes)");
                    } else {
                        // Any modify or close-after-write on a visible name means the file changed
                        // after it appeared.
                        written_after.push_back(name);
                    }
                }
            }
            if (last)
                break;
        }
    });

    StdoutCapture cap;
    send_sms_reply("+1,+2,+3", text.c_str());
    std::string log = cap.finish();
    done = true;
    watcher.join();
    close(in);

    EXPECT_EQ(appeared.size(), 3u) << log;
    // gtest builds the failure message only when the check fails, so front() is reached only on a
    // non-empty vector.
    EXPECT_TRUE(incomplete.empty()) << incomplete.front();
    EXPECT_TRUE(written_after.empty()) << written_after.front();
    auto names = sandbox::list_dir(kDir);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_TRUE(std::none_of(names.begin(), names.end(), hidden));
}

TEST_F(SpoolTest, FullDiskLeavesNoPartialFile) {
    // 5 pages: two files of 2 pages each fit; the third gets one page and
    // then runs out of space in the middle of its text.
    std::string why;
    ASSERT_TRUE(sandbox::mount_tmpfs(kDir.c_str(), 20, &why)) << why;
    // Each file is 8 header bytes plus 6000 bytes of text, which takes two pages.
    const std::string text(6000, 'y');

    StdoutCapture cap;
    send_sms_reply("+1,+2,+3,+4", text.c_str());
    std::string log = cap.finish();

    auto names = sandbox::list_dir(kDir);
    std::map<int, std::string> created;
    for (const auto &name : names) {
        SpoolName n = parse_name(name);
        // Every file left must be a complete spool file. A partial or temporary file fails here.
        ASSERT_TRUE(n.ok) << "left behind: " << name;
        created[n.index] = name;
        std::string body = sandbox::read_file(kDir + name);
        // The recipient number is index + 1, so a file's name and its contents can be checked
        // against each other.
        EXPECT_TRUE(body == "To: +" + std::to_string(n.index + 1) + "\n\n" + text)
            << name << " holds " << body.size() << " bytes";
    }
    ASSERT_EQ(created.size(), 2u) << log;
    // Failed creations log the final name they would have had: the index, then the random digits.
    const std::string p = "/var/spool/sms/outgoing/sms_[0-9]+_";
    std::regex want("Processing SMS for: \\+1,\\+2,\\+3,\\+4\n"
                    "Sending to: \\+1\nCreated: " +
                    kDir + created[0] +
                    "\n"
                    "Sending to: \\+2\nCreated: " +
                    kDir + created[1] +
                    "\n"
                    "Sending to: \\+3\nError creating file: " +
                    p +
                    "2_[0-9]+\\.txt: No space left on device\n"
                    "Sending to: \\+4\nError creating file: " +
                    p + "3_[0-9]+\\.txt: No space left on device\n");
    EXPECT_TRUE(std::regex_match(log, want)) << log;
}

TEST_F(SpoolTest, NoSpoolDirectory) {
    // With outgoing removed, every recipient is still tried and logs ENOENT, and nothing is
    // created in its place. TearDown recreates the directory.
    ASSERT_EQ(rmdir(kDir.c_str()), 0);
    StdoutCapture cap;
    send_sms_reply("+1, +2", "text");
    std::string log = cap.finish();

    const std::string p = "/var/spool/sms/outgoing/sms_[0-9]+_";
    std::regex want("Processing SMS for: \\+1, \\+2\n"
                    "Sending to: \\+1\nError creating file: " +
                    p +
                    "0_[0-9]+\\.txt: No such file or directory\n"
                    "Sending to: \\+2\nError creating file: " +
                    p + "1_[0-9]+\\.txt: No such file or directory\n");
    EXPECT_TRUE(std::regex_match(log, want)) << log;
    EXPECT_EQ(sandbox::list_dir("/var/spool/sms"), std::vector<std::string>{});
}

// The sending service may run as another user: every reply file is
// readable by all and writable by the owner only, whatever the umask.
TEST_F(SpoolTest, FileModeIgnoresTheUmask) {
    // 0777 masks every permission bit. The file still has to end up 0644, so its mode cannot
    // depend on the mode argument of open alone.
    for (mode_t mask : {0000, 0022, 0077, 0777}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        sandbox::clear_dir(kDir);
        mode_t saved = umask(mask);
        StdoutCapture cap;
        send_sms_reply("+1", "text");
        std::string log = cap.finish();
        // The umask is put back before any assertion, so a failure cannot leak it into later
        // tests.
        umask(saved);
        auto names = sandbox::list_dir(kDir);
        ASSERT_EQ(names.size(), 1u) << log;
        struct stat st;
        ASSERT_EQ(stat((kDir + names[0]).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

// Two replies in the same millisecond to the same index draw the same
// random number: the second must find another name, never overwrite.
struct CollisionCase {
    const char *name;
    bool stale_hidden; // a hidden file left by a crash under the first name drawn
    std::vector<int> rands;
    std::string result;
};

// fixed_clock makes both replies share one timestamp, and "+1" is index 0. With a first draw of 7,
// both replies start at the same name. Draws of {7, 8} must move the second reply to _8. A draw of
// {7} only, repeated, ends in "File exists" with the first file untouched.
TEST_F(SpoolTest, NameCollision) {
    const std::string first = "sms_18446744073709551615_0_7.txt";
    const std::string second = "sms_18446744073709551615_0_8.txt";
    const CollisionCase cases[] = {
        {"new random number", false, {7, 8}, "Created: " + kDir + second},
        {"every draw taken", false, {7}, "Error creating file: " + kDir + first + ": File exists"},
        {"leftover hidden file", true, {7, 8}, "Created: " + kDir + second},
    };
    spool_clock = fixed_clock;
    spool_rand = fake_rand;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::clear_dir(kDir);
        // The first reply always draws 7, so every case starts from the same file, named first.
        g_rands = {7};
        g_rand_pos = 0;
        StdoutCapture cap1;
        send_sms_reply("+1", "first");
        cap1.finish();
        ASSERT_EQ(sandbox::read_file(kDir + first), "To: +1\n\nfirst");
        // The stale hidden file must survive with its content and must not stop the second reply
        // from being created.
        if (c.stale_hidden) {
            FILE *f = fopen((kDir + "." + first).c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs("stale", f);
            fclose(f);
        }

        g_rands = c.rands;
        g_rand_pos = 0;
        StdoutCapture cap2;
        send_sms_reply("+1", "second");
        std::string log = cap2.finish();

        EXPECT_EQ(log, "Processing SMS for: +1\nSending to: +1\n" + c.result + "\n");
        EXPECT_EQ(sandbox::read_file(kDir + first), "To: +1\n\nfirst");
        std::vector<std::string> want;
        if (c.stale_hidden) {
            want.push_back("." + first);
            EXPECT_EQ(sandbox::read_file(kDir + "." + first), "stale");
        }
        want.push_back(first);
        // The second file is expected only when the log reports it as created.
        if (c.result.compare(0, 8, "Created:") == 0) {
            want.push_back(second);
            EXPECT_EQ(sandbox::read_file(kDir + second), "To: +1\n\nsecond");
        }
        // The listing is compared in the order hidden file, first, second.
        EXPECT_EQ(sandbox::list_dir(kDir), want);
    }
}

// The real pause: 2 seconds after every recipient, a refused one included,
// and none for an empty list.
TEST_F(SpoolTest, TwoSecondPauseAfterEachRecipient) {
    // This overrides the zero pause that SetUp sets.
    spool_pause_s = 2;
    using clock = std::chrono::steady_clock;
    StdoutCapture cap;
    auto t0 = clock::now();
    // "+2\n" is refused for its line end but is still followed by a pause, so two recipients take
    // at least 4 s.
    send_sms_reply("+1,+2\n", "text");
    auto t1 = clock::now();
    // An empty list has no recipients and so no pause; it must return in under 500 ms.
    send_sms_reply("", "text");
    auto t2 = clock::now();
    std::string log = cap.finish();

    auto ms = [](clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    EXPECT_GE(ms(t1 - t0), 4000);
    EXPECT_LT(ms(t1 - t0), 5500);
    EXPECT_LT(ms(t2 - t1), 500);
    EXPECT_NE(log.find("Error: Invalid recipient '+2\\n'\n"), std::string::npos) << log;
    EXPECT_EQ(sandbox::list_dir(kDir).size(), 1u);
}

// Signals that cut the pause short do not shorten it: it still lasts its
// two seconds, not whole seconds less what was slept.
TEST_F(SpoolTest, InterruptedPauseLastsItsWholeTime) {
    spool_pause_s = 2;
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    // An empty handler, so SIGUSR1 only interrupts the sleep instead of ending the process.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: the sleep sees EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    // The signal is aimed at this thread, the one that runs send_sms_reply and its pause.
    pthread_t self = pthread_self();
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    std::thread interrupter([&] {
        // Both signals arrive inside the 2 s pause. If it resumed for the remaining whole seconds,
        // or not at all, it would end well before the 1990 ms the check requires.
        for (int at_ms : {600, 1300}) {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(at_ms));
            pthread_kill(self, SIGUSR1);
        }
    });
    StdoutCapture cap;
    send_sms_reply("+1", "text");
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - t0).count();
    std::string log = cap.finish();
    interrupter.join();
    // The handler is restored only after join. SIGUSR1's default action ends the process, so both
    // signals must already have been delivered.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(took, 1990) << log;
    EXPECT_LT(took, 3000) << log;
}

} // namespace
