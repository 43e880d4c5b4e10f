// SPDX-License-Identifier: ISC
// Fuzz target: blobmsg_parse over arbitrary bytes, with the daemon's SMS
// method policy and with a policy of every type. A result is either
// negative or attributes that lie wholly inside the buffer and match their
// policy entry.
#include "fuzz/bus_walk.h"

static const blobmsg_policy sms_policy[] = {
    {"msg", BLOBMSG_TYPE_STRING},
    {"number", BLOBMSG_TYPE_STRING},
};

static const blobmsg_policy every_type[] = {
    {"", BLOBMSG_TYPE_UNSPEC},    {"a", BLOBMSG_TYPE_ARRAY},      {"t", BLOBMSG_TYPE_TABLE},
    {"s", BLOBMSG_TYPE_STRING},   {"l", BLOBMSG_TYPE_INT64},      {"i", BLOBMSG_TYPE_INT32},
    {"h", BLOBMSG_TYPE_INT16},    {"b", BLOBMSG_TYPE_INT8},       {"d", BLOBMSG_TYPE_DOUBLE},
    {"msg", BLOBMSG_TYPE_UNSPEC}, {nullptr, BLOBMSG_TYPE_UNSPEC}, {"s", BLOBMSG_TYPE_INT32},
};

static void parse_and_check(const blobmsg_policy *policy, int n, uint8_t *buf, size_t size) {
    blob_attr *tb[16];
    memset(tb, 0xa5, sizeof tb); // the parser must clear what it does not fill
    int r = blobmsg_parse(policy, n, tb, size ? buf : nullptr, (unsigned)size);
    if (r < 0)
        return;
    bus_check(r == 0, "success is 0");
    for (int i = 0; i < n; i++) {
        if (!tb[i])
            continue;
        bus_check_attr(tb[i], buf, buf + size);
        bus_check(policy[i].name && strcmp(blobmsg_name(tb[i]), policy[i].name) == 0,
                  "the attribute has the policy's name");
        bus_check(policy[i].type == BLOBMSG_TYPE_UNSPEC ||
                      blobmsg_type(tb[i]) == (int)policy[i].type,
                  "the attribute has the policy's type");
        bus_walk_named(tb[i], 0);
    }
    bus_walk_payload(buf, size);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t *buf = bus_copy(data, size);
    parse_and_check(sms_policy, 2, buf, size);
    parse_and_check(every_type, (int)(sizeof every_type / sizeof every_type[0]), buf, size);

    // The SMS method's handler hands both strings on; they must end inside.
    blob_attr *tb[2];
    if (blobmsg_parse(sms_policy, 2, tb, size ? buf : nullptr, (unsigned)size) == 0) {
        for (blob_attr *a : tb) {
            if (a) {
                const char *s = blobmsg_get_string(a);
                bus_check(bus_inside(s, strlen(s) + 1, buf, buf + size), "string ends inside");
            }
        }
    }
    free(buf);
    return 0;
}
