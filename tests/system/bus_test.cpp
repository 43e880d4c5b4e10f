// The daemon on a private bus: registration, the gpio object, status codes,
// and how it ends.
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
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

TEST_F(DaemonTest, StatusCodesOfFailedCalls) {
    start_daemon();
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *text;
    } cases[] = {
        {{"call", "nothing", "status"}, 4, "Command failed: Not found\n"},
        {{"call", "gpio", "nothing"}, 3, "Command failed: Method not found\n"},
        {{"call", "gpio", "status", "{not json"},
         12,
         "Command failed: Parsing message data failed\n"},
        {{"call", "gpio", "status", "[1, 2]"}, 12, "Command failed: Parsing message data failed\n"},
        // Arguments of any type are ignored by a method without a policy.
        {{"call", "gpio", "status", "{\"x\": [1, {\"y\": 2.5}], \"z\": true}"}, 0, ""},
    };
    for (auto &c : cases) {
        sandbox::Result r = ubus(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back();
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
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
