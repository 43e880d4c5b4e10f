// SPDX-License-Identifier: ISC
// The stand-in for libgpiod 1.x.
#include <cerrno>
#include <gpiod.h>

#include "fake_gpiod.h"

struct gpiod_line {
    int index;
};

static gpiod_line lines[2] = {{0}, {1}};

struct gpiod_line *gpiod_chip_get_line(struct gpiod_chip *chip, unsigned int offset) {
    FakeLine &f = fake_lines[chip->index];
    f.offset = offset;
    if (!f.line_present) {
        errno = EINVAL;
        return nullptr;
    }
    return &lines[chip->index];
}

// The FakeCall marks this request as a call on the line for overlap counting. Active-low is split
// off from the other flags, e.g. flags of only GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW give active_low
// true and other_flags 0, so any further flag shows as non-zero. All of this is recorded before
// the errno switch, so a failed request still shows what was asked.
static int request(FakeLine &f, const char *consumer, bool output, int flags) {
    FakeCall call(f);
    f.consumer = consumer;
    f.output = output;
    f.active_low = flags & GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW;
    f.other_flags = flags & ~GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW;
    if (f.request_errno)
        return fake_fail(f.request_errno);
    f.requested = true;
    return 0;
}

int gpiod_line_request_output_flags(struct gpiod_line *line, const char *consumer, int flags,
                                    int default_val) {
    FakeLine &f = fake_lines[line->index];
    // The asked-for initial value is kept even when the request fails; the line's value takes it
    // only on success.
    f.initial = default_val;
    int rc = request(f, consumer, true, flags);
    if (rc == 0)
        f.value = default_val;
    return rc;
}

int gpiod_line_request_input_flags(struct gpiod_line *line, const char *consumer, int flags) {
    return request(fake_lines[line->index], consumer, false, flags);
}

int gpiod_line_get_value(struct gpiod_line *line) {
    FakeLine &f = fake_lines[line->index];
    // Held for the whole read, so a call from another thread that starts before this one returns
    // counts as an overlap.
    FakeCall call(f);
    if (int err = f.get_errno.load())
        return fake_fail(err);
    return f.value.load();
}

int gpiod_line_set_value(struct gpiod_line *line, int value) {
    FakeLine &f = fake_lines[line->index];
    FakeCall call(f);
    if (f.set_errno)
        return fake_fail(f.set_errno);
    // With set_ignored the set reports success but the value stays, so a read-back sees the old
    // value.
    if (!f.set_ignored)
        f.value = value;
    return 0;
}

void gpiod_line_release(struct gpiod_line *line) {
    FakeLine &f = fake_lines[line->index];
    // A release is also a call on the line, so one racing with a read or set is counted too.
    FakeCall call(f);
    f.releases++;
    f.requested = false;
}
