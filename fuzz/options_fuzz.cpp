// SPDX-License-Identifier: ISC
// Fuzz target: the option parser over arbitrary argument vectors, with the
// daemon's own table and with a table that has every row kind. Ending the
// process is an expected outcome: this build links exit() to a shim that
// jumps back here while a parse runs (-Wl,--wrap=exit).
#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "options/cmdline.h"
#include "options/options.h"

// Under --wrap=exit the linker gives the library's exit this name; __wrap_exit passes calls made
// outside a parse on to it.
extern "C" [[noreturn]] void __real_exit(int status);

static jmp_buf options_exit_jump;
static volatile bool options_in_parse;

// The flag is cleared before the jump, so any exit after the jump really ends the process.
extern "C" [[noreturn]] void __wrap_exit(int status) {
    if (options_in_parse) {
        options_in_parse = false;
        longjmp(options_exit_jump, 1);
    }
    __real_exit(status);
}

static void check(bool ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "options_fuzz: %s\n", what);
        abort();
    }
}

// The most arguments taken from the input; with the program name, the arrays below hold up to this
// many plus one.
constexpr int OPTIONS_MAX_ARGS = 64;

// The argument strings, each in an allocation of its own so that a read
// past a terminator is caught.
struct Args {
    int count;
    char *text[OPTIONS_MAX_ARGS + 1];
    size_t len[OPTIONS_MAX_ARGS + 1];
    const char **argv; // count + 1 slots, the last one null
};

static Args args;

// Splits the bytes at each zero after a fixed program name. "a\0b" gives {"textgate","a","b"}; a
// trailing zero adds nothing, and "a\0\0b" yields an empty argument between.
static void args_split(const uint8_t *data, size_t size, bool empty) {
    args.count = 0;
    if (empty) {
        // An empty vector: not even a program name.
        args.argv = static_cast<const char **>(calloc(1, sizeof(char *)));
        return;
    }
    args.text[args.count] = strdup("textgate");
    args.len[args.count++] = strlen("textgate");
    size_t start = 0;
    while (start < size && args.count <= OPTIONS_MAX_ARGS) {
        const uint8_t *nul = static_cast<const uint8_t *>(memchr(data + start, 0, size - start));
        // With no zero left, the rest of the input is the last argument.
        size_t end = nul ? (size_t)(nul - data) : size;
        char *s = static_cast<char *>(malloc(end - start + 1));
        memcpy(s, data + start, end - start);
        s[end - start] = '\0';
        args.text[args.count] = s;
        args.len[args.count++] = end - start;
        start = end + 1;
    }
    // calloc leaves argv[count] null, the terminator that both parsers walk to.
    args.argv = static_cast<const char **>(calloc((size_t)args.count + 1, sizeof(char *)));
    for (int i = 0; i < args.count; i++)
        args.argv[i] = args.text[i];
}

static void args_free(void) {
    for (int i = 0; i < args.count; i++)
        free(args.text[i]);
    free(args.argv);
    args.count = 0;
    args.argv = nullptr;
}

// Which argument string p points into (terminator included), or -1.
static int args_owner(const char *p) {
    for (int i = 0; i < args.count; i++) {
        // The <= counts the terminator as part of argument i, so a pointer to the end of an empty
        // argument still has an owner.
        if (p >= args.text[i] && p <= args.text[i] + args.len[i])
            return i;
    }
    return -1;
}

// Targets of the full table.
static int32_t t_flag;
static uint32_t t_bits;
static int32_t t_int;
static float t_float;
static const char *t_string;
static const char *t_string2;
static int action_calls;

static int32_t act_count(OptionParser *, const OptionSpec *) {
    action_calls++;
    return 0;
}

// Gives the parser a row whose action answers NoSuchOption.
static int32_t act_reject(OptionParser *, const OptionSpec *) {
    return NoSuchOption;
}

static int32_t act_usage(OptionParser *parser, const OptionSpec *) {
    print_usage(parser);
    return 0;
}

