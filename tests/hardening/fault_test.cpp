// SPDX-License-Identifier: ISC
// Faults through the real broker and daemon: a broker that dies mid-call,
// clients that send garbage or stall, a spool directory that cannot take
// files, SIGTERM in the middle of a reply, and many pending toggles.
#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <libubus.h>

#include "bus_client.h"
#include "platform/proto.h"
#include "system/daemon_fixture.h"

namespace {

const std::string spool = "/var/spool/sms/outgoing";
const char *const processing = "Request is being processed!";
const char *const status_text = "DIO STATUS DO: 0, DI: 0";

// Waits until the count of the process's descriptors is want; returns the
// last count seen.
int wait_fd_count(pid_t pid, int want, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int n = sandbox::fd_count(pid);
    while (n != want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        n = sandbox::fd_count(pid);
    }
    return n;
}

class FaultTest : public DaemonTest {
  protected:
    void SetUp() override {
        DaemonTest::SetUp();
        sandbox::clear_dir(spool);
    }

    void TearDown() override {
        DaemonTest::TearDown();
        // A case that failed half-way may leave a mount behind.
        while (umount2(spool.c_str(), MNT_DETACH) == 0) {
        }
        mkdir(spool.c_str(), 0755);
        sandbox::clear_dir(spool);
    }

    // Every file in the spool, by name: the whole of its contents.
    std::map<std::string, std::string> spool_files() {
        std::map<std::string, std::string> files;
        for (auto &f : sandbox::list_dir(spool))
            files[f] = sandbox::read_file(spool + "/" + f);
        return files;
    }

    // The spool holds exactly one complete reply per recipient, under the
    // name for its position, and nothing else (no hidden, half-written file).
    void expect_replies(const std::vector<std::string> &to, const std::string &text) {
        auto files = spool_files();
        ASSERT_EQ(files.size(), to.size()) << out();
        size_t i = 0;
        for (auto &f : files) {
            SCOPED_TRACE(f.first);
            EXPECT_NE(f.first[0], '.');
            // Names sort by their millisecond first, and the recipients are
            // served in order.
            // Built in steps: "_" + to_string(i) + "_" makes GCC 12 at -O3
            // warn of an overlapping copy that cannot happen.
            std::string mark = "_";
            mark += std::to_string(i);
            mark += '_';
            EXPECT_NE(f.first.find(mark), std::string::npos);
            EXPECT_EQ(f.second, "To: " + to[i] + "\n\n" + text);
            i++;
        }
    }

    // Starts the daemon and connects client; the id of ubus_dio_obj, or 0.
    uint32_t start_with_client(BusClient *client) {
        start_daemon();
        return client->connect() ? client->lookup("ubus_dio_obj") : 0;
    }

    // How often what occurs in the daemon's log.
    size_t log_count(const std::string &what) {
        std::string log = out();
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            n++;
        return n;
    }

