// SPDX-License-Identifier: ISC
// An SMS call that reaches the daemon between its two registrations waits
// until both are done: the second registration must not time out because
// a long call ran inside it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "daemon_fixture.h"

namespace {

// A duplicate of the process's only socket (its bus connection), or -1.
int grab_bus_socket(pid_t pid) {
    int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pidfd < 0)
        return -1;
    int got = -1;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(fds.c_str())) {
        while (dirent *e = readdir(d)) {
            char link[64] = {};
            std::string path = fds + "/" + e->d_name;
            if (readlink(path.c_str(), link, sizeof link - 1) > 0 &&
                std::string(link).rfind("socket:", 0) == 0) {
                got = (int)syscall(SYS_pidfd_getfd, pidfd, atoi(e->d_name), 0);
                break;
            }
        }
        closedir(d);
    }
    close(pidfd);
    return got;
}

template <typename F> bool wait_until(int ms, F cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Reads what is in the pipe now into out, waiting up to ms for the first byte.
void drain(int fd, std::string *out, int ms) {
    pollfd p = {fd, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, ms) > 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return;
        out->append(buf, (size_t)n);
        ms = 0;
    }
}

TEST_F(DaemonTest, CallBetweenTheRegistrationsRunsAfterBoth) {
    const std::string call = R"({"msg":"get dio status","number":"+1,+2,+3"})";
    for (int run = 0; run < 50; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        // The daemon's standard output is a full pipe: it stops in its log
        // line for the first object, right after the bus registered it.
        int pipefd[2];
        ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
        fcntl(pipefd[1], F_SETPIPE_SZ, 4096);
        fcntl(pipefd[1], F_SETFL, O_NONBLOCK);
        std::string fill(4096, '.');
        while (write(pipefd[1], fill.data(), fill.size()) > 0) {
        }
        fcntl(pipefd[1], F_SETFL, 0);
        fflush(nullptr);
        daemon.pid = fork();
        if (daemon.pid == 0) {
            dup2(pipefd[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            std::string prog = sandbox::bin("textgate");
            execl(prog.c_str(), prog.c_str(), (char *)nullptr);
            _exit(127);
        }
        close(pipefd[1]);

        ASSERT_TRUE(wait_until(10000, [&] {
            return ubus({"list", "ubus_dio_obj"}).out == "ubus_dio_obj\n";
        }));
        sandbox::Proc caller = sandbox::spawn(
            {sandbox::bin("ubus"), "call", "ubus_dio_obj", "ubus_dio_method", call}, dir, "caller");
        int sock = grab_bus_socket(daemon.pid);
        ASSERT_GE(sock, 0) << "no access to the daemon's socket";
        // The call waits in the daemon's socket before it goes on.
        EXPECT_TRUE(wait_until(10000, [&] {
            int n = 0;
            return ioctl(sock, FIONREAD, &n) == 0 && n > 0;
        }));
        close(sock);

        std::string out;
        wait_until(15000, [&] {
            drain(pipefd[0], &out, 50);
            return out.find("MSG='get dio status'") != std::string::npos ||
                   out.find("Fail to register") != std::string::npos;
        });
        size_t gpio = out.find("Add 'gpio' to ubus @");
        size_t sms = out.find("MSG='get dio status'");
        EXPECT_NE(gpio, std::string::npos) << out.substr(out.find_first_not_of('.'));
        EXPECT_NE(sms, std::string::npos);
        EXPECT_LT(gpio, sms) << "the call ran before the second registration was done";
        close(pipefd[0]);
        sandbox::kill_and_reap(daemon);
        sandbox::kill_and_reap(caller);
        if (HasFailure())
            break;
    }
}

} // namespace
