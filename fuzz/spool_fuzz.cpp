// SPDX-License-Identifier: ISC
// Fuzz target: the reply spool's recipient handling over arbitrary
// recipient lists and texts. Runs in a mount namespace of its own with an
// empty tmpfs on the spool directory and the pause turned off. Every file
// written is addressed to exactly one recipient of the list, with one
// "To:" header line and the exact text, and nothing else is left behind.
#include <dirent.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "sandbox.h"
#include "spool/spool.h"
#include "spool/spool_hooks.h"

#define SPOOL_OUT "/var/spool/sms/outgoing"

static void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "spool_fuzz: %s\n", what);
        abort();
    }
}

static int64_t spool_fuzz_ms;

// A new millisecond per file: names never collide across inputs.
static int64_t fuzz_clock(void) {
    return ++spool_fuzz_ms;
}

static unsigned spool_fuzz_seed;

static int fuzz_rand(void) {
    spool_fuzz_seed = spool_fuzz_seed * 1103515245u + 12345u;
    return (int)((spool_fuzz_seed >> 16) & 0x7fff);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string why;
    if (!sandbox::enter(&why)) {
        fprintf(stderr, "spool_fuzz: no private spool directory: %s\n", why.c_str());
        abort();
    }
    spool_pause_s = 0;
    spool_clock = fuzz_clock;
    spool_rand = fuzz_rand;
    return 0;
}

// The recipients a list names, by position: split on commas (empty items
// skipped), leading spaces dropped. Items with control characters and
// blank items are refused (no file). A list of more than 1023 characters
// or more than SPOOL_MAX_RECIPIENTS items gets no file at all.
static std::map<int, std::string> expected_recipients(const std::string &list) {
    std::map<int, std::string> out;
    if (list.size() > 1023)
        return out;
    const std::string &cut = list;
    int index = 0;
    size_t pos = 0;
    while (pos <= cut.size()) {
        size_t comma = cut.find(',', pos);
        if (comma == std::string::npos)
            comma = cut.size();
        std::string item = cut.substr(pos, comma - pos);
        pos = comma + 1;
        if (item.empty())
            continue;
        size_t first = item.find_first_not_of(' ');
        item = first == std::string::npos ? "" : item.substr(first);
        bool control = false;
        for (unsigned char c : item)
            control |= c < 32 || c == 127;
        if (!control && !item.empty())
            out[index] = item;
        index++;
    }
    if (index > SPOOL_MAX_RECIPIENTS)
        out.clear();
    return out;
}

static std::string read_all(const std::string &path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "a listed file can be opened");
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, (size_t)n);
    close(fd);
    return s;
}

static std::vector<std::string> list_and_clear(std::map<std::string, std::string> *contents) {
    std::vector<std::string> names;
    DIR *d = opendir(SPOOL_OUT);
    check(d != nullptr, "spool directory present");
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        std::string path = std::string(SPOOL_OUT "/") + e->d_name;
        names.push_back(e->d_name);
        (*contents)[e->d_name] = read_all(path);
        unlink(path.c_str());
    }
    closedir(d);
    return names;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The recipient list, a zero byte, then the text (up to the next zero).
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t list_len = nul ? (size_t)(nul - data) : size;
    std::string list(reinterpret_cast<const char *>(data), list_len);
    std::string text;
    if (nul) {
        const char *t = reinterpret_cast<const char *>(nul + 1);
        text.assign(t, strnlen(t, size - list_len - 1));
    }
    // Exact-size copies: a read past a terminator is caught.
    char *list_c = strdup(list.c_str());
    char *text_c = strdup(text.c_str());
    spool_fuzz_seed = (unsigned)size;
    int64_t first_ms = spool_fuzz_ms + 1;

    send_sms_reply(list_c, text_c);
    check(strcmp(list_c, list.c_str()) == 0, "the caller's list is left unchanged");

    std::map<int, std::string> want = expected_recipients(list);
    std::map<std::string, std::string> contents;
    std::vector<std::string> names = list_and_clear(&contents);
    check(names.size() == want.size(), "one file per recipient");
    for (const auto &entry : contents) {
        const std::string &name = entry.first;
        unsigned long long ms = 0;
        int index = -1, rnd = -1, used = 0;
        check(sscanf(name.c_str(), "sms_%llu_%d_%d.txt%n", &ms, &index, &rnd, &used) == 3 &&
                  (size_t)used == name.size(),
              "file name sms_<ms>_<index>_<random>.txt, nothing half-written left");
        check(ms >= (unsigned long long)first_ms && ms <= (unsigned long long)spool_fuzz_ms,
              "the name carries the clock");
        check(rnd >= 0 && rnd < 1000, "the random part is below 1000");
        auto it = want.find(index);
        check(it != want.end(), "the index is a recipient's position");
        std::string expect = "To: " + it->second + "\n\n" + text;
        check(entry.second == expect, "header line for the recipient, then exactly the text");
        // One header line: the recipient cannot end it early.
        check(entry.second.find('\n') == 4 + it->second.size(), "exactly one To: header line");
        want.erase(it);
    }
    free(list_c);
    free(text_c);
    return 0;
}
