// SPDX-License-Identifier: ISC
#include "options/options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Compares the underlying values, so a range test relies on the declared order End, Group, Flag,
// Bits, Integer, Float, String.
static bool kind_in(OptionKind kind, OptionKind low, OptionKind high) {
    return static_cast<int32_t>(kind) >= static_cast<int32_t>(low) &&
           static_cast<int32_t>(kind) <= static_cast<int32_t>(high);
}

// Integer, Float and String rows take a value, but apply_option consumes one only when the row
// also has a target.
static bool takes_value(const OptionSpec *spec) {
    return kind_in(spec->kind, OptionKind::Integer, OptionKind::String);
}

static const char *text_or_empty(const char *text) {
    return text ? text : "";
}

// Also sets banner and trailer back to null, so set_texts must come after reset.
void reset(OptionParser *parser, const OptionSpec *specs, const char *const *usage_lines,
           uint32_t mode) {
    parser->specs = specs;
    parser->usage_lines = usage_lines;
    parser->mode = mode;
    parser->banner = nullptr;
    parser->trailer = nullptr;
    parser->remaining = 0;
    parser->cursor = nullptr;
    parser->kept = nullptr;
    parser->kept_count = 0;
    parser->pending_value = nullptr;
}

void set_texts(OptionParser *parser, const char *banner, const char *trailer) {
    parser->banner = banner;
    parser->trailer = trailer;
}

[[noreturn]] static void exit_flushed(int status) {
    fflush(stdout);
    exit(status);
}

// The option is named the way it was written, as in "error: option `-p` requires a value" or with
// "--path" when LongForm is set; the process then ends with status 1.
void option_failure(const OptionSpec *spec, const char *reason, MatchForm form) {
    if (form & LongForm)
        fprintf(stderr, "error: option `--%s` %s\n", spec->long_form, reason);
    else
        fprintf(stderr, "error: option `-%c` %s\n", spec->letter, reason);
    exit_flushed(1);
}

// The whole argument at cursor is quoted, so callers that may have consumed a value move cursor
// back to the option's slot first.
void unknown_option(const OptionParser *parser) {
    fprintf(stderr, "error: unknown option `%s`\n", *parser->cursor);
    print_usage(parser);
    exit_flushed(1);
}

// The value of a value-taking option: the rest of its cluster or the text
// after "=", else the next argument, whatever it looks like.
static const char *take_value(OptionParser *parser, const OptionSpec *spec, MatchForm form) {
    // pending_value holds the rest of a cluster ("-pconf" gives "conf") or the text after "=".
    const char *value = parser->pending_value;
    if (value) {
        parser->pending_value = nullptr;
        return value;
    }
    // remaining still counts the current argument, so below 2 there is no next argument to take;
    // option_failure does not return.
    if (parser->remaining < 2)
        option_failure(spec, "requires a value", form);
    // Consuming the value here, together with parse's advance at the end of its loop, moves past
    // both the option and its value.
    parser->remaining--;
    parser->cursor++;
    return *parser->cursor;
}

static void apply_integer(OptionParser *parser, const OptionSpec *spec, MatchForm form) {
    // Cleared first so that a leftover errno is not reported as a conversion error.
    errno = 0;
    const char *text = take_value(parser, spec, form);
    char *end = nullptr;
    // Base 0 accepts decimal, "0x" hexadecimal and leading-zero octal: "0x10" stores 16 and "010"
    // stores 8.
    long value = strtol(text, &end, 0);
    // Same result on every host: the range of a 32-bit long.
    if (errno == 0 && (value > INT32_MAX || value < INT32_MIN))
        errno = ERANGE;
    // "3000000000" fits a 64-bit long but exceeds INT32_MAX, so it is refused with the ERANGE
    // text.
    if (errno != 0)
        option_failure(spec, strerror(errno), form);
    // An empty value holds no number at all.
    if (*end != '\0' || end == text)
        option_failure(spec, "expects an integer value", form);
    *static_cast<int32_t *>(spec->target) = static_cast<int32_t>(value);
}

static void apply_float(OptionParser *parser, const OptionSpec *spec, MatchForm form) {
    errno = 0;
    const char *text = take_value(parser, spec, form);
    char *end = nullptr;
    // Overflow such as "1e50" sets ERANGE, which is reported with strerror's text.
    float value = strtof(text, &end);
    if (errno != 0)
        option_failure(spec, strerror(errno), form);
    // "1.5x" leaves end at "x" and is refused; an empty value leaves end at text.
    if (*end != '\0' || end == text)
        option_failure(spec, "expects a numerical value", form);
    *static_cast<float *>(spec->target) = value;
}

