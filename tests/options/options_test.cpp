// SPDX-License-Identifier: ISC
// The option parser with a table that uses every row kind, and the daemon's
// own command line. Each parse runs in a child process so exits show.
#include "child.h"
#include "options/cmdline.h"
#include "options/options.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <gtest/gtest.h>

#include "daemon_lines.h"

namespace {

// Padding that lines help texts up in the expected usage, e.g. "    -h, --help" is 14 wide, so
// sp(12) brings it to column 26.
std::string sp(size_t n) {
    return std::string(n, ' ');
}

// Taken from the C library so range errors are expected in the platform's own wording.
const std::string range_error = strerror(ERANGE);

// ---- a table with every kind -------------------------------------------

int32_t verbose;
// The targets are globals that parse_demo resets before each parse; since every parse runs in a
// forked child, no change reaches the parent or the next case.
int32_t quiet;
uint32_t bits;
int32_t num;
float ratio;
const char *name;
const char *echo;
int32_t dry_run;
std::string action_log;

// An action returning NoSuchOption makes the parser treat the option as unknown: usage on standard
// output, an "unknown option" error and status 1.
int32_t refuse(OptionParser *, const OptionSpec *) {
    return NoSuchOption;
}

// Sees the value already stored; a value "bad" is refused.
int32_t log_echo(OptionParser *, const OptionSpec *spec) {
    // The action reads the target, so the value is already stored when it runs; the return of 7
    // does not stop the parse, as "-e hi --echo=yo" still gives ret=0 with both values logged.
    const char *value = *static_cast<const char **>(spec->target);
    if (strcmp(value, "bad") == 0)
        return NoSuchOption;
    action_log += std::string("[") + value + "]";
    return 7;
}

// Bits rows OR their mask into the target and negated forms clear it: from 0x10, "-rw" gives
// 0x10|0x1|0x12 = 0x13, while "--no-write" clears 0x12 to 0 and "--read" then gives 0x1. Rows
// without a target store nothing.
const OptionSpec demo_specs[] = {
    {OptionKind::Group, 0, nullptr, nullptr, "Switches:", nullptr, 0, 0},
    {OptionKind::Flag, 'h', "help", nullptr, "show this help message and exit", show_usage_and_exit,
     0, NoNegatedForm},
    {OptionKind::Flag, 'v', "verbose", &verbose, "more output", nullptr, 0, 0},
    {OptionKind::Flag, 'q', "quiet", &quiet, "less output", nullptr, 0, NoNegatedForm},
    {OptionKind::Bits, 'r', "read", &bits, "allow reading", nullptr, 0x1, 0},
    {OptionKind::Bits, 'w', "write", &bits, "allow writing", nullptr, 0x12, 0},
    {OptionKind::Flag, 'a', "abort", nullptr, "always refused", refuse, 0, 0},
    {OptionKind::Group, 0, nullptr, nullptr, "Values:", nullptr, 0, 0},
    {OptionKind::Integer, 'n', "num", &num, "a number", nullptr, 0, 0},
    {OptionKind::Float, 'f', "ratio", &ratio, "a ratio", nullptr, 0, 0},
    {OptionKind::String, 's', "name", &name, "a name", nullptr, 0, 0},
    {OptionKind::String, 'e', "echo", &echo, "echoed by its action", log_echo, 0, 0},
    {OptionKind::String, 'x', "skip", nullptr, "stores nothing", nullptr, 0, 0},
    {OptionKind::Flag, 0, "dry-run", &dry_run, "long form only", nullptr, 0, 0},
    {OptionKind::Integer, 'z', nullptr, &num, "short form only", nullptr, 0, 0},
    {OptionKind::End, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
};

// The first line is printed after "Usage: " and the next after "   or: "; the empty string ends
// the list, so "hidden" never appears.
const char *const demo_usage_lines[] = {"demo [options] FILE...", "demo --help", "", "hidden",
                                        nullptr};

// Widest row is -f, --ratio=<flt> (17, rounded to 20): column 24, help
// texts 26 characters in.
const std::string demo_usage =
    "Usage: demo [options] FILE...\n"
    "   or: demo --help\n"
    "Demo banner.\n"
    "\n"
    "\n"
    "Switches:\n"
    "    -h, --help" +
    sp(12) + "show this help message and exit\n" + "    -v, --verbose" + sp(9) + "more output\n" +
    "    -q, --quiet" + sp(11) + "less output\n" + "    -r, --read" + sp(12) + "allow reading\n" +
    "    -w, --write" + sp(11) + "allow writing\n" + "    -a, --abort" + sp(11) +
    "always refused\n" +
    "\n"
    "Values:\n"
    "    -n, --num=<int>" +
    sp(7) + "a number\n" + "    -f, --ratio=<flt>" + sp(5) + "a ratio\n" + "    -s, --name=<str>" +
    sp(6) + "a name\n" + "    -e, --echo=<str>" + sp(6) + "echoed by its action\n" +
    "    -x, --skip=<str>" + sp(6) + "stores nothing\n" + "    --dry-run" + sp(13) +
    "long form only\n" + "    -z=<int>" + sp(14) + "short form only\n" + "Demo trailer.\n";

// The parse's result and vector, then every target that moved from its
// starting value.
std::string parse_demo(const std::vector<std::string> &args, uint32_t mode) {
    // Every target starts from a known value so the result lists only those that moved; bits
    // starts at 0x10 so that clearing and setting both show.
    verbose = 0;
    quiet = 0;
    bits = 0x10;
    num = 7;
    ratio = 0.5f;
    name = nullptr;
    echo = nullptr;
    dry_run = 0;
    action_log.clear();

    ArgVector argv;
    make_args(&argv, args);
    OptionParser parser;
    reset(&parser, demo_specs, demo_usage_lines, mode);
    set_texts(&parser, "Demo banner.", "Demo trailer.");
    // The count includes the "prog" slot that make_args puts first.
    int32_t ret = parse(&parser, static_cast<int32_t>(args.size() + 1), argv.slots.data());

    // ret is the number of arguments left in the rewritten vector; describe_vector then shows them
    // plus the null slot that follows.
    std::string r =
        "ret=" + std::to_string(ret) + " argv=" + describe_vector(argv.slots.data(), ret);
    if (verbose)
        r += " v=" + std::to_string(verbose);
    if (quiet)
        r += " q=" + std::to_string(quiet);
    if (bits != 0x10) {
        char hex[16];
        snprintf(hex, sizeof hex, "%#x", bits);
        r += std::string(" bits=") + hex;
    }
    if (num != 7)
        r += " n=" + std::to_string(num);
    if (ratio != 0.5f) {
        char text[32];
        snprintf(text, sizeof text, "%g", ratio);
        r += std::string(" f=") + text;
    }
    if (name)
        r += std::string(" s=") + name;
    if (echo)
        r += std::string(" e=") + echo;
    if (dry_run)
        r += " dry=" + std::to_string(dry_run);
    if (!action_log.empty())
        r += " log=" + action_log;
    return r;
}

// mode is passed to reset; result stays empty when the parse exits the child before body returns.
struct Case {
    std::vector<std::string> args;
    uint32_t mode;
    int status;
    std::string out;
    std::string err;
    std::string result; // empty: the parse ends the process
};

std::string unknown(const std::string &arg) {
    return "error: unknown option `" + arg + "`\n";
}

std::string failed(const std::string &option, const std::string &reason) {
    return "error: option `" + option + "` " + reason + "\n";
}

// Each case runs in its own child, so exits from help or errors show as a status and the captured
// outputs and result are compared exactly.
void check(const std::vector<Case> &cases, const std::function<std::string(const Case &)> &run) {
    for (const Case &c : cases) {
        std::string label;
        for (const auto &a : c.args)
            label += "'" + a + "' ";
        SCOPED_TRACE("args: " + label);
        ChildOutcome got = run_in_child([&] { return run(c); });
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.result, c.result);
    }
}

void check_demo(const std::vector<Case> &cases) {
    check(cases, [](const Case &c) { return parse_demo(c.args, c.mode); });
}

TEST(OptionParser, CountersAndBitSets) {
    // A negated counter goes down by one: "-vv --verbose" counts 3 and "--no-verbose" brings it to
    // 2.
    check_demo({
        {{}, 0, 0, "", "", "ret=0 argv=NULL"},
        {{"-vvv"}, 0, 0, "", "", "ret=0 argv=NULL v=3"},
        {{"-vv", "--verbose", "--no-verbose"}, 0, 0, "", "", "ret=0 argv=NULL v=2"},
        // A counter at 0 stays at 0.
        {{"-v", "--no-verbose", "--no-verbose", "-v"}, 0, 0, "", "", "ret=0 argv=NULL v=1"},
        {{"-q", "--quiet"}, 0, 0, "", "", "ret=0 argv=NULL q=2"},
        {{"--dry-run", "--dry-run", "--no-dry-run"}, 0, 0, "", "", "ret=0 argv=NULL dry=1"},
        {{"-rw"}, 0, 0, "", "", "ret=0 argv=NULL bits=0x13"},
        {{"--no-write", "--read"}, 0, 0, "", "", "ret=0 argv=NULL bits=0x1"},
        {{"-r", "--no-read"}, 0, 0, "", "", "ret=0 argv=NULL"},
        // A value after "=" on an option that takes none is dropped, and
        // no later option picks it up.
        {{"--verbose=7", "-n"}, 0, 1, "", failed("-n", "requires a value"), ""},
        {{"--no-write=1", "--name"}, 0, 1, "", failed("--name", "requires a value"), ""},
    });
}

// Negated forms are refused on value rows and on rows marked NoNegatedForm, and "--no-verbosely"
// fails because the name after "no-" must match in full.
TEST(OptionParser, NegatedFormOnlyWhereAllowed) {
    check_demo({
        {{"--no-quiet"}, 0, 1, demo_usage, unknown("--no-quiet"), ""},
        {{"--no-help"}, 0, 1, demo_usage, unknown("--no-help"), ""},
        {{"--no-num=3"}, 0, 1, demo_usage, unknown("--no-num=3"), ""},
        {{"--no-ratio"}, 0, 1, demo_usage, unknown("--no-ratio"), ""},
        {{"--no-name", "x"}, 0, 1, demo_usage, unknown("--no-name"), ""},
        {{"--no-verbosely"}, 0, 1, demo_usage, unknown("--no-verbosely"), ""},
    });
}

// No abbreviation or case folding: "--verb" and "--Verbose" are unknown, and a refused option ends
// the parse with status 1 even after good ones.
TEST(OptionParser, LongNamesAreWrittenInFull) {
    check_demo({
        {{"--verb"}, 0, 1, demo_usage, unknown("--verb"), ""},
        {{"--verbosely"}, 0, 1, demo_usage, unknown("--verbosely"), ""},
        {{"--Verbose"}, 0, 1, demo_usage, unknown("--Verbose"), ""},
        {{"--z"}, 0, 1, demo_usage, unknown("--z"), ""},
        {{"-v", "--bogus", "-v"}, 0, 1, demo_usage, unknown("--bogus"), ""},
        // The whole cluster is named, even after letters that matched.
        {{"-vk"}, 0, 1, demo_usage, unknown("-vk"), ""},
        {{"-k"}, 0, 1, demo_usage, unknown("-k"), ""},
    });
}

// Values follow C prefixes: "0x10" is 16 and a leading zero reads octal, so "-n010" gives 8. An
// empty value or trailing characters are rejected, and "-vn" with nothing after it lacks a value.
TEST(OptionParser, IntegerValues) {
    check_demo({
        {{"-n", "0x10"}, 0, 0, "", "", "ret=0 argv=NULL n=16"},
        {{"-n010"}, 0, 0, "", "", "ret=0 argv=NULL n=8"},
        {{"--num=12"}, 0, 0, "", "", "ret=0 argv=NULL n=12"},
        {{"--num", "-2147483648"}, 0, 0, "", "", "ret=0 argv=NULL n=-2147483648"},
        {{"-n2147483647"}, 0, 0, "", "", "ret=0 argv=NULL n=2147483647"},
        {{"-z", "5"}, 0, 0, "", "", "ret=0 argv=NULL n=5"},
        {{"--num=12abc"}, 0, 1, "", failed("--num", "expects an integer value"), ""},
        {{"-n12abc"}, 0, 1, "", failed("-n", "expects an integer value"), ""},
        {{"--num="}, 0, 1, "", failed("--num", "expects an integer value"), ""},
        {{"-n", ""}, 0, 1, "", failed("-n", "expects an integer value"), ""},
        // Outside the 32-bit range, as a C library with a 32-bit long says.
        {{"--num=2147483648"}, 0, 1, "", failed("--num", range_error), ""},
        {{"-n", "-2147483649"}, 0, 1, "", failed("-n", range_error), ""},
        {{"--num=0x80000000"}, 0, 1, "", failed("--num", range_error), ""},
        {{"-z99999999999999999999"}, 0, 1, "", failed("-z", range_error), ""},
        {{"-n"}, 0, 1, "", failed("-n", "requires a value"), ""},
        {{"-vn"}, 0, 1, "", failed("-n", "requires a value"), ""},
        {{"--num"}, 0, 1, "", failed("--num", "requires a value"), ""},
    });
}

// A float overflow such as 1e99 reports a range error; "-2e3" is stored as -2000 and printed by %g
// as such.
TEST(OptionParser, FloatValues) {
    check_demo({
        {{"-f", "1.5"}, 0, 0, "", "", "ret=0 argv=NULL f=1.5"},
        {{"--ratio=-2e3"}, 0, 0, "", "", "ret=0 argv=NULL f=-2000"},
        {{"--ratio=1e99"}, 0, 1, "", failed("--ratio", range_error), ""},
        {{"-f2x"}, 0, 1, "", failed("-f", "expects a numerical value"), ""},
        {{"--ratio="}, 0, 1, "", failed("--ratio", "expects a numerical value"), ""},
        {{"--ratio"}, 0, 1, "", failed("--ratio", "requires a value"), ""},
    });
}

// A value may come from the rest of the cluster or from the next argument; in "-vsv" the second v
// is the value of -s, not a second -v.
TEST(OptionParser, StringValues) {
    check_demo({
        {{"-sfoo"}, 0, 0, "", "", "ret=0 argv=NULL s=foo"},
        {{"-s", "foo"}, 0, 0, "", "", "ret=0 argv=NULL s=foo"},
        {{"--name", "foo"}, 0, 0, "", "", "ret=0 argv=NULL s=foo"},
        {{"--name=a=b"}, 0, 0, "", "", "ret=0 argv=NULL s=a=b"},
        {{"--name="}, 0, 0, "", "", "ret=0 argv=NULL s="},
        // The next argument is the value whatever it looks like.
        {{"-s", "-v"}, 0, 0, "", "", "ret=0 argv=NULL s=-v"},
        {{"--name", "--"}, 0, 0, "", "", "ret=0 argv=NULL s=--"},
        {{"-vsv"}, 0, 0, "", "", "ret=0 argv=NULL v=1 s=v"},
        {{"-vs", "x", "-v"}, 0, 0, "", "", "ret=0 argv=NULL v=2 s=x"},
        {{"-s", "a", "--name", "b"}, 0, 0, "", "", "ret=0 argv=NULL s=b"},
        // A row without a target takes no value: the cluster goes on.
        {{"-xv", "--skip=5", "a"}, 0, 0, "", "", "ret=1 argv=a,NULL v=1"},
    });
}

// A refused attached value names the whole cluster ("-ebad"), a separate one only the option. Help
// exits 0 with the usage before anything after it is read.
TEST(OptionParser, Actions) {
    check_demo({
        {{"-e", "hi", "--echo=yo"}, 0, 0, "", "", "ret=0 argv=NULL e=yo log=[hi][yo]"},
        {{"-va"}, 0, 1, demo_usage, unknown("-va"), ""},
        {{"--abort"}, 0, 1, demo_usage, unknown("--abort"), ""},
        {{"-ebad"}, 0, 1, demo_usage, unknown("-ebad"), ""},
        // The refused option is named, not the value it took.
        {{"-e", "bad"}, 0, 1, demo_usage, unknown("-e"), ""},
        {{"--echo", "bad"}, 0, 1, demo_usage, unknown("--echo"), ""},
        // Help ends the parse: nothing after its letter is looked at.
        {{"-hk"}, 0, 0, demo_usage, "", ""},
        {{"-v", "--help=x", "--bogus"}, 0, 0, demo_usage, "", ""},
    });
}

// Operands are gathered in order at the front of argv; the first "--" ends option parsing and is
// dropped, while a later "--" or a lone "-" stays as an operand, so "a - -- -v b" leaves four.
TEST(OptionParser, OperandsAndTheRewrittenVector) {
    check_demo({
        {{"a", "-s", "x", "b"}, 0, 0, "", "", "ret=2 argv=a,b,NULL s=x"},
        {{"a", "-", "--", "-v", "b"}, 0, 0, "", "", "ret=4 argv=a,-,-v,b,NULL"},
        {{"--"}, 0, 0, "", "", "ret=0 argv=NULL"},
        {{"-v", "--", "--", "-h"}, 0, 0, "", "", "ret=2 argv=--,-h,NULL v=1"},
        // HaltOnOperand leaves the operand and everything after it alone.
        {{"-v", "a", "--bogus", "-v"},
         HaltOnOperand,
         0,
         "",
         "",
         "ret=3 argv=a,--bogus,-v,NULL v=1"},
        {{"-v", "--", "a"}, HaltOnOperand, 0, "", "", "ret=1 argv=a,NULL v=1"},
        {{"a", "--bogus"}, 0, 1, demo_usage, unknown("--bogus"), ""},
    });
}

// With a count of 0 and only the null slot, parse returns 0 and writes nothing.
TEST(OptionParser, EmptyArgumentVector) {
    ChildOutcome got = run_in_child([] {
        const char *argv[] = {nullptr};
        OptionParser parser;
        reset(&parser, demo_specs, demo_usage_lines, 0);
        int32_t ret = parse(&parser, 0, argv);
        return "ret=" + std::to_string(ret) + " argv=" + describe_vector(argv, ret);
    });
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.result, "ret=0 argv=NULL");
}

