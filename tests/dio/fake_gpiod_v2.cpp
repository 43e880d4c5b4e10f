// SPDX-License-Identifier: ISC
// The stand-in for libgpiod 2.x. Its settings and configurations are heap
// objects, so a leak shows under the sanitizers.
#include <cerrno>
#include <gpiod.h>
#include <string>

#include "fake_gpiod.h"

// A heap object freed by gpiod_line_info_free; its index ties it to the chip it came from.
struct gpiod_line_info {
    int index;
};
// The direction starts as AS_IS, so settings that never get a direction are flagged when the lines
// are requested.
struct gpiod_line_settings {
    gpiod_line_direction direction = GPIOD_LINE_DIRECTION_AS_IS;
    bool active_low = false;
    gpiod_line_value output = GPIOD_LINE_VALUE_INACTIVE;
};
// lines counts every offset added, offset keeps the first offset of the last add, and settings
// holds a copy of the last settings added.
struct gpiod_line_config {
    size_t lines = 0;
    unsigned offset = ~0u;
    gpiod_line_settings settings;
};
struct gpiod_request_config {
    std::string consumer;
};
// The request remembers the one offset it holds; calls with any other offset fail.
struct gpiod_line_request {
    int index;
    unsigned offset;
};

struct gpiod_line_info *gpiod_chip_get_line_info(struct gpiod_chip *chip, unsigned int offset) {
    FakeLine &f = fake_lines[chip->index];
    // The offset is stored before the presence check; the request later fails if its configured
    // offset differs from this one.
    f.offset = offset;
    if (!f.line_present) {
        errno = EINVAL;
        return nullptr;
    }
    return new gpiod_line_info{chip->index};
}

void gpiod_line_info_free(struct gpiod_line_info *info) {
    delete info;
}

struct gpiod_line_settings *gpiod_line_settings_new(void) {
    return new gpiod_line_settings;
}

void gpiod_line_settings_free(struct gpiod_line_settings *settings) {
    delete settings;
}

int gpiod_line_settings_set_direction(struct gpiod_line_settings *settings,
                                      enum gpiod_line_direction direction) {
    settings->direction = direction;
    return 0;
}

void gpiod_line_settings_set_active_low(struct gpiod_line_settings *settings, bool active_low) {
    settings->active_low = active_low;
}

int gpiod_line_settings_set_output_value(struct gpiod_line_settings *settings,
                                         enum gpiod_line_value value) {
    settings->output = value;
    return 0;
}

struct gpiod_line_config *gpiod_line_config_new(void) {
    return new gpiod_line_config;
}

void gpiod_line_config_free(struct gpiod_line_config *config) {
    delete config;
}

// The library copies the settings: the caller may free its own at once.
int gpiod_line_config_add_line_settings(struct gpiod_line_config *config,
                                        const unsigned int *offsets, size_t num_offsets,
                                        struct gpiod_line_settings *settings) {
    // Adding two offsets, or adding settings twice, leaves lines above 1, which the request flags
    // as a line asked for twice.
    config->lines += num_offsets;
    config->offset = offsets[0];
    // The copy is why the caller may free its settings straight after this call.
    config->settings = *settings;
    return 0;
}

struct gpiod_request_config *gpiod_request_config_new(void) {
    return new gpiod_request_config;
}

void gpiod_request_config_free(struct gpiod_request_config *config) {
    delete config;
}

void gpiod_request_config_set_consumer(struct gpiod_request_config *config, const char *consumer) {
    config->consumer = consumer;
}

struct gpiod_line_request *gpiod_chip_request_lines(struct gpiod_chip *chip,
                                                    struct gpiod_request_config *req_cfg,
                                                    struct gpiod_line_config *line_cfg) {
    FakeLine &f = fake_lines[chip->index];
    FakeCall call(f);
    const gpiod_line_settings &s = line_cfg->settings;
    // A request made without a request config records an empty consumer.
    f.consumer = req_cfg ? req_cfg->consumer : "";
    f.output = s.direction == GPIOD_LINE_DIRECTION_OUTPUT;
    f.active_low = s.active_low;
    // A line asked for twice, or a direction left as it is, is not what
    // the daemon means.
    f.other_flags = (line_cfg->lines != 1) | (s.direction == GPIOD_LINE_DIRECTION_AS_IS) << 1;
    if (f.output)
        f.initial = s.output == GPIOD_LINE_VALUE_ACTIVE ? 1 : 0;
    // A configured offset that differs from the one looked up earlier sets bit 4 and fails with
    // EINVAL; this check comes before the request_errno switch.
    if (line_cfg->offset != f.offset) {
        f.other_flags |= 4;
        errno = EINVAL;
        return nullptr;
    }
    if (f.request_errno) {
        errno = f.request_errno;
        return nullptr;
    }
    f.requested = true;
    if (f.output)
        f.value = f.initial;
    // A heap object freed by gpiod_line_request_release, which ties later gets and sets to this
    // record.
    return new gpiod_line_request{chip->index, line_cfg->offset};
}

// Accepts only the offset the request holds; any other sets EINVAL, and the callers return their
// error values.
static FakeLine *line_of(struct gpiod_line_request *request, unsigned int offset) {
    if (offset != request->offset) {
        errno = EINVAL;
        return nullptr;
    }
    return &fake_lines[request->index];
}

enum gpiod_line_value gpiod_line_request_get_value(struct gpiod_line_request *request,
                                                   unsigned int offset) {
    FakeLine *f = line_of(request, offset);
    if (!f)
        return GPIOD_LINE_VALUE_ERROR;
    FakeCall call(*f);
    if (int err = f->get_errno.load()) {
        errno = err;
        return GPIOD_LINE_VALUE_ERROR;
    }
    // Any non-zero stored value reads as ACTIVE, zero as INACTIVE.
    return f->value.load() ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE;
}

int gpiod_line_request_set_value(struct gpiod_line_request *request, unsigned int offset,
                                 enum gpiod_line_value value) {
    FakeLine *f = line_of(request, offset);
    if (!f)
        return -1;
    FakeCall call(*f);
    if (f->set_errno)
        return fake_fail(f->set_errno);
    if (!f->set_ignored)
        f->value = value == GPIOD_LINE_VALUE_ACTIVE ? 1 : 0;
    return 0;
}

void gpiod_line_request_release(struct gpiod_line_request *request) {
    FakeLine &f = fake_lines[request->index];
    {
        FakeCall call(f);
        f.releases++;
        f.requested = false;
    }
    delete request;
}