// Covers every row kind, a name that prefixes another ("str" of "string"), rows without a target,
// actions that count, refuse, print or exit, and a dash letter with an empty name; three rows
// share t_flag.
static const OptionSpec full_table[] = {
    {OptionKind::Group, 0, nullptr, nullptr, "Basic", nullptr, 0, 0},
    {OptionKind::Flag, 'v', "verbose", &t_flag, "more output", act_count, 0, 0},
    {OptionKind::Flag, 'q', "quiet", &t_flag, "less output", nullptr, 0, NoNegatedForm},
    {OptionKind::Bits, 'b', "bit", &t_bits, "a bit", nullptr, 0x4, 0},
    {OptionKind::Bits, 0, "bits", &t_bits, "more bits", nullptr, 0xf0, 0},
    {OptionKind::Integer, 'n', "number", &t_int, "a number", nullptr, 0, 0},
    {OptionKind::Float, 'f', "float", &t_float, "a float", nullptr, 0, 0},
    {OptionKind::String, 's', "string", &t_string, "a text", nullptr, 0, 0},
    {OptionKind::String, 0, "str", &t_string2, "a prefix of another name", nullptr, 0, 0},
    {OptionKind::Group, 0, nullptr, nullptr, "Odd rows", nullptr, 0, 0},
    {OptionKind::Integer, 'i', nullptr, nullptr, "no target: takes no value", act_count, 0, 0},
    {OptionKind::Flag, 'x', "reject", nullptr, "its action refuses it", act_reject, 0, 0},
    {OptionKind::Flag, 'u', "usage", nullptr, "prints the usage", act_usage, 0, 0},
    {OptionKind::Flag, 'h', "help", nullptr, "usage, then exit", show_usage_and_exit, 0,
     NoNegatedForm},
    {OptionKind::Flag, '-', "", &t_flag, "a dash letter and an empty name", nullptr, 0, 0},
    {OptionKind::End, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
};

static const char *const usage_lines[] = {"fuzz [options]", "fuzz [options] <operand>", nullptr};

// The parse leaves argv's first left slots filled, the program name not counted: at most count -
// 1, each found in before[1..] in the original order, and a null at argv[left].
static void check_result(int32_t left, const char *const *before, const char *const *strings) {
    int limit = args.count > 0 ? args.count - 1 : 0;
    check(left >= 0 && left <= limit, "count of arguments left in range");
    check(args.argv[left] == nullptr, "vector ends with a null");
    // What is left is a subsequence of the original arguments, in order.
    int j = 1;
    for (int i = 0; i < left; i++) {
        while (j < args.count && before[j] != args.argv[i])
            j++;
        check(j < args.count, "left arguments are original arguments, in order");
        j++;
    }
    // A stored text must point into an input argument, never the program name or a copy.
    for (int i = 0; i < 3; i++) {
        if (strings[i])
            check(args_owner(strings[i]) >= 1, "a stored text points into an argument");
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The first byte picks the run: bit 7 an empty vector, bit 0 the full table instead of
    // parse_command_line, bits 1 to 3 HaltOnOperand, a banner and a trailer.
    uint8_t mode = size > 0 ? data[0] : 0;
    if (size > 0) {
        data++;
        size--;
    }
    args_split(data, size, (mode & 0x80) != 0);
    // The pointers as they stood before the parse, since what is left is checked against them.
    const char *before[OPTIONS_MAX_ARGS + 1];
    for (int i = 0; i < args.count; i++)
        before[i] = args.argv[i];

    // These outlive each run, so every input starts from cleared targets.
    config_path = nullptr;
    t_flag = 0;
    t_bits = 0;
    t_int = 0;
    t_float = 0;
    t_string = nullptr;
    t_string2 = nullptr;
    action_calls = 0;

    // Static so that their values stay defined after a longjmp back to the setjmp below.
    static OptionParser parser;
    static int32_t left;
    left = -1;
    // setjmp gives 0 on the way in and 1 after a jump from __wrap_exit, which skips the parse and
    // its checks.
    if (setjmp(options_exit_jump) == 0) {
        options_in_parse = true;
        if (mode & 1) {
            reset(&parser, full_table, usage_lines, (mode & 2) ? HaltOnOperand : 0);
            set_texts(&parser, (mode & 4) ? "banner" : nullptr, (mode & 8) ? "trailer" : nullptr);
            left = parse(&parser, args.count, args.argv);
        } else {
            // parse_command_line returns no count, so the arguments left are counted up to the
            // null.
            parse_command_line(args.count, const_cast<char **>(args.argv));
            left = 0;
            while (args.argv[left])
                left++;
        }
        options_in_parse = false;
        const char *strings[3] = {config_path, t_string, t_string2};
        if (mode & 1) {
            check(t_flag >= 0, "a counter never goes below 0");
            // 0xf4 is the union of the Bits rows' masks, 0x4 and 0xf0.
            check((t_bits & ~0xf4u) == 0, "only the table's bits are set");
            check_result(left, before, strings);
        } else {
            check(args.count == 0 || args.argv[left] == nullptr, "vector ends with a null");
            if (config_path)
                check(args_owner(config_path) >= 1, "the path points into an argument");
        }
    }
    // Reached after an exit jump too, so each input's allocations are freed.
    args_free();
    return 0;
}
