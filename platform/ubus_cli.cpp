// SPDX-License-Identifier: ISC
// Bus client command: list objects, call methods with JSON arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "libubus.h"

using json = nlohmann::ordered_json;

namespace {

// Set by -t through atoi, so a non-numeric value gives 0. cmd_call multiplies it by 1000 for
// ubus_invoke.
int timeout_s = 30;
bool verbose = false;
bool simple_output = false; // -S: one-line JSON, failures silent
const char *prog_name = "ubus";

// Maps the type codes found in an object's signature to names for the -v listing. Any code without
// a case prints "(unknown)".
const char *type_name(int type) {
    switch (type) {
    case BLOBMSG_TYPE_ARRAY:
        return "Array";
    case BLOBMSG_TYPE_TABLE:
        return "Table";
    case BLOBMSG_TYPE_STRING:
        return "String";
    case BLOBMSG_TYPE_INT64:
    case BLOBMSG_TYPE_INT32:
    case BLOBMSG_TYPE_INT16:
        return "Integer";
    case BLOBMSG_TYPE_BOOL:
        return "Boolean";
    case BLOBMSG_TYPE_DOUBLE:
        return "Double";
    default:
        return "(unknown)";
    }
}

// Declared ahead because to_json and attr_to_json call each other for nested tables and arrays.
json to_json(const void *data, size_t len, bool array);

json attr_to_json(const blob_attr *attr) {
    switch (blobmsg_type(attr)) {
    case BLOBMSG_TYPE_STRING:
        return json(blobmsg_get_string(attr));
    // An INT8 value is shown as a JSON boolean, not as a number.
    case BLOBMSG_TYPE_INT8:
        return json(blobmsg_get_bool(attr));
    case BLOBMSG_TYPE_INT16:
        // The casts to signed make stored negatives print as negatives: 0xFFFF in an INT16 shows
        // as -1.
        return json((int16_t)blobmsg_get_u16(attr));
    case BLOBMSG_TYPE_INT32:
        return json((int32_t)blobmsg_get_u32(attr));
    case BLOBMSG_TYPE_INT64:
        return json((int64_t)blobmsg_get_u64(attr));
    case BLOBMSG_TYPE_DOUBLE:
        return json(blobmsg_get_double(attr));
    case BLOBMSG_TYPE_TABLE:
        return to_json(blobmsg_data(attr), blobmsg_data_len(attr), false);
    case BLOBMSG_TYPE_ARRAY:
        return to_json(blobmsg_data(attr), blobmsg_data_len(attr), true);
    default:
        return json(nullptr);
    }
}

// A table becomes an ordered object keyed by blobmsg names, and a repeated name keeps only its
// last value. An array drops the names.
json to_json(const void *data, size_t len, bool array) {
    json out = array ? json::array() : json::object();
    blob_attr *attr;
    blob_for_each_attr(attr, data, len) {
        if (array)
            out.push_back(attr_to_json(attr));
        else
            out[blobmsg_name(attr)] = attr_to_json(attr);
    }
    return out;
}

// Turns a JSON value into a named blobmsg field, recursing into objects and arrays. It returns
// false as soon as any blobmsg add reports failure.
bool add_json(blob_buf *b, const char *name, const json &v) {
    switch (v.type()) {
    case json::value_t::object: {
        void *c = blobmsg_open_table(b, name);
        for (auto &item : v.items())
            if (!add_json(b, item.key().c_str(), item.value()))
                return false;
        blobmsg_close_table(b, c);
        return true;
    }
    case json::value_t::array: {
        void *c = blobmsg_open_array(b, name);
        for (auto &item : v)
            if (!add_json(b, nullptr, item))
                return false;
        blobmsg_close_array(b, c);
        return true;
    }
    case json::value_t::string:
        return blobmsg_add_string(b, name, v.get_ref<const std::string &>().c_str()) == 0;
    case json::value_t::boolean:
        return blobmsg_add_u8(b, name, v.get<bool>()) == 0;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
        // An unsigned value above INT64_MAX cannot be held as int64, so it is sent as a double.
        if (v.is_number_unsigned() && v.get<uint64_t>() > (uint64_t)INT64_MAX)
            return blobmsg_add_double(b, name, v.get<double>()) == 0;
        int64_t n = v.get<int64_t>();
        // Values that fit 32 bits go as INT32 and larger ones as INT64: 5 is INT32, 3000000000 is
        // INT64.
        if (n >= INT32_MIN && n <= INT32_MAX)
            return blobmsg_add_u32(b, name, (uint32_t)(int32_t)n) == 0;
        return blobmsg_add_u64(b, name, (uint64_t)n) == 0;
    }
    case json::value_t::number_float:
        return blobmsg_add_double(b, name, v.get<double>()) == 0;
    default:
        // Null becomes an UNSPEC field with no payload, which attr_to_json prints back as null.
        return blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, name, nullptr, 0) == 0;
    }
}

