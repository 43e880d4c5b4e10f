// SPDX-License-Identifier: ISC
// The daemon on a private bus: registration, the gpio object, status codes,
// and how it ends.
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <mutex>
#include <regex>
#include <signal.h>
#include <thread>

#include "daemon_fixture.h"

namespace {

TEST_F(DaemonTest, ListShowsGpioWithStatus) {
    start_daemon();
    sandbox::Result r = ubus({"list", "-v"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(r.out, m, std::regex("'gpio' @([0-9a-f]{8})\n\t\"status\":\\{\\}\n")))
        << r.out;
    // The id in the daemon's log is the one the bus assigned.
    unsigned long id = std::stoul(m[1], nullptr, 16);
    EXPECT_NE(out().find("Add 'gpio' to ubus @" + std::to_string(id) + " successfully.\n"),
              std::string::npos)
        << out();
}

TEST_F(DaemonTest, StatusReportsZeroWithoutLines) {
    start_daemon();
    sandbox::Result r = ubus({"call", "gpio", "status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n\t\"DI_value\": 0,\n\t\"DO_value\": 0\n}\n");
    EXPECT_TRUE(
        sandbox::wait_for_text(daemon.out_path, "GPIO UBUS: GPIO status request completed", 5000));
    EXPECT_NE(out().find("GPIO UBUS: Received GPIO status request\n"
                         "blob_buf_init successfully\n"
                         "GPIO UBUS: Returning DI=0, DO=0\n"
                         "GPIO UBUS: GPIO status request completed\n"),
              std::string::npos)
        << out();
    // No chips on this machine: both line set-ups report it. The text is the
    // daemon's C library's; glibc and musl word ENOENT alike.
    const std::string missing = strerror(ENOENT);
    EXPECT_NE(err().find("Failed to open gpiochip0: " + missing), std::string::npos);
    EXPECT_NE(err().find("Failed to open gpiochip1: " + missing), std::string::npos);
}

// Runs the client command with its standard error on a terminal.
sandbox::Result ubus_on_tty(const std::string &dir, const std::vector<std::string> &args) {
    sandbox::Result r;
    int master = -1, tty = -1;
    if (openpty(&master, &tty, nullptr, nullptr, nullptr) != 0)
        return r;
    termios raw;
    tcgetattr(tty, &raw);
    cfmakeraw(&raw);
    tcsetattr(tty, TCSANOW, &raw);
    std::string out_path = dir + "/tty.out";
    std::vector<std::string> argv = {sandbox::bin("ubus")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(const_cast<char *>(a.c_str()));
    cargv.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(tty, 2);
        close(master);
        close(tty);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    close(tty);
    char buf[4096];
    ssize_t n;
    while ((n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            r.err.append(buf, (size_t)n);
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = sandbox::read_file(out_path);
    return r;
}

// The client command's exit status and texts. Off a terminal (scripts,
// hooks) a failure names the whole command and exits with 256 minus the
// bus status; on a terminal it is the short text and the plain status; -S
// prints one-line JSON and nothing on failure.
TEST_F(DaemonTest, ClientCommandStatusesAndTexts) {
    start_daemon();
    const std::string usage = "Usage: ubus [<options>] <command> [arguments...]\n";
    const std::string bad_msg = R"({"msg":1})";
    const std::string sms = R"({"msg":"get dio status","number":"+1"})";
    struct Case {
        bool tty;
        std::vector<std::string> args;
        int status;
        std::string err; // the whole of standard error, or its start when usage follows
        bool usage;
        std::string out;
    } cases[] = {
        {false,
         {"call", "gpio", "nothing"},
         253,
         "Command failed: ubus call gpio nothing (Method not found)\n",
         false,
         ""},
        {false,
         {"call", "nothing", "status"},
         252,
         "Command failed: ubus call nothing status (Not found)\n",
         false,
         ""},
        {false,
         {"call", "ubus_dio_obj", "ubus_dio_method", bad_msg},
         254,
         "Command failed: ubus call ubus_dio_obj ubus_dio_method " + bad_msg +
             " (Invalid argument)\n",
         true,
         ""},
        {false,
         {"call", "gpio", "status", "{not json"},
         244,
         "Failed to parse message data\n"
         "Command failed: ubus call gpio status {not json (Parsing message data failed)\n",
         false,
         ""},
        {false,
         {"call", "gpio", "status", "[1, 2]"},
         244,
         "Failed to parse message data\n"
         "Command failed: ubus call gpio status [1, 2] (Parsing message data failed)\n",
         false,
         ""},
        {false, {"call", "gpio"}, 254, "", true, ""},
        {false, {"foo"}, 254, "", true, ""},
        {false,
         {"-s", "/run/ubus/none.sock", "call", "gpio", "status"},
         246,
         "Failed to connect to ubus\n"
         "Command failed: ubus call gpio status (Connection failed)\n",
         false,
         ""},
        // Arguments of any type are ignored by a method without a policy.
        {false,
         {"call", "gpio", "status", R"({"x": [1, {"y": 2.5}], "z": true})"},
         0,
         "",
         false,
         "{\n\t\"DI_value\": 0,\n\t\"DO_value\": 0\n}\n"},
        {false,
         {"-S", "call", "gpio", "status"},
         0,
         "",
         false,
         "{\"DI_value\":0,\"DO_value\":0}\n"},
        {false, {"-S", "call", "gpio", "nothing"}, 3, "", false, ""},
        {false, {"-S", "-s", "/run/ubus/none.sock", "call", "gpio", "status"}, 10, "", false, ""},
        {true, {"call", "gpio", "nothing"}, 3, "Command failed: Method not found\n", false, ""},
        {true,
         {"call", "ubus_dio_obj", "ubus_dio_method", bad_msg},
         2,
         "Command failed: Invalid argument\n",
         false,
         ""},
        {true, {"call", "gpio"}, 1, "", true, ""},
        {true, {"-S", "call", "gpio", "nothing"}, 3, "", false, ""},
        {true,
         {"call", "gpio", "status"},
         0,
         "",
         false,
         "{\n\t\"DI_value\": 0,\n\t\"DO_value\": 0\n}\n"},
        // The daemon pauses 2 s after a reply SMS: a 1 s limit runs out.
        {false,
         {"-t", "1", "call", "ubus_dio_obj", "ubus_dio_method", sms},
         249,
         "Command failed: ubus call ubus_dio_obj ubus_dio_method " + sms + " (Request timed out)\n",
         false,
         ""},
        {true,
         {"-t", "1", "call", "ubus_dio_obj", "ubus_dio_method", sms},
         7,
         "Command failed: Request timed out\n",
         false,
         ""},
    };
    for (auto &c : cases) {
        std::string what = (c.tty ? "on a terminal:" : "off a terminal:");
        for (auto &a : c.args)
            what += " " + a;
        SCOPED_TRACE(what);
        sandbox::Result r = c.tty ? ubus_on_tty(dir, c.args) : ubus(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        if (c.usage) {
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
            EXPECT_EQ(r.err.substr(c.err.size(), usage.size()), usage);
        } else {
            EXPECT_EQ(r.err, c.err);
        }
    }
}

TEST_F(DaemonTest, SigtermStopsCleanly) {
    start_daemon();
    EXPECT_EQ(stop_daemon(), 0) << err();
}

// An idle daemon whose broker goes away, or is restarted, ends with a
// non-zero status and says why, so that the service manager starts it again
// on the new broker; it must not stay alive with no objects on the bus.
TEST_F(DaemonTest, LostBrokerExitsNonZeroAndSaysSo) {
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "broker restarted" : "broker gone");
        start_daemon();
        sandbox::kill_and_reap(broker);
        if (restart)
            start_broker();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(sandbox::wait_exit(daemon, 10000), 1) << err();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        EXPECT_NE(out().find("Lost the connection to ubusd!\n"), std::string::npos) << out();
        if (!restart)
            start_broker();
        // The next start must not find this run's log lines.
        unlink(daemon.out_path.c_str());
    }
}

// A stand-in for the service manager: runs the daemon again 5 s after each
// exit, as the router's service manager does.
class ServiceLoop {
  public:
    explicit ServiceLoop(const std::string &dir) : dir_(dir), thread_([this] { run(); }) {}
    ~ServiceLoop() {
        {
            std::lock_guard<std::mutex> lock(mu_);
            stop_ = true;
            if (current_.pid > 0)
                kill(current_.pid, SIGKILL);
        }
        cv_.notify_all();
        thread_.join();
    }
    // Exit statuses seen so far.
    std::vector<int> exits() {
        std::lock_guard<std::mutex> lock(mu_);
        return exits_;
    }

  private:
    void run() {
        std::unique_lock<std::mutex> lock(mu_);
        for (int n = 0; !stop_; n++) {
            current_ = sandbox::spawn({sandbox::bin("textgate")}, dir_, "svc" + std::to_string(n));
            sandbox::Proc p = current_;
            lock.unlock();
            int status = -1;
            while (status < 0)
                status = sandbox::wait_exit(p, 100);
            lock.lock();
            current_ = {};
            exits_.push_back(status);
            cv_.wait_for(lock, std::chrono::seconds(5), [this] { return stop_; });
        }
    }

    std::string dir_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    sandbox::Proc current_;
    std::vector<int> exits_;
    std::thread thread_;
};

TEST_F(DaemonTest, BackOnARestartedBrokerUnderTheServiceManager) {
    ServiceLoop svc(dir);
    auto gpio_answers = [this] { return ubus({"call", "gpio", "status"}).status == 0; };
    auto wait_until = [](int ms, auto cond) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!cond() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return cond();
    };
    ASSERT_TRUE(wait_until(10000, gpio_answers));

    sandbox::kill_and_reap(broker);
    start_broker();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until(2000, [&] { return !svc.exits().empty(); }));
    EXPECT_TRUE(wait_until(7000, gpio_answers)) << "not back on the new broker";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(7));
    EXPECT_EQ(svc.exits(), std::vector<int>{1});
    sandbox::Result list = ubus({"list"});
    EXPECT_EQ(list.out, "gpio\nubus_dio_obj\n");
}

TEST_F(DaemonTest, NoBrokerExitsWithOne) {
    sandbox::kill_and_reap(broker);
    unlink("/var/run/ubus/ubus.sock");
    daemon = sandbox::spawn({sandbox::bin("textgate")}, dir, "textgate");
    EXPECT_EQ(sandbox::wait_exit(daemon, 10000), 1);
    EXPECT_NE(out().find("Fail to connect to ubusd!\n"), std::string::npos) << out();
}

TEST_F(DaemonTest, ClientCommandWithoutBroker) {
    sandbox::kill_and_reap(broker);
    sandbox::Result r = ubus({"call", "gpio", "status"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Failed to connect to ubus"), std::string::npos);
}

} // namespace