    sandbox::Proc call_in_background(const std::string &msg, const std::string &number) {
        return sandbox::spawn({sandbox::bin("ubus"), "call", "ubus_dio_obj", "ubus_dio_method",
                               call_json(msg, number)},
                              dir, "caller");
    }
};

// The broker dies while the daemon pauses between two recipients. The
// daemon still serves the second recipient, then finds its connection
// gone and ends with a non-zero status; the caller learns that its call
// failed.
TEST_F(FaultTest, BrokerKilledMidCall) {
    start_daemon();
    sandbox::Proc caller = call_in_background("get dio status", "+1,+2");
    ASSERT_TRUE(sandbox::wait_for_text(daemon.out_path, "Created: ", 5000)) << out();
    sandbox::kill_and_reap(broker);

    int caller_status = sandbox::wait_exit(caller, 5000);
    EXPECT_EQ(caller_status, 256 - 10)
        << "the caller must fail, not hang or crash: " << sandbox::read_file(caller.err_path);
    sandbox::kill_and_reap(caller);

    EXPECT_EQ(sandbox::wait_exit(daemon, 10000), 1) << err();
    expect_replies({"+1", "+2"}, status_text);
}

// Garbage, stalled frames and a client that never reads: each costs only
// its own connection, and the calls of others go on being served.
TEST_F(FaultTest, GarbageAndStalledClientsDoNotStopOtherCalls) {
    start_daemon();
    BusClient client;
    ASSERT_TRUE(client.connect());
    uint32_t gpio = client.lookup("gpio");
    uint32_t dio = client.lookup("ubus_dio_obj");
    ASSERT_NE(gpio, 0u);
    ASSERT_NE(dio, 0u);
    int di = -1, dov = -1;
    ASSERT_EQ(client.gpio_status(gpio, &di, &dov), 0);
    int broker_fds = sandbox::fd_count(broker.pid);
    int daemon_fds = sandbox::fd_count(daemon.pid);

    std::vector<uint8_t> invoke =
        bus_frame(5, 1, gpio,
                  {bus_attr(3, {(uint8_t)(gpio >> 24), (uint8_t)(gpio >> 16), (uint8_t)(gpio >> 8),
                                (uint8_t)gpio}),
                   bus_attr(4, {'s', 't', 'a', 't', 'u', 's', 0})});
    invoke.insert(invoke.end(), {0, 0, 0, 0}); // any tail: the frame is whole before it
    // Stalled: half a header, half a frame, and a header that promises a
    // frame of almost the largest size.
    RawClient stalled[3];
    std::vector<uint8_t> big = {1, 5, 0, 1, 0, 0, 0, 0, 0x00, 0x03, 0xff, 0x00};
    big.resize(1000, 0x41);
    std::vector<std::vector<uint8_t>> halves = {
        {invoke.begin(), invoke.begin() + 5}, {invoke.begin(), invoke.begin() + 17}, big};
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(stalled[i].connect());
        ASSERT_TRUE(stalled[i].send(halves[i]));
    }
    // A client that asks and never reads what it is sent.
    RawClient deaf;
    ASSERT_TRUE(deaf.connect());
    std::vector<uint8_t> lookups;
    for (int i = 0; i < 2000; i++) {
        auto f = bus_frame(4, (uint16_t)i, 0, {});
        lookups.insert(lookups.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(deaf.send(lookups));

    // Garbage: random bytes that cannot start a frame, random bytes that
    // start like one, and frames whose attributes are malformed.
    std::mt19937 rng(12345);
    std::vector<std::vector<uint8_t>> garbage;
    for (int i = 0; i < 60; i++) {
        std::vector<uint8_t> g(1 + rng() % 300);
        for (auto &b : g)
            b = (uint8_t)rng();
        if (i % 2 == 0)
            g[0] = (uint8_t)(2 + rng() % 254); // not the frame version
        else
            g[1] = (uint8_t)(6 + rng() % 250); // the version, then no known type
        garbage.push_back(g);
    }
    garbage.push_back(bus_frame(5, 1, gpio, {bus_attr(3, {1, 2})}));      // short object id
    garbage.push_back(bus_frame(5, 1, gpio, {bus_attr(4, {'x'})}));       // unterminated method
    garbage.push_back(bus_frame(5, 1, dio, {bus_attr(5, {0, 0, 0, 9})})); // data overruns
    garbage.push_back(bus_frame(5, 1, gpio, {bus_attr(200, {})}));        // unknown attribute
    garbage.push_back(bus_frame(0, 0, 0, {}));                            // HELLO from a client
    for (size_t i = 0; i < garbage.size(); i++) {
        SCOPED_TRACE("garbage " + std::to_string(i));
        RawClient raw;
        ASSERT_TRUE(raw.connect());
        raw.send(garbage[i]); // the broker may close before it is all sent
        EXPECT_TRUE(raw.wait_closed(3000)) << "the broker keeps a client that sent garbage";
        ASSERT_EQ(client.gpio_status(gpio, &di, &dov), 0);
    }

    std::string reply;
    EXPECT_EQ(client.sms(dio, "get dio status", "+1", &reply), 0);
    EXPECT_EQ(reply, processing);
    expect_replies({"+1"}, status_text);

    // Once the misbehaving clients are gone, the broker holds no more
    // descriptors than before, and the daemon never saw any of it.
    for (auto &s : stalled)
        s.close();
    deaf.close();
    EXPECT_EQ(wait_fd_count(broker.pid, broker_fds, 3000), broker_fds);
    EXPECT_EQ(sandbox::fd_count(daemon.pid), daemon_fds);
    ASSERT_EQ(client.gpio_status(gpio, &di, &dov), 0);
    EXPECT_EQ(sandbox::wait_exit(broker, 0), -1) << "the broker is still running";
    EXPECT_EQ(sandbox::wait_exit(daemon, 0), -1) << "the daemon is still running";
}

// A spool directory that cannot take a file costs the reply SMS, nothing
// else: the call is answered, nothing half-written is left, no descriptor
// is lost, and replies go out again once the directory is back.
TEST_F(FaultTest, SpoolDirectoryReadOnlyMissingOrFull) {
    struct Case {
        const char *name;
        bool (*break_it)();
        void (*mend)();
    } cases[] = {
        {"read-only",
         [] {
             return mount(spool.c_str(), spool.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    mount(nullptr, spool.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                          nullptr) == 0;
         },
         [] { umount2(spool.c_str(), MNT_DETACH); }},
        {"missing", [] { return rmdir(spool.c_str()) == 0; }, [] { mkdir(spool.c_str(), 0755); }},
        {"full",
         [] {
             if (!sandbox::mount_tmpfs(spool.c_str(), 64, nullptr))
                 return false;
             // Fill every page, so that not even a header fits.
             FILE *f = fopen((spool + "/filler").c_str(), "w");
             if (!f)
                 return false;
             static char block[4096];
             while (fwrite(block, 1, sizeof block, f) == sizeof block) {
             }
             fclose(f);
             return true;
         },
         [] { umount2(spool.c_str(), MNT_DETACH); }},
    };
    start_daemon();
    BusClient client;
    ASSERT_TRUE(client.connect());
    uint32_t dio = client.lookup("ubus_dio_obj");
    ASSERT_NE(dio, 0u);
    std::string reply;
    int fds = sandbox::fd_count(daemon.pid);

    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.break_it());
        auto before = spool_files();
        size_t log_at = out().size();
        EXPECT_EQ(client.sms(dio, "get dio status", "+1", &reply), 0);
        EXPECT_EQ(reply, processing);
        EXPECT_NE(out().find("Error creating file: " + spool + "/sms_", log_at), std::string::npos)
            << out().substr(log_at);
        EXPECT_EQ(spool_files(), before) << "nothing written, nothing half-written";
        EXPECT_EQ(sandbox::fd_count(daemon.pid), fds);
        c.mend();

        EXPECT_EQ(client.sms(dio, "get dio status", "+2", &reply), 0);
        expect_replies({"+2"}, status_text);
        sandbox::clear_dir(spool);
    }
    EXPECT_EQ(sandbox::fd_count(daemon.pid), fds);
}

// Large calls sent while the daemon is busy with a two-recipient reply pile
// up in front of it. The broker drops what does not fit its queue for the
// daemon and keeps the daemon: it stays on the bus, finishes the reply and
// serves the next call.
TEST_F(FaultTest, SlowReaderStaysOnTheBus) {
    start_daemon();
    BusClient client;
    ASSERT_TRUE(client.connect());
    uint32_t dio = client.lookup("ubus_dio_obj");
    ASSERT_NE(dio, 0u);
    sandbox::Proc caller = call_in_background("get dio status", "+1,+2");
    ASSERT_TRUE(sandbox::wait_for_text(daemon.out_path, "Created: ", 5000)) << out();

    // 40 calls of 250 KiB: a field the method does not know, so those that
    // get through are refused at once and write no reply.
    blob_buf b = {};
    blob_buf_init(&b, 0);
    blobmsg_add_string(&b, "pad", std::string(250 * 1024, 'p').c_str());
    const uint8_t *data = static_cast<const uint8_t *>(blob_data(b.head));
    std::vector<uint8_t> payload(data, data + blob_len(b.head));
    blob_buf_free(&b);
    std::vector<uint8_t> objid = {(uint8_t)(dio >> 24), (uint8_t)(dio >> 16), (uint8_t)(dio >> 8),
                                  (uint8_t)dio};
    std::vector<uint8_t> method = {'u', 'b', 'u', 's', '_', 'd', 'i', 'o',
                                   '_', 'm', 'e', 't', 'h', 'o', 'd', 0};
    RawClient flood;
    ASSERT_TRUE(flood.connect());
    for (int i = 0; i < 40; i++) {
        ASSERT_TRUE(
            flood.send(bus_frame(5, (uint16_t)(i + 1), dio,
                                 {bus_attr(3, objid), bus_attr(4, method), bus_attr(5, payload)})))
            << i;
    }

    EXPECT_EQ(sandbox::wait_exit(caller, 15000), 0) << sandbox::read_file(caller.err_path);
    sandbox::kill_and_reap(caller);
    expect_replies({"+1", "+2"}, status_text);
    EXPECT_EQ(client.lookup("ubus_dio_obj"), dio) << "the daemon was taken off the bus";
    std::string reply;
    sandbox::clear_dir(spool);
    EXPECT_EQ(client.sms(dio, "get dio status", "+3", &reply), 0);
    EXPECT_EQ(reply, processing);
    EXPECT_EQ(sandbox::wait_exit(daemon, 0), -1) << "the daemon is still running";
}

// CPU time (user + system) of a process in clock ticks, or -1.
long cpu_ticks(pid_t pid) {
    std::string stat = sandbox::read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

// Object registrations from a raw connection: ADD_OBJECT frames with a
// path and a signature; the broker's status for each.
std::vector<uint32_t> register_raw(RawClient &raw, const std::vector<std::string> &paths,
                                   const std::vector<uint8_t> &signature) {
    std::vector<uint8_t> frames;
    for (size_t i = 0; i < paths.size(); i++) {
        std::vector<uint8_t> path(paths[i].begin(), paths[i].end());
        path.push_back(0);
        auto f = bus_frame(3, (uint16_t)(i + 1), 0, {bus_attr(2, path), bus_attr(6, signature)});
        frames.insert(frames.end(), f.begin(), f.end());
    }
    std::vector<uint32_t> statuses;
    if (!raw.send(frames))
        return statuses;
    std::vector<uint8_t> got;
    while (statuses.size() < paths.size()) {
        long len = ubus_frame_check(got.data(), got.size());
        if (len > 0 && got.size() >= (size_t)len) {
            // The status attribute's value sits right after the two headers.
            const uint8_t *v = got.data() + UBUS_FRAME_HDR_LEN + 8;
            if (got[1] == UBUS_MSG_STATUS)
                statuses.push_back((uint32_t)v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]);
            got.erase(got.begin(), got.begin() + len);
            continue;
        }
        std::vector<uint8_t> more = raw.read(64, 5000);
        if (more.empty())
            break;
        got.insert(got.end(), more.begin(), more.end());
    }
    return statuses;
}

// Faults of the broker found under attack, one case each: a case that
// breaks the broker leaves it spinning, or makes listing or connecting fail
// for everyone else.
class BrokerTest : public FaultTest {
  protected:
    void restart_broker(const std::string &shell_prefix, const std::string &args = "") {
        sandbox::kill_and_reap(broker);
        unlink("/var/run/ubus/ubus.sock");
        broker = sandbox::spawn(
            {"/bin/sh", "-c", shell_prefix + " exec " + sandbox::bin("ubusd") + " " + args}, dir,
            "ubusd");
        ASSERT_TRUE(sandbox::wait_for_path("/var/run/ubus/ubus.sock", 5000));
    }
    bool list_works() {
        sandbox::Result r = ubus({"list"});
        return r.status == 0 && r.out.find("gpio\n") != std::string::npos;
    }
};

// Out of descriptors, accept() fails: the broker waits for one to come
// free instead of spinning, and takes new connections once one does.
TEST_F(BrokerTest, OutOfDescriptorsDoesNotSpin) {
    ASSERT_NO_FATAL_FAILURE(restart_broker("ulimit -n 12;"));
    start_daemon();
    std::vector<RawClient> raws(20);
    for (auto &r : raws)
        ASSERT_TRUE(r.connect());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long before = cpu_ticks(broker.pid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long used = cpu_ticks(broker.pid) - before;
    EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 5) << "the broker spins while out of descriptors";
    for (auto &r : raws)
        r.close();
    EXPECT_TRUE(list_works());
}

// An object whose listing would not fit in one frame is refused, and a
// client may own at most 64 objects: listing keeps working for everyone.
TEST_F(BrokerTest, RegistrationsThatWouldBreakListingAreRefused) {
    start_daemon();
    // A signature so large that the registration fits in one frame but
    // the listing (which adds the object's id) does not.
    // Registration: header, container, path "big" (8), signature header (4).
    const size_t room = UBUS_MAX_FRAME - UBUS_FRAME_HDR_LEN - 4 - 8 - 4;
    std::vector<uint8_t> huge;
    for (size_t text = room - 16; huge.size() != room; text += room - huge.size()) {
        blob_buf b = {};
        blob_buf_init(&b, 0);
        blobmsg_add_string(&b, "m", std::string(text, 's').c_str());
        const uint8_t *data = static_cast<const uint8_t *>(blob_data(b.head));
        huge.assign(data, data + blob_len(b.head));
        blob_buf_free(&b);
    }
    std::vector<std::string> many;
    for (int i = 0; i < 65; i++)
        many.push_back("obj" + std::to_string(i));
    struct Case {
        const char *name;
        std::vector<std::string> paths;
        std::vector<uint8_t> signature;
        std::vector<uint32_t> statuses;
        size_t listed;
    } cases[] = {
        {"largest signature", {"big"}, huge, {UBUS_STATUS_INVALID_ARGUMENT}, 2},
        {"65 objects of one client", many, {}, std::vector<uint32_t>(64, 0), 2 + 64},
    };
    cases[1].statuses.push_back(UBUS_STATUS_NO_MEMORY);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient raw;
        ASSERT_TRUE(raw.connect());
        EXPECT_EQ(register_raw(raw, c.paths, c.signature), c.statuses);
        sandbox::Result r = ubus({"list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ((size_t)std::count(r.out.begin(), r.out.end(), '\n'), c.listed);
    }
}

// A full table of idle connections does not lock others out: the one idle
// longest makes room. Idle connections are closed after the idle timeout;
// one that owns objects (the daemon) is never idle.
TEST_F(BrokerTest, IdleConnectionsMakeRoomAndTimeOut) {
    ASSERT_NO_FATAL_FAILURE(restart_broker("ulimit -n 1024;", "-i 2"));
    start_daemon();
    std::vector<RawClient> raws(256);
    for (auto &r : raws)
        ASSERT_TRUE(r.connect());
    EXPECT_TRUE(raws[0].wait_closed(3000)) << "the oldest idle connection is kept";
    EXPECT_TRUE(list_works());
    EXPECT_TRUE(raws[255].wait_closed(5000)) << "an idle connection outlives the idle timeout";
    EXPECT_TRUE(list_works());
    EXPECT_EQ(ubus({"call", "gpio", "status"}).status, 0) << "the daemon was closed as idle";
}

// Only root may publish objects or call methods; any local user may
// connect and list, as on the router without an access file.
TEST_F(BrokerTest, OnlyRootMayCallOrPublish) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    start_daemon();
    struct stat st = {};
    ASSERT_EQ(stat("/var/run/ubus/ubus.sock", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", sandbox::bin("ubus")};
    auto as_nobody = [&](std::vector<std::string> args) {
        args.insert(args.begin(), nobody.begin(), nobody.end());
        return sandbox::run(args);
    };
    sandbox::Result call = as_nobody({"call", "gpio", "status"});
    EXPECT_EQ(call.status, 256 - UBUS_STATUS_PERMISSION_DENIED);
    EXPECT_EQ(call.err, "Command failed: ubus call gpio status (Permission denied)\n");
    sandbox::Result list = as_nobody({"list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "gpio\nubus_dio_obj\n");
}

// SIGTERM, or a hang-up, while a reply to three recipients is under way:
// every recipient still gets the whole reply, the caller its answer, and
// the daemon stops with status 0 once the call is done.
TEST_F(FaultTest, SigtermOrSighupDuringReplyToSeveralRecipients) {
    for (int sig : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        sandbox::clear_dir(spool);
        unlink(daemon.out_path.c_str()); // the last run's log would show it ready
        start_daemon();
        sandbox::Proc caller = call_in_background("get dio status", "+1,+2,+3");
        ASSERT_TRUE(sandbox::wait_for_text(daemon.out_path, "Created: ", 5000)) << out();
        kill(daemon.pid, sig);
        EXPECT_EQ(sandbox::wait_exit(daemon, 15000), 0) << err() << out();
        EXPECT_EQ(sandbox::wait_exit(caller, 5000), 0) << sandbox::read_file(caller.err_path);
        sandbox::kill_and_reap(caller);
        EXPECT_NE(sandbox::read_file(caller.out_path).find(processing), std::string::npos)
            << sandbox::read_file(caller.out_path) << sandbox::read_file(caller.err_path);
        expect_replies({"+1", "+2", "+3"}, status_text);
    }
}

// 200 toggles pending at once hold one timer descriptor each; toggles that
// fire give theirs back; SIGTERM then stops the daemon promptly with
// status 0 and fires none of the pending ones.
TEST_F(FaultTest, ManyPendingTogglesThenSigterm) {
    BusClient client;
    uint32_t dio = start_with_client(&client);
    ASSERT_NE(dio, 0u);
    int fds = sandbox::fd_count(daemon.pid);

    std::string reply;
    // No recipient: no reply file and no pause, so the calls are quick.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(client.sms(dio, "do 1 3600", "", &reply), 0) << i;
    EXPECT_EQ(sandbox::fd_count(daemon.pid), fds + 200);
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(client.sms(dio, "do 0 1", "", &reply), 0) << i;
    EXPECT_EQ(wait_fd_count(daemon.pid, fds + 200, 10000), fds + 200);

    EXPECT_EQ(log_count("Toggling DO"), 50u);
    kill(daemon.pid, SIGTERM);
    EXPECT_EQ(sandbox::wait_exit(daemon, 5000), 0) << err();
    EXPECT_EQ(log_count("Toggling DO"), 50u);
    // Each one dropped is logged; there is no line to read here.
    EXPECT_EQ(log_count("\nToggle dropped at shutdown: due in "), 200u);
    EXPECT_EQ(log_count(" s, DO not readable\n"), 200u);
    EXPECT_TRUE(spool_files().empty());
}

// Under a descriptor limit of 256 the pending toggles stop short of it:
// the refused ones are logged, and a reply file can still be written.
TEST_F(FaultTest, TogglesStopShortOfTheDescriptorLimit) {
    BusClient client;
    uint32_t dio = start_with_client(&client);
    ASSERT_NE(dio, 0u);
    struct rlimit lim;
    ASSERT_EQ(prlimit(daemon.pid, RLIMIT_NOFILE, nullptr, &lim), 0);
    lim.rlim_cur = 256;
    ASSERT_EQ(prlimit(daemon.pid, RLIMIT_NOFILE, &lim, nullptr), 0);
    int fds = sandbox::fd_count(daemon.pid);

    std::string reply;
    const int calls = 260, capacity = 256 - 32;
    for (int i = 0; i < calls; i++)
        ASSERT_EQ(client.sms(dio, "do 1 3600", "", &reply), 0) << i;
    EXPECT_EQ(sandbox::fd_count(daemon.pid), fds + capacity);
    EXPECT_EQ(log_count("\n[ERROR] Toggle not scheduled: too many toggles pending\n"),
              (size_t)(calls - capacity));

    EXPECT_EQ(client.sms(dio, "get dio status", "+1", &reply), 0);
    expect_replies({"+1"}, status_text);
}

// A daemon whose object cannot be registered serves nothing: it says so,
// stops its workers and exits non-zero for the service manager to start it
// again. The name may be taken, or the broker may never answer.
TEST_F(FaultTest, FailedRegistrationExitsNonZero) {
    struct Case {
        const char *name;
        const char *taken; // an object another client holds, or none
        bool silent_broker;
        const char *registered; // the object registered before the failure, or none
    } cases[] = {
        {"ubus_dio_obj taken", "ubus_dio_obj", false, nullptr},
        {"gpio taken", "gpio", false, "ubus_dio_obj"},
        {"broker never answers", nullptr, true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ubus_context *holder = nullptr;
        ubus_object held = {};
        int listener = -1;
        std::thread silent;
        if (c.taken) {
            holder = ubus_connect(nullptr);
            ASSERT_NE(holder, nullptr);
            held.name = c.taken;
            ASSERT_EQ(ubus_add_object(holder, &held), 0);
        }
        if (c.silent_broker) {
            // Greets each client, then reads and answers nothing.
            sandbox::kill_and_reap(broker);
            unlink("/var/run/ubus/ubus.sock");
            listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un sun = {};
            sun.sun_family = AF_UNIX;
            strcpy(sun.sun_path, "/var/run/ubus/ubus.sock");
            ASSERT_EQ(bind(listener, (sockaddr *)&sun, sizeof sun), 0);
            ASSERT_EQ(listen(listener, 4), 0);
            silent = std::thread([listener] {
                int fd = accept(listener, nullptr, nullptr);
                if (fd < 0)
                    return;
                std::vector<uint8_t> hello = bus_frame(0, 0, 7, {});
                (void)!write(fd, hello.data(), hello.size());
                char buf[4096];
                while (read(fd, buf, sizeof buf) > 0) {
                }
                close(fd);
            });
        }

        daemon = sandbox::spawn({sandbox::bin("textgate")}, dir, "textgate");
        EXPECT_EQ(sandbox::wait_exit(daemon, 15000), 1) << out() << err();
        std::string log = out();
        std::string want =
            c.registered ? "Add '" + std::string(c.registered) + "' to ubus @[0-9]+ successfully.\n"
                         : "";
        EXPECT_TRUE(std::regex_search(
            log, std::regex("(^|\n)" + want + "Fail to register an object to ubus\\.\n$")))
            << log;
        EXPECT_EQ(log.find("Fail to register an object to ubus."),
                  log.rfind("Fail to register an object to ubus."));

        sandbox::kill_and_reap(daemon);
        if (holder)
            ubus_free(holder);
        if (c.silent_broker) {
            shutdown(listener, SHUT_RDWR);
            close(listener);
            silent.join();
            start_broker();
        }
    }
}

// A log pipe that nobody reads costs the log, not the daemon: it runs and
// serves, and stops normally. The path option writes before any thread
// starts.
TEST_F(FaultTest, LogPipeWithoutReader) {
    fflush(nullptr);
    daemon.pid = fork();
    if (daemon.pid == 0) {
        int p[2];
        if (pipe(p) != 0)
            _exit(127);
        close(p[0]);
        dup2(p[1], 1);
        dup2(p[1], 2);
        signal(SIGPIPE, SIG_DFL);
        std::string path = sandbox::bin("textgate");
        execl(path.c_str(), path.c_str(), "-p", "/etc/textgate", (char *)nullptr);
        _exit(127);
    }
    BusClient client;
    ASSERT_TRUE(client.connect());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    uint32_t gpio = 0;
    int died = -1;
    while (!(gpio = client.lookup("gpio")) && std::chrono::steady_clock::now() < end &&
           (died = sandbox::wait_exit(daemon, 0)) == -1)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(died, -1) << "the daemon ended with status " << died;
    ASSERT_NE(gpio, 0u) << "the daemon never came up";
    int di = -1, dov = -1;
    EXPECT_EQ(client.gpio_status(gpio, &di, &dov), 0);
    kill(daemon.pid, SIGTERM);
    EXPECT_EQ(sandbox::wait_exit(daemon, 10000), 0);
}

} // namespace