// Without -v only the path is printed. With -v the id is printed as eight hex digits, then one
// line per method listing only the arguments whose value is an INT32 type code.
void list_cb(ubus_context *, ubus_object_data *obj, void *) {
    if (!verbose) {
        printf("%s\n", obj->path);
        return;
    }
    printf("'%s' @%08x\n", obj->path, obj->id);
    if (!obj->signature)
        return;
    blob_attr *method;
    blob_for_each_attr(method, blob_data(obj->signature), blob_len(obj->signature)) {
        json args = json::object();
        if (blobmsg_type(method) == BLOBMSG_TYPE_TABLE) {
            blob_attr *arg;
            blobmsg_for_each_attr(arg, method) {
                if (blobmsg_type(arg) == BLOBMSG_TYPE_INT32)
                    args[blobmsg_name(arg)] = type_name((int)blobmsg_get_u32(arg));
            }
        }
        printf("\t\"%s\":%s\n", blobmsg_name(method), args.dump().c_str());
    }
}

// Prints each reply message as a JSON object: one line with -S, otherwise indented with tabs.
void reply_cb(ubus_request *, int, blob_attr *msg) {
    json out = to_json(blob_data(msg), blob_len(msg), false);
    printf("%s\n", simple_output ? out.dump().c_str() : out.dump(1, '\t').c_str());
}

void usage() {
    fprintf(stderr,
            "Usage: %s [<options>] <command> [arguments...]\n"
            "Options:\n"
            " -s <socket>:\t\tSet the unix domain socket to connect to\n"
            " -t <timeout>:\t\tSet the timeout (in seconds) for a command to complete\n"
            " -S:\t\t\tUse simplified output (for scripts)\n"
            " -v:\t\t\tMore verbose output\n"
            "\n"
            "Commands:\n"
            " - list [<path>]\t\t\tList objects\n"
            " - call <path> <method> [<message>]\tCall an object method\n",
            prog_name);
}

// Reports a failed command and gives the exit status. On a terminal: the
// short text and the bus status. Elsewhere (scripts, hooks): the whole
// command and the text, and 256 minus the status, as the router's command
// does. With -S nothing is printed and the status is the exit status.
int fail(int status, int argc, char **argv) {
    if (simple_output)
        return status;
    // On a terminal the exit status is the bus status itself.
    if (isatty(STDERR_FILENO)) {
        fprintf(stderr, "Command failed: %s\n", ubus_strerror(status));
        return status;
    }
    // The line always starts with "ubus", whatever prog_name is.
    std::string words = "ubus";
    for (int i = 0; i < argc; i++)
        words += std::string(" ") + argv[i];
    fprintf(stderr, "Command failed: %s (%s)\n", words.c_str(), ubus_strerror(status));
    if (status == UBUS_STATUS_INVALID_ARGUMENT)
        usage();
    // A status of 4 exits with 252.
    return 256 - status;
}

