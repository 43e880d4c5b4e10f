// SPDX-License-Identifier: ISC
// Table-driven command-line option parser: an option table of OptionSpec
// rows, one pass over the argument vector, and a two-column usage printer.
#pragma once

#include <stdint.h>

// Row kinds; a table ends at its first End row (a row of all zeros).
enum class OptionKind : int32_t {
    End = 0,
    Group = 1,   // heading in the usage text
    Flag = 2,    // int32_t counter
    Bits = 3,    // uint32_t bit set, changed by bit_mask
    Integer = 4, // int32_t, takes a value
    Float = 5,   // float, takes a value
    String = 6,  // const char *, takes a value (not copied)
};

// OptionSpec::traits bits.
constexpr uint32_t NoNegatedForm = 1u << 0; // "--no-<name>" is refused

// OptionParser::mode bits.
constexpr uint32_t HaltOnOperand = 1u << 0; // stop at the first operand

// How a matched option was written.
using MatchForm = uint32_t;
constexpr MatchForm Negated = 1u << 0;  // "--no-<name>"
constexpr MatchForm LongForm = 1u << 1; // "--<name>"

// Letter lookup found no row; an action returning it rejects the argument.
constexpr int32_t NoSuchOption = -2;

struct OptionParser;
struct OptionSpec;

// Called after the row has been applied; NoSuchOption rejects the option.
using OptionAction = int32_t (*)(OptionParser *parser, const OptionSpec *spec);

struct OptionSpec {
    OptionKind kind;
    signed char letter;    // 0: no short form
    const char *long_form; // without the dashes; null: no long form
    void *target;          // null: stores nothing and takes no value
    const char *help_text; // for a Group row, the heading
    OptionAction action;   // or null
    uint32_t bit_mask;     // Bits rows only
    uint32_t traits;       // NoNegatedForm
};

struct OptionParser {
    const OptionSpec *specs;
    const char *const *usage_lines; // null-terminated, or null
    uint32_t mode;                  // HaltOnOperand
    const char *banner;             // after the usage lines, or null
    const char *trailer;            // after the option list, or null
    int32_t remaining;              // arguments not yet consumed
    const char **cursor;            // slot of the current argument
    const char **kept;              // where kept operands go (the vector itself)
    int32_t kept_count;
    const char *pending_value; // next letter of a cluster, or the text after "="
};

void reset(OptionParser *parser, const OptionSpec *specs, const char *const *usage_lines,
           uint32_t mode);
void set_texts(OptionParser *parser, const char *banner, const char *trailer);
// Applies the options of argv[1..argc-1]; rewrites the vector from argv[0] on
// as the operands, the unparsed rest and a null, and returns their count.
// Exits with status 1 on a bad option.
int32_t parse(OptionParser *parser, int32_t argc, const char **argv);
void print_usage(const OptionParser *parser);

int32_t apply_option(OptionParser *parser, const OptionSpec *spec, MatchForm form);
int32_t match_letter(OptionParser *parser);
[[noreturn]] void option_failure(const OptionSpec *spec, const char *reason, MatchForm form);
[[noreturn]] void unknown_option(const OptionParser *parser);
