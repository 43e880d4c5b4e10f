// SPDX-License-Identifier: ISC
#include "procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>

#include "harness.h"

// Bytes this process has read so far (rchar: read calls only, so the
// replies, which the client library reads, count and requests, which it
// sends with sendmsg, do not). own_read: the size of this read itself.
void self_io(long long *rchar, long long *own_read) {
    char buf[512];
    int fd = open("/proc/self/io", O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, buf, sizeof(buf) - 1) : -1;
    if (fd >= 0)
        close(fd);
    if (n <= 0)
        die("cannot read /proc/self/io");
    buf[n] = 0;
    *rchar = 0;
    sscanf(strstr(buf, "rchar:"), "rchar: %lld", rchar);
    *own_read = n;
}

// Busy and total time of all CPUs so far, in clock ticks.
void machine_cpu(long long *busy, long long *total) {
    FILE *f = fopen("/proc/stat", "re");
    long long v[10] = {0};
    if (!f || fscanf(f, "cpu %lld %lld %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1],
                     &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]) < 8)
        die("cannot read /proc/stat");
    fclose(f);
    // guest and guest_nice are already part of user and nice.
    *total = v[0] + v[1] + v[2] + v[3] + v[4] + v[5] + v[6] + v[7];
    *busy = *total - v[3] - v[4];
}

// Rss and Pss of a process, in kB.
bool mem_kb(pid_t pid, long *rss, long *pss) {
    std::string path = "/proc/" + std::to_string(pid) + "/smaps_rollup";
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return false;
    char line[256];
    *rss = *pss = -1;
    while (fgets(line, sizeof(line), f)) {
        sscanf(line, "Rss: %ld kB", rss);
        sscanf(line, "Pss: %ld kB", pss);
    }
    fclose(f);
    return *rss >= 0 && *pss >= 0;
}

// CPU time of all threads of a process in seconds, from the scheduler's
// per-thread runtime (nanosecond resolution) where the kernel shows it,
// else from utime+stime in clock ticks. Also counts context switches.
double cpu_s(pid_t pid, long long *switches, bool *precise) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    *switches = 0;
    *precise = true;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string t = dir + "/" + e->d_name;
        FILE *f = fopen((t + "/sched").c_str(), "re");
        bool found = false;
        if (f) {
            char line[256];
            while (fgets(line, sizeof(line), f)) {
                double ms;
                long long n;
                if (sscanf(line, "se.sum_exec_runtime : %lf", &ms) == 1) {
                    total += ms / 1000;
                    found = true;
                }
                if (sscanf(line, "nr_switches : %lld", &n) == 1)
                    *switches += n;
            }
            fclose(f);
        }
        if (!found) {
            *precise = false;
            FILE *s = fopen((t + "/stat").c_str(), "re");
            if (s) {
                char buf[1024];
                size_t n = fread(buf, 1, sizeof(buf) - 1, s);
                buf[n] = 0;
                fclose(s);
                // Fields after the command name: state is field 3, utime 14, stime 15.
                const char *p = strrchr(buf, ')');
                unsigned long ut = 0, stt = 0;
                if (p && sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut,
                                &stt) == 2)
                    total += (double)(ut + stt) / (double)sysconf(_SC_CLK_TCK);
            }
        }
    }
    closedir(d);
    return total;
}
