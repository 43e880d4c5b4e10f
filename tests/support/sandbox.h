// SPDX-License-Identifier: ISC
// Test sandbox: a private mount namespace with fresh /run and /var/spool,
// and helpers to run the real programs as child processes.
#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace sandbox {

// Enters a mount namespace of its own (a user namespace too when not root)
// and mounts empty tmpfs on /run and /var/spool, with /run/ubus and
// /var/spool/sms/outgoing created. Returns false with a reason on failure.
bool enter(std::string *why);

// Mounts a tmpfs of the given size in KiB on dir (inside the namespace).
bool mount_tmpfs(const char *dir, unsigned size_kib, std::string *why);

struct Proc {
    pid_t pid = -1;
    std::string out_path; // standard output, captured to a file
    std::string err_path; // standard error, captured to a file
};

// Starts argv[0] with the given arguments; output goes to files in dir.
Proc spawn(const std::vector<std::string> &argv, const std::string &dir, const std::string &tag);

// Waits up to timeout_ms for the process to exit. Returns its exit status,
// 128+signal if it was killed, or -1 on time-out (the process is left alone).
int wait_exit(Proc &p, int timeout_ms);

// Sends SIGKILL if still running and reaps it.
void kill_and_reap(Proc &p);

std::string read_file(const std::string &path);

// Waits until the file contains text; returns false on time-out.
bool wait_for_text(const std::string &path, const std::string &text, int timeout_ms);

// Waits until path exists; returns false on time-out.
bool wait_for_path(const std::string &path, int timeout_ms);

// Runs a command to completion and captures its output.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};
Result run(const std::vector<std::string> &argv, int timeout_ms = 20000);

// Names of the regular files in dir, sorted; hidden ones included.
std::vector<std::string> list_dir(const std::string &dir);

// Writes all len bytes, through interruptions and short writes; false on
// an error. A socket whose peer is gone gives false, not SIGPIPE.
bool write_all(int fd, const void *data, size_t len);

// Removes every file in dir, as a spool is emptied between tests.
void clear_dir(const std::string &dir);

// Number of entries in dir, "." and ".." aside; -1 when it cannot be read.
int count_entries(const std::string &dir);

// Descriptors the process holds open (/proc/PID/fd); -1 when unreadable.
int fd_count(pid_t pid);

// A fresh scratch directory under /tmp, removed by the caller if wanted.
std::string scratch_dir();

// Removes a scratch directory and the files in it.
void remove_tree(const std::string &dir);

// Path of a built program: $TEXTGATE_BIN/name; $TEXTGATE_DAEMON, when set,
// names the daemon instead.
std::string bin(const char *name);

} // namespace sandbox