// A command line of the wrong form.
int bad_usage() {
    usage();
    // On a terminal this exits with 1. Elsewhere it gives the same code as an invalid-argument
    // failure.
    return isatty(STDERR_FILENO) ? 1 : 256 - UBUS_STATUS_INVALID_ARGUMENT;
}

int cmd_list(ubus_context *ctx, int argc, char **argv) {
    // With no path every object is listed; with a path only that object is.
    const char *path = argc > 0 ? argv[0] : nullptr;
    return ubus_lookup(ctx, path, list_cb, nullptr);
}

int cmd_call(ubus_context *ctx, int argc, char **argv) {
    // The buffer is freed on every path out, including a parse failure. With no message argument,
    // an empty container is sent.
    blob_buf b = {};
    blob_buf_init(&b, 0);
    if (argc == 3) {
        // The false argument makes a parse error give a discarded value instead of throwing. Only
        // a JSON object is accepted, and its top-level keys become the named fields.
        json msg = json::parse(argv[2], nullptr, false);
        const char *why = nullptr;
        if (msg.is_discarded() || !msg.is_object())
            why = "Failed to parse message data\n";
        else
            for (auto &item : msg.items()) {
                if (!add_json(&b, item.key().c_str(), item.value())) {
                    why = "Message data too large\n";
                    break;
                }
            }
        if (why) {
            if (!simple_output)
                fputs(why, stderr);
            blob_buf_free(&b);
            return UBUS_STATUS_PARSE_ERROR;
        }
    }
    uint32_t id = 0;
    // The path is resolved to an object id first, and the call is made only when that lookup
    // succeeds.
    int status = ubus_lookup_id(ctx, argv[0], &id);
    if (status == UBUS_STATUS_OK)
        status = ubus_invoke(ctx, id, argv[1], b.head, reply_cb, nullptr, timeout_s * 1000);
    blob_buf_free(&b);
    return status;
}

} // namespace

int main(int argc, char **argv) {
    const char *slash = strrchr(argv[0], '/');
    prog_name = slash ? slash + 1 : argv[0];
    const char *socket_path = nullptr;
    int ch;
    // The leading "+" stops option parsing at the command, so words after it, such as "list -v",
    // stay with the command.
    while ((ch = getopt(argc, argv, "+s:t:vS")) != -1) {
        switch (ch) {
        case 's':
            socket_path = optarg;
            break;
        case 't':
            timeout_s = atoi(optarg);
            break;
        case 'v':
            verbose = true;
            break;
        case 'S':
            simple_output = true;
            break;
        default:
            return bad_usage();
        }
    }
    // The command's words, as given, for the failure line.
    char **words = argv + optind;
    int n_words = argc - optind;
    if (n_words < 1)
        return bad_usage();
    const char *cmd = words[0];
    char **args = words + 1;
    int n_args = n_words - 1;
    bool list = strcmp(cmd, "list") == 0;
    // Accepts -v after "list" as well as before it.
    if (list && n_args > 0 && strcmp(args[0], "-v") == 0) {
        verbose = true;
        args++;
        n_args--;
    }
    // list takes at most one argument. Any other command must be "call" with a path, a method and
    // an optional message.
    if (list ? n_args > 1 : strcmp(cmd, "call") != 0 || n_args < 2 || n_args > 3)
        return bad_usage();

    ubus_context *ctx = ubus_connect(socket_path);
    if (!ctx) {
        if (!simple_output)
            fprintf(stderr, "Failed to connect to ubus\n");
        return fail(UBUS_STATUS_CONNECTION_FAILED, n_words, words);
    }
    int status = list ? cmd_list(ctx, n_args, args) : cmd_call(ctx, n_args, args);
    ubus_free(ctx);
    // The context is freed before any nonzero status is reported through fail.
    return status ? fail(status, n_words, words) : 0;
}
