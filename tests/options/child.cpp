// SPDX-License-Identifier: ISC
#include "child.h"
#include "sandbox.h"

#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

// Rewinds before reading because the child wrote through duplicated descriptors that share this
// file's offset, which is left at the end of what was written; the read goes through the
// descriptor, bypassing the stream's buffer, and the file is then closed.
static std::string read_all(FILE *file) {
    std::string text;
    int fd = fileno(file);
    lseek(fd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    fclose(file);
    return text;
}

ChildOutcome run_in_child(const std::function<std::string()> &body) {
    ChildOutcome outcome;
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    FILE *result = tmpfile();
    // If any temporary file cannot be made, the outcome keeps status -1 and empty texts.
    if (!out || !err || !result)
        return outcome;
    // Flushes the parent's buffered output first, so the child does not inherit it and write it a
    // second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        std::string text = body();
        // _exit skips stdio flushing, so the child's buffered output must be pushed into the
        // temporary files here.
        fflush(nullptr);
        sandbox::write_all(fileno(result), text.data(), text.size());
        _exit(0);
    }
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid)
        outcome.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    outcome.out = read_all(out);
    outcome.err = read_all(err);
    outcome.result = read_all(result);
    return outcome;
}

void make_args(ArgVector *holder, const std::vector<std::string> &args) {
    holder->strings.clear();
    holder->strings.push_back("prog");
    holder->strings.insert(holder->strings.end(), args.begin(), args.end());
    holder->slots.clear();
    for (const auto &s : holder->strings)
        holder->slots.push_back(s.c_str());
    holder->slots.push_back(nullptr);
}

std::string describe_vector(const char *const *argv, int count) {
    std::string text;
    // Walks count + 1 slots so the terminating slot shows too: for {"a", "b", nullptr} and count 2
    // the text is "a,b,NULL".
    for (int i = 0; i <= count; i++) {
        if (i > 0)
            text += ",";
        text += argv[i] ? argv[i] : "NULL";
    }
    return text;
}