int32_t apply_option(OptionParser *parser, const OptionSpec *spec, MatchForm form) {
    // A row without a target stores nothing and, even for a value kind, takes no value, so the
    // following argument stays an argument of its own.
    if (spec->target) {
        switch (spec->kind) {
        // Each occurrence adds one, so "-vvv" leaves 3; "--no-<name>" takes one back, stopping at
        // 0.
        case OptionKind::Flag: {
            int32_t *count = static_cast<int32_t *>(spec->target);
            // A counter never goes below 0, and stops at its top.
            if (form & Negated)
                *count = *count > 0 ? *count - 1 : 0;
            else if (*count < INT32_MAX)
                *count = *count + 1 < 0 ? 0 : *count + 1;
            break;
        }
        // The plain form sets the mask bits, the negated form clears them; other bits of the
        // target stay as they were.
        case OptionKind::Bits: {
            uint32_t *bits = static_cast<uint32_t *>(spec->target);
            if (form & Negated)
                *bits &= ~spec->bit_mask;
            else
                *bits |= spec->bit_mask;
            break;
        }
        case OptionKind::Integer:
            apply_integer(parser, spec, form);
            break;
        case OptionKind::Float:
            apply_float(parser, spec, form);
            break;
        // The pointer is stored as is, into an argument string or past its "=", so it lives only
        // as long as those strings.
        case OptionKind::String:
            *static_cast<const char **>(spec->target) = take_value(parser, spec, form);
            break;
        default:
            break;
        }
    }
    // The action sees the row already applied; a NoSuchOption result makes the caller report the
    // argument as unknown.
    if (spec->action)
        return spec->action(parser, spec);
    return 0;
}

// pending_value points at the current letter of a short cluster, and the first row with that
// letter wins; for "-hp" it moves from 'h' to "p", while a value-taking row with a target consumes
// the rest of the cluster as its value and clears pending_value.
int32_t match_letter(OptionParser *parser) {
    const char *at = parser->pending_value;
    for (const OptionSpec *spec = parser->specs; spec->kind != OptionKind::End; spec++) {
        if (spec->letter == static_cast<signed char>(*at)) {
            parser->pending_value = at[1] ? at + 1 : nullptr;
            return apply_option(parser, spec, 0);
        }
    }
    // pending_value still points at the unmatched letter; the caller quotes the whole argument.
    return NoSuchOption;
}

// What follows a long name decides: the end of the text, or "=" and a value
// (kept in pending_value); anything else is a longer word.
static bool ends_long_name(OptionParser *parser, const char *rest) {
    // "--path" leaves rest empty and matches; "--pathx" leaves "x", so this row is skipped and a
    // later row may still match.
    if (rest[0] == '\0')
        return true;
    if (rest[0] == '=') {
        parser->pending_value = rest + 1;
        return true;
    }
    return false;
}

// Rows are tried in table order, and reaching End ends the process through unknown_option; the
// "no-" form is tried only for Flag and Bits rows without NoNegatedForm, and only when the plain
// name does not match.
static void match_long(OptionParser *parser, const char *text) {
    for (const OptionSpec *spec = parser->specs;; spec++) {
        if (spec->kind == OptionKind::End)
            unknown_option(parser);
        if (!spec->long_form)
            continue;
        MatchForm form = LongForm;
        const char *name = spec->long_form;
        size_t len = strlen(name);
        if (strncmp(text, name, len) == 0) {
            if (!ends_long_name(parser, text + len))
                continue;
        } else if (kind_in(spec->kind, OptionKind::Flag, OptionKind::Bits) &&
                   !(spec->traits & NoNegatedForm) && strncmp(text, "no-", 3) == 0 &&
                   strncmp(text + 3, name, len) == 0 && ends_long_name(parser, text + 3 + len)) {
            form |= Negated;
        } else {
            continue;
        }
        // Saved because a value taken from the next argument moves cursor forward.
        const char **option_slot = parser->cursor;
        int32_t result = apply_option(parser, spec, form);
        // A value given with "=" to an option that takes none is dropped here.
        parser->pending_value = nullptr;
        if (result == NoSuchOption) {
            // Name the option itself, not the value it may have taken.
            parser->cursor = option_slot;
            unknown_option(parser);
        }
        return;
    }
}

// Reports each row whose kind lies outside Group..String on stderr; parsing goes on afterwards.
static void check_table(const OptionSpec *specs) {
    for (const OptionSpec *spec = specs; spec->kind != OptionKind::End; spec++) {
        if (!kind_in(spec->kind, OptionKind::Group, OptionKind::String))
            fprintf(stderr, "wrong option type: %d", static_cast<int>(spec->kind));
    }
}

