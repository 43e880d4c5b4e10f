// SPDX-License-Identifier: ISC
// Runs a piece of option handling in a child process, so that its exits can
// be observed, and captures what it writes.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ChildOutcome {
    int status = -1;    // exit status, or 128 + signal
    std::string out;    // standard output
    std::string err;    // standard error
    std::string result; // what body returned; empty when it did not return
};

// body runs in the child; when it returns, its text is reported and the
// child exits with status 0.
ChildOutcome run_in_child(const std::function<std::string()> &body);

// The program name and args as a null-terminated argument vector whose
// strings live as long as the returned holder.
struct ArgVector {
    std::vector<std::string> strings;
    std::vector<const char *> slots;
};
void make_args(ArgVector *holder, const std::vector<std::string> &args);

// "a,b,NULL": the first count + 1 slots of a rewritten vector.
std::string describe_vector(const char *const *argv, int count);
