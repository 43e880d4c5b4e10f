/*
 * Stands in for the libgpiod 1.x calls the daemon makes, over the two FakeLine records that tests
 * arrange and inspect. Each chip and line handle is a fixed static object whose index picks record
 * 0 (/dev/gpiochip0) or record 1 (/dev/gpiochip1), so every call on a handle reads its failure
 * switches from that record and writes what was asked back into it. fake_gpiod_reset must run
 * before each case, since the records carry both the switches and the counters from one case into
 * the next.
 */
#include "fake_gpiod.h"

#include <cerrno>
#include <cstring>
#include <gpiod.h>
#include <new>

// The two records declared extern in the header; every handle's index points into this array.
FakeLine fake_lines[2];

struct gpiod_chip {
    int index;
};
struct gpiod_line {
    int index;
};

// Fixed handles, so opening a chip or getting a line twice returns the same object and allocates
// nothing.
static gpiod_chip chips[2] = {{0}, {1}};
static gpiod_line lines[2] = {{0}, {1}};

// FakeLine holds std::atomic members, which cannot be copy-assigned, so each record is destroyed
// and rebuilt in place to get back every default.
void fake_gpiod_reset() {
    for (FakeLine &f : fake_lines) {
        f.~FakeLine();
        new (&f) FakeLine();
    }
}

static int fail(int err) {
    errno = err;
    return -1;
}

struct gpiod_chip *gpiod_chip_open(const char *path) {
    // Only the two device paths map to a record; any other path gives -1 and fails like an absent
    // chip.
    int i = strcmp(path, "/dev/gpiochip0") == 0 ? 0 : strcmp(path, "/dev/gpiochip1") == 0 ? 1 : -1;
    if (i < 0 || !fake_lines[i].chip_present) {
        errno = ENOENT;
        return nullptr;
    }
    return &chips[i];
}

struct gpiod_line *gpiod_chip_get_line(struct gpiod_chip *chip, unsigned int offset) {
    FakeLine &f = fake_lines[chip->index];
    // The offset is stored before the presence check, so a test sees which offset was asked for
    // even when the lookup fails.
    f.offset = offset;
    if (!f.line_present) {
        errno = EINVAL;
        return nullptr;
    }
    return &lines[chip->index];
}

int gpiod_line_request_output_flags(struct gpiod_line *line, const char *consumer, int flags,
                                    int default_val) {
    FakeLine &f = fake_lines[line->index];
    // What was asked is recorded before the errno switch is checked, so a failed request still
    // shows its consumer, flags and default.
    f.consumer = consumer;
    f.request_flags = flags;
    f.request_default = default_val;
    if (f.request_errno)
        return fail(f.request_errno);
    f.requested = true;
    // Only a successful output request drives the line to its default value.
    f.value = default_val;
    return 0;
}

int gpiod_line_request_input_flags(struct gpiod_line *line, const char *consumer, int flags) {
    FakeLine &f = fake_lines[line->index];
    f.consumer = consumer;
    f.request_flags = flags;
    if (f.request_errno)
        return fail(f.request_errno);
    f.requested = true;
    return 0;
}

int gpiod_line_get_value(struct gpiod_line *line) {
    FakeLine &f = fake_lines[line->index];
    if (int err = f.get_errno.load())
        return fail(err);
    return f.value.load();
}

int gpiod_line_set_value(struct gpiod_line *line, int value) {
    FakeLine &f = fake_lines[line->index];
    if (f.set_errno)
        return fail(f.set_errno);
    // With set_ignored the call reports success yet the value stays as it was, so a read-back
    // differs from what was set.
    if (!f.set_ignored)
        f.value = value;
    return 0;
}

void gpiod_line_release(struct gpiod_line *line) {
    // Counts releases so a test can check that each requested line is released exactly once.
    fake_lines[line->index].releases++;
    fake_lines[line->index].requested = false;
}

void gpiod_chip_close(struct gpiod_chip *chip) {
    fake_lines[chip->index].closes++;
}