int32_t parse(OptionParser *parser, int32_t argc, const char **argv) {
    // An empty vector (no program name either) has nothing to parse.
    parser->remaining = argc > 0 ? argc - 1 : 0;
    // The program name is skipped, and kept starts at argv itself, so operands are written over
    // slots already read, beginning with argv[0].
    parser->cursor = argv + (argc > 0 ? 1 : 0);
    parser->kept = argv;
    check_table(parser->specs);

    while (parser->remaining > 0) {
        const char *arg = *parser->cursor;
        // A lone "-" or any text not starting with "-" is an operand.
        if (arg[0] != '-' || arg[1] == '\0') {
            if (parser->mode & HaltOnOperand)
                break;
            // The slot written lies at or before the last one read, so unread arguments are never
            // overwritten.
            parser->kept[parser->kept_count++] = arg;
        } else if (arg[1] == '-' && arg[2] == '\0') {
            parser->remaining--;
            parser->cursor++;
            break;
        } else if (arg[1] == '-') {
            match_long(parser, arg + 2);
        } else {
            const char **option_slot = parser->cursor;
            // Starts at the first letter after the dash; match_letter steps it along until the
            // cluster is used up and it becomes null.
            parser->pending_value = arg + 1;
            while (parser->pending_value) {
                if (match_letter(parser) == NoSuchOption) {
                    parser->cursor = option_slot;
                    unknown_option(parser);
                }
            }
        }
        parser->remaining--;
        parser->cursor++;
    }

    // The unparsed rest moves up behind the kept operands: for "prog a -- -x b" the vector becomes
    // "a", "-x", "b", null and 3 is returned.
    memmove(parser->kept + parser->kept_count, parser->cursor,
            static_cast<size_t>(parser->remaining) * sizeof(*parser->cursor));
    parser->kept[parser->kept_count + parser->remaining] = nullptr;
    return parser->kept_count + parser->remaining;
}

// A failed printf returns a negative count, counted here as 0 so it cannot shrink the width sum.
static int printed(int n) {
    return n > 0 ? n : 0;
}

// For "-p, --path=<str>" this gives 2+2+6+6 = 16, and for "-h, --help" 10, rounded up to 12.
static int rounded_width(const OptionSpec *spec) {
    int w = 0;
    if (spec->letter)
        w += 2;
    if (spec->letter && spec->long_form)
        w += 2;
    if (spec->long_form)
        w += static_cast<int>(strlen(spec->long_form)) + 2;
    if (takes_value(spec))
        w += 6;
    return (w + 3) / 4 * 4;
}

static const char *value_suffix(OptionKind kind) {
    switch (kind) {
    case OptionKind::Integer:
        return "=<int>";
    case OptionKind::Float:
        return "=<flt>";
    case OptionKind::String:
        return "=<str>";
    default:
        return "";
    }
}

void print_usage(const OptionParser *parser) {
    const char *const *lines = parser->usage_lines;
    // Without usage lines only "Usage:" is printed.
    if (!lines || !lines[0]) {
        printf("Usage:\n");
    } else {
        printf("Usage: %s\n", lines[0]);
        // Further lines stop at the null terminator or at the first empty string.
        for (size_t i = 1; lines[i] && lines[i][0]; i++)
            printf("   or: %s\n", lines[i]);
    }
    if (parser->banner)
        printf("%s\n", parser->banner);
    printf("\n");

    int widest = 0;
    for (const OptionSpec *spec = parser->specs; spec->kind != OptionKind::End; spec++) {
        int w = rounded_width(spec);
        if (w > widest)
            widest = w;
    }
    // With the widest row at 16, help texts start from column 20 plus the padding below.
    int column = widest + 4;

    for (const OptionSpec *spec = parser->specs; spec->kind != OptionKind::End; spec++) {
        // A Group row prints its help text as a heading after a blank line.
        if (spec->kind == OptionKind::Group) {
            printf("\n%s\n", text_or_empty(spec->help_text));
            continue;
        }
        // n counts every character printed for the option part, the four-space indent included.
        int n = printed(printf("    "));
        if (spec->letter)
            n += printed(printf("-%c", spec->letter));
        if (spec->letter && spec->long_form)
            n += printed(printf(", "));
        if (spec->long_form)
            n += printed(printf("--%s", spec->long_form));
        n += printed(printf("%s", value_suffix(spec->kind)));
        // For "-h, --help", n = 4+2+2+6 = 14, so 20-14+2 = 8 spaces; "-p, --path=<str>" gives n =
        // 20 and 2 spaces, and both help texts start at character 22.
        printf("%*s%s\n", column - n + 2, "", text_or_empty(spec->help_text));
    }

    // A trailer of "" still prints an empty line.
    if (parser->trailer)
        printf("%s\n", parser->trailer);
}
