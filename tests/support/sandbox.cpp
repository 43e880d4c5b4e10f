// SPDX-License-Identifier: ISC
#include "sandbox.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace sandbox {

// Stores the label followed by the text of the current errno in *why when a caller asked for a
// reason, and returns false so that a failing step can end with return fail(...).
static bool fail(std::string *why, const std::string &what) {
    if (why)
        *why = what + ": " + strerror(errno);
    return false;
}

// Writes text to a /proc control file in one write call; a file that cannot be opened or a failed
// write is not reported.
static void write_proc(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY);
    if (fd >= 0) {
        ssize_t n = write(fd, text.data(), text.size());
        (void)n;
        close(fd);
    }
}

bool enter(std::string *why) {
    uid_t uid = getuid();
    gid_t gid = getgid();
    // A root caller needs only the mount namespace. Anyone else also gets a user namespace and is
    // mapped to root inside it, so that the mount calls below are permitted.
    int flags = CLONE_NEWNS;
    if (uid != 0)
        flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0)
        return fail(why, "unshare");
    if (uid != 0) {
        // The kernel refuses an unprivileged gid_map write until setgroups is denied, so this
        // write comes first. Each map line "0 <id> 1" maps id 0 inside to the caller's id outside,
        // for a range of one id.
        write_proc("/proc/self/setgroups", "deny");
        write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    // Marks every mount under / private so that the tmpfs mounts that follow stay inside this
    // namespace and do not propagate to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail(why, "make / private");
    if (!mount_tmpfs("/run", 0, why) || !mount_tmpfs("/var/spool", 0, why))
        return false;
    // mkdir creates no parents, so /var/spool/sms must exist before its outgoing directory is
    // made.
    if (mkdir("/run/ubus", 0755) != 0 || mkdir("/var/spool/sms", 0755) != 0 ||
        mkdir("/var/spool/sms/outgoing", 0755) != 0)
        return fail(why, "mkdir");
    return true;
}

bool mount_tmpfs(const char *dir, unsigned size_kib, std::string *why) {
    std::string opts = "mode=0755";
    // A size of 0 adds no size option and leaves the tmpfs default; 64, for example, gives
    // "mode=0755,size=64k".
    if (size_kib)
        opts += ",size=" + std::to_string(size_kib) + "k";
    if (mount("tmpfs", dir, "tmpfs", 0, opts.c_str()) != 0)
        return fail(why, std::string("mount tmpfs on ") + dir);
    return true;
}

Proc spawn(const std::vector<std::string> &argv, const std::string &dir, const std::string &tag) {
    Proc p;
    p.out_path = dir + "/" + tag + ".out";
    p.err_path = dir + "/" + tag + ".err";
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Flushing stdio before fork keeps buffered output from being written twice, once by each
    // process.
    fflush(nullptr);
    p.pid = fork();
    // In the child, stdin reads /dev/null and stdout and stderr go to this tag's files, truncated
    // on each spawn. execv does no PATH search, so argv[0] must be a path; exit status 127 means
    // the exec itself failed.
    if (p.pid == 0) {
        int out = open(p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = open("/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    return p;
}

// Polls with WNOHANG every 5 ms until the deadline. A reaped process gets pid -1, so a later wait
// or kill_and_reap leaves it alone. A child killed by SIGKILL (9) gives 128 + 9 = 137.
int wait_exit(Proc &p, int timeout_ms) {
    if (p.pid <= 0)
        return -1;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int st = 0;
        pid_t r = waitpid(p.pid, &st, WNOHANG);
        if (r == p.pid) {
            p.pid = -1;
            if (WIFEXITED(st))
                return WEXITSTATUS(st);
            return 128 + WTERMSIG(st);
        }
        if (std::chrono::steady_clock::now() > end)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void kill_and_reap(Proc &p) {
    if (p.pid > 0) {
        kill(p.pid, SIGKILL);
        // The blocking waitpid after SIGKILL reaps the child so that it does not stay a zombie.
        waitpid(p.pid, nullptr, 0);
        p.pid = -1;
    }
}

std::string read_file(const std::string &path) {
    // A missing or unreadable file reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_for_text(const std::string &path, const std::string &text, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The text is checked before the deadline is, so text that is already present returns true
    // even with a timeout of 0.
    while (read_file(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool wait_for_path(const std::string &path, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    struct stat st;
    while (stat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Result run(const std::vector<std::string> &argv, int timeout_ms) {
    std::string dir = scratch_dir();
    Proc p = spawn(argv, dir, "run");
    Result r;
    r.status = wait_exit(p, timeout_ms);
    // A timed-out child is killed and reaped before its files are read; its status stays -1.
    if (r.status < 0)
        kill_and_reap(p);
    r.out = read_file(p.out_path);
    r.err = read_file(p.err_path);
    unlink(p.out_path.c_str());
    unlink(p.err_path.c_str());
    rmdir(dir.c_str());
    return r;
}

std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    // readdir gives no particular order, so the names are sorted to make comparisons stable.
    std::sort(names.begin(), names.end());
    return names;
}

bool write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        // On a non-socket descriptor, send fails with ENOTSOCK and the same bytes go through write
        // instead. A short write advances p and shrinks len, and EINTR retries. A return of zero
        // or any other error ends the loop with false.
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK)
            n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void clear_dir(const std::string &dir) {
    // Entries are removed one by one with unlink, and its errors are ignored.
    for (const auto &name : list_dir(dir))
        unlink((dir + "/" + name).c_str());
}

int count_entries(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            n++;
    }
    closedir(d);
    return n;
}

int fd_count(pid_t pid) {
    // Each descriptor the process holds is one entry in /proc/PID/fd.
    return count_entries("/proc/" + std::to_string(pid) + "/fd");
}

std::string scratch_dir() {
    char tmpl[] = "/tmp/textgate-test-XXXXXX";
    // mkdtemp replaces the XXXXXX and creates the directory with mode 0700; if it fails, /tmp
    // itself is returned.
    char *d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

void remove_tree(const std::string &dir) {
    clear_dir(dir);
    rmdir(dir.c_str());
}

std::string bin(const char *name) {
    // Another build of the daemon (another C library, another CPU under
    // qemu-user) can run against this build's broker and client command.
    const char *daemon = getenv("TEXTGATE_DAEMON");
    // TEXTGATE_DAEMON replaces only the name "textgate", and only when it is non-empty. Other
    // names go under TEXTGATE_BIN, or under build/bin relative to the working directory when that
    // is unset.
    if (daemon && *daemon && strcmp(name, "textgate") == 0)
        return daemon;
    const char *dir = getenv("TEXTGATE_BIN");
    return std::string(dir ? dir : "build/bin") + "/" + name;
}

} // namespace sandbox