// Two increments from INT32_MAX - 1 leave the counter at INT32_MAX instead of wrapping.
TEST(OptionParser, CounterStopsAtItsTop) {
    ChildOutcome got = run_in_child([] {
        const char *argv[] = {"prog", "-vv", nullptr};
        int32_t counter = INT32_MAX - 1;
        const OptionSpec specs[] = {
            {OptionKind::Flag, 'v', nullptr, &counter, "count", nullptr, 0, 0},
            {OptionKind::End, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
        };
        OptionParser parser;
        reset(&parser, specs, nullptr, 0);
        parse(&parser, 2, argv);
        return std::to_string(counter);
    });
    EXPECT_EQ(got.result, std::to_string(INT32_MAX));
}

// ---- the table check ----------------------------------------------------

int32_t odd_target;
int32_t odd_calls;

int32_t count_call(OptionParser *, const OptionSpec *) {
    odd_calls++;
    return 0;
}

// Kinds 9 and -1 lie outside the enum; each such row draws one warning on standard error, before
// any other error, even when no argument is given.
const OptionSpec odd_specs[] = {
    {static_cast<OptionKind>(9), 'k', "odd", &odd_target, "kind nine", count_call, 0, 0},
    {static_cast<OptionKind>(-1), 0, "neg", nullptr, "negative kind", nullptr, 0, 0},
    {OptionKind::Flag, 'v', "verbose", &verbose, "more output", nullptr, 0, 0},
    {OptionKind::End, 0, nullptr, nullptr, nullptr, nullptr, 0, 0},
};

// The two warnings follow each other with no line break between them.
const std::string odd_warnings = "wrong option type: 9wrong option type: -1";

// No usage lines, banner or trailer; the odd rows get no suffix.
const std::string odd_usage = "Usage:\n"
                              "\n"
                              "    -k, --odd" +
                              sp(9) + "kind nine\n" + "    --neg" + sp(13) + "negative kind\n" +
                              "    -v, --verbose" + sp(5) + "more output\n";

// No usage lines are passed, so the usage text is only the bare "Usage:" line and the rows.
std::string parse_odd(const std::vector<std::string> &args) {
    odd_target = 0;
    odd_calls = 0;
    verbose = 0;
    ArgVector argv;
    make_args(&argv, args);
    OptionParser parser;
    reset(&parser, odd_specs, nullptr, 0);
    int32_t ret = parse(&parser, static_cast<int32_t>(args.size() + 1), argv.slots.data());
    return "ret=" + std::to_string(ret) + " target=" + std::to_string(odd_target) +
           " calls=" + std::to_string(odd_calls) + " v=" + std::to_string(verbose);
}

TEST(OptionParser, RowsOfUnknownKind) {
    check(
        {
            {{}, 0, 0, "", odd_warnings, "ret=0 target=0 calls=0 v=0"},
            // Matched rows of an unknown kind only run their action.
            {{"-kvk", "--odd=3", "--neg"}, 0, 0, "", odd_warnings, "ret=0 target=0 calls=3 v=1"},
            {{"--no-odd"}, 0, 1, odd_usage, odd_warnings + unknown("--no-odd"), ""},
        },
        [](const Case &c) { return parse_odd(c.args); });
}

// ---- the daemon's command line ------------------------------------------

std::string run_daemon_line(const std::vector<std::string> &args) {
    // parse_command_line takes mutable pointers, so the holder's const pointers are cast for the
    // call.
    ArgVector holder;
    make_args(&holder, args);
    std::vector<char *> argv;
    for (const char *s : holder.slots)
        argv.push_back(const_cast<char *>(s));
    parse_command_line(static_cast<int>(args.size() + 1), argv.data());
    // The arguments left are counted by walking to the null slot of the rewritten vector.
    size_t left = 0;
    while (argv[left])
        left++;
    // config_path is NULL unless a path option was parsed; the last one given wins.
    return std::string("path=") + (config_path ? config_path : "NULL") +
           " argv=" + describe_vector(argv.data(), static_cast<int>(left));
}

// The shared daemon lines run in process with mode 0, expecting the same status, outputs and
// result as the built daemon's test.
TEST(CommandLine, EveryDaemonLine) {
    std::vector<Case> cases;
    for (const DaemonLine &l : daemon_lines)
        cases.push_back({l.args, 0, l.status, l.out, l.err, l.result});
    check(cases, [](const Case &c) { return run_daemon_line(c.args); });
}

} // namespace
