// SPDX-License-Identifier: ISC
#include "report.h"

#include <map>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "goals.h"
#include "harness.h"

// Each key=value line of the results file, by key; a key that appears twice keeps its last value.
static std::map<std::string, std::string> results;
// Values the table computes from results (ratios, checks), by key.
static std::map<std::string, double> derived;

// A key counts only when it is present with a non-empty value; count() runs first, so operator[]
// never inserts a key here.
static bool has(const std::string &k) {
    return results.count(k) && !results[k].empty();
}

// A derived value shadows a raw one of the same key. Otherwise the value is the text read by atof,
// which gives 0 for an absent or empty key and for text that is not a number.
static double num(const std::string &k) {
    auto d = derived.find(k);
    if (d != derived.end())
        return d->second;
    return has(k) ? atof(results[k].c_str()) : 0;
}

// A ratio is derived once its row counts as measured, as a/b even where
// b is missing: a row without its reference must not pass.
static void derive_ratio(bool measured, const std::string &key, const std::string &a,
                         const std::string &b) {
    // With b absent, num(b) is 0, so under IEEE doubles the quotient is infinity, or NaN when a is
    // 0 too, and NaN compares false against any bound. When not measured, nothing is stored and
    // num(key) falls back to results.
    if (measured)
        derived[key] = num(a) / num(b);
}

// The format must take exactly one double; longer output is cut to 63 bytes.
static std::string fmt(const char *f, double v) {
    char buf[64];
    snprintf(buf, sizeof(buf), f, v);
    return buf;
}

// Three outcomes: "not measured" whatever ok says, then "holds" or "MISSED".
static std::string verdict(bool measured, bool ok) {
    return !measured ? "not measured" : ok ? "holds" : "MISSED";
}

// One row's goal column and verdict column.
struct Judged {
    std::string goal, verdict; // both empty when no goal applies
};

// The goals on the given measures: their texts, each once, and whether all
// of them hold.
static Judged judge(bool measured, std::initializer_list<std::string> measures) {
    // Every goal whose measure equals one of the given keys takes part, and ok is the AND over all
    // of them. When no goal matches, the verdict stays empty even for a measured row. A goal text
    // already contained in the joined text is not added again, so two goals with the same text
    // list it once.
    Judged j;
    bool any = false, ok = true;
    for (const std::string &m : measures) {
        for (int i = 0; i < goal_count; i++) {
            const Goal &g = goals[i];
            if (m != g.measure)
                continue;
            any = true;
            double v = num(m);
            // Any comparison other than GOAL_AT_MOST is taken as at-least; the value comes from
            // num(), so derived ratios are judged as well as raw keys.
            ok = ok && (g.cmp == GOAL_AT_MOST ? v <= g.bound : v >= g.bound);
            if (j.goal.find(g.text) == std::string::npos)
                j.goal += (j.goal.empty() ? "" : ", ") + std::string(g.text);
        }
    }
    if (any)
        j.verdict = verdict(measured, ok);
    return j;
}

// One row of the seven-column Markdown table; the cells are printed as given, with nothing
// escaped.
static void row(const std::string &n, const std::string &what, const std::string &tg,
                const std::string &ref, const std::string &ratio, const Judged &j) {
    printf("| %s | %s | %s | %s | %s | %s | %s |\n", n.c_str(), what.c_str(), tg.c_str(),
           ref.c_str(), ratio.c_str(), j.goal.c_str(), j.verdict.c_str());
}

static void read_results(const char *path) {
    // The "e" mode opens the file close-on-exec, and an unreadable file ends the program through
    // die().
    FILE *f = fopen(path, "re");
    if (!f)
        die("cannot read the results");
    char line[1024];
    while (fgets(line, sizeof(line), f)) {
        // Drops the newline, if any, so that it is not part of the value.
        line[strcspn(line, "\n")] = 0;
        // The split is at the first '=', so a value may itself contain '='; a line without one is
        // skipped.
        char *eq = strchr(line, '=');
        if (!eq)
            continue;
        *eq = 0;
        results[line] = eq + 1;
    }
    fclose(f);
}

// Fills derived before any row is printed, since num() and judge() read it.
static void derive(void) {
    // Runs once for the pinned runs and once for the "free" runs. For example, s = "free" stores
    // busfree.median_ratio = busfree.median_us / ppfree.median_us.
    for (const char *s : {"", "free"}) {
        std::string bus = std::string("bus") + s, pp = std::string("pp") + s;
        // Both ratios of a run are gated on the medians alone.
        bool m = has(bus + ".median_us") && has(pp + ".median_us");
        derive_ratio(m, bus + ".median_ratio", bus + ".median_us", pp + ".median_us");
        derive_ratio(m, bus + ".p99_ratio", bus + ".p99_us", pp + ".p99_us");
    }
    // Both memory ratios are gated on RSS presence only.
    bool mem = has("idle.rss_kb") && has("ref.rss_kb");
    derive_ratio(mem, "idle.rss_ratio", "idle.rss_kb", "ref.rss_kb");
    derive_ratio(mem, "idle.pss_ratio", "idle.pss_kb", "ref.pss_kb");
    bool musl = has("musl.idle.rss_kb") && has("musl.ref.rss_kb");
    derive_ratio(musl, "musl.idle.rss_ratio", "musl.idle.rss_kb", "musl.ref.rss_kb");
    derive_ratio(musl, "musl.idle.pss_ratio", "musl.idle.pss_kb", "musl.ref.pss_kb");
    // A needed.* value is a library list; its .cxx flag is 1 when it names libstdc++ or libgcc_s,
    // and goals judge that flag.
    for (const char *b : {"x86_64", "x86_64_gpiod2", "mips", "mips_gpiod2"}) {
        std::string k = std::string("needed.") + b;
        if (!has(k))
            continue;
        const std::string &n = results[k];
        bool cxx =
            n.find("libstdc++") != std::string::npos || n.find("libgcc_s") != std::string::npos;
        derived[k + ".cxx"] = cxx ? 1 : 0;
    }
}

// Reads, derives, then prints the header and rows in a fixed order; it returns 0 whatever the
// verdicts are.
int report_table(const char *path) {
    read_results(path);
    derive();

    printf("| # | measure | textgate | reference | ratio | goal | verdict |\n");
    printf("|---|---|---|---|---|---|---|\n");

    // The three single-core bus rows share this gate.
    bool bus = has("bus.median_us") && has("pp.median_us");
    // The message sizes are shown only for a measured run.
    std::string sizes =
        bus ? fmt("%.0f B", num("bus.req_bytes")) + " / " + fmt("%.0f B", num("bus.rep_bytes"))
            : "";
    row("1",
        "bus round trip `gpio.status` on one core, median (" + fmt("%.0f", num("bus.calls")) +
            " calls)",
        fmt("%.1f µs", num("bus.median_us")),
        fmt("%.1f µs", num("pp.median_us")) + " (AF_UNIX ping-pong, " + sizes + ")",
        fmt("%.2f×", num("bus.median_ratio")), judge(bus, {"bus.median_ratio"}));
    row("1", "bus round trip on one core, 99th percentile", fmt("%.1f µs", num("bus.p99_us")),
        fmt("%.1f µs", num("pp.p99_us")), fmt("%.2f×", num("bus.p99_ratio")),
        judge(bus, {"bus.p99_ratio"}));
    // The ratio cell is pp.rate / bus.rate, inverted so that, as with the latencies, above 1 means
    // the bus is slower. The goal still judges the raw bus.rate.
    row("1", "bus calls per second on one core, one client", fmt("%.0f", num("bus.rate")),
        fmt("%.0f", num("pp.rate")), bus ? fmt("%.2f", num("pp.rate") / num("bus.rate")) : "",
        judge(bus, {"bus.rate"}));
    // The same, free to use every core.
    bool free_run = has("busfree.median_us") && has("ppfree.median_us");
    // One row packs median, p99 and rate. The pinned-ends ping-pong figures are appended only when
    // present, and all three measures are judged together under free_run.
    row("1",
        "the same on all cores as the scheduler places them: median / p99 / calls per s" +
            fmt(" (%.1f cores busy meanwhile, ours included)", num("busfree.busy_cores")),
        fmt("%.1f µs", num("busfree.median_us")) + fmt(" / %.1f µs", num("busfree.p99_us")) +
            fmt(" / %.0f", num("busfree.rate")),
        fmt("%.1f µs", num("ppfree.median_us")) + fmt(" / %.1f µs", num("ppfree.p99_us")) +
            fmt(" / %.0f", num("ppfree.rate")) +
            (has("ppcross.median_us")
                 ? fmt("; its two ends held on two cores: %.1f µs", num("ppcross.median_us")) +
                       fmt(" / %.1f µs", num("ppcross.p99_us"))
                 : ""),
        fmt("%.2f×", num("busfree.median_ratio")) + fmt(" / %.2f×", num("busfree.p99_ratio")),
        judge(free_run, {"busfree.median_ratio", "busfree.p99_ratio", "busfree.rate"}));

    // One pair of rows per build: each architecture with each libgpiod.
    struct SizeRow {
        const char *key, *name;
    };
    // Each build shows its size, else the reason it was skipped, else "not built". It counts as
    // measured only when the size key is present.
    for (const SizeRow &b :
         {SizeRow{"x86_64", "x86-64, libgpiod 1"}, SizeRow{"x86_64_gpiod2", "x86-64, libgpiod 2"},
          SizeRow{"mips", "mips (big-endian), libgpiod 1"},
          SizeRow{"mips_gpiod2", "mips (big-endian), libgpiod 2"}}) {
        std::string k = std::string("size.") + b.key;
        row("2", std::string("stripped size, ") + b.name,
            has(k) ? fmt("%.0f B", num(k)) + fmt(" (%.1f KiB)", num(k) / 1024)
                   : (has(k + ".skipped") ? results[k + ".skipped"] : "not built"),
            "", "", judge(has(k), {k}));
        // The NEEDED row appears only when the list was recorded, and it is judged on the derived
        // .cxx flag.
        std::string nk = std::string("needed.") + b.key;
        if (has(nk))
            row("2", std::string("NEEDED, ") + b.name, results[nk], "", "",
                judge(true, {nk + ".cxx"}));
    }

    // musl: stripped sizes of the static daemon, and of a dynamic one.
    const char *const musl_sizes[][2] = {
        {"size.musl_x86_64", "stripped size with musl, static, x86-64"},
        {"size.musl_mips", "stripped size with musl, static, mips (big-endian)"},
        {"size.musl_mips_gpiod2", "stripped size with musl, static, mips (big-endian), libgpiod 2"},
        {"size.musl_x86_64_dynamic",
         "stripped size with musl, dynamic (musl's libc.so and the bus libraries), x86-64"},
    };
    // A build that is neither measured nor marked skipped prints no row at all.
    for (auto &m : musl_sizes) {
        std::string k = m[0];
        if (has(k))
            row("2", m[1], fmt("%.0f B", num(k)) + fmt(" (%.1f KiB)", num(k) / 1024), "", "",
                judge(true, {k}));
        else if (has(k + ".skipped"))
            row("2", m[1], results[k + ".skipped"], "", "", judge(false, {k}));
    }

    bool mem = has("idle.rss_kb") && has("ref.rss_kb");
    // gpio.chips must read exactly "none". Any other value, including an absent key (operator[]
    // inserts it empty), is reported as chips present.
    std::string after =
        fmt("%.0f s", num("idle.settle_s")) + (results["gpio.chips"] == "none"
                                                   ? " after start, bus connected, no GPIO chips"
                                                   : " after start, GPIO CHIPS PRESENT");
    row("3", "idle resident set (RSS), " + after, fmt("%.0f kB", num("idle.rss_kb")),
        fmt("%.0f kB", num("ref.rss_kb")) + " (three threads, one in poll)",
        fmt("%.2f", num("idle.rss_ratio")), judge(mem, {"idle.rss_ratio"}));
    row("3", "idle proportional set (PSS), " + after, fmt("%.0f kB", num("idle.pss_kb")),
        fmt("%.0f kB", num("ref.pss_kb")), fmt("%.2f", num("idle.pss_ratio")),
        judge(mem, {"idle.pss_ratio"}));

    // All three musl memory rows need both musl RSS values.
    if (has("musl.idle.rss_kb") && has("musl.ref.rss_kb")) {
        row("3", "idle RSS, the static musl daemon (the router's C library), " + after,
            fmt("%.0f kB", num("musl.idle.rss_kb")),
            fmt("%.0f kB", num("musl.ref.rss_kb")) + " (the same reference, static musl)",
            fmt("%.2f", num("musl.idle.rss_ratio")), judge(true, {"musl.idle.rss_ratio"}));
        row("3", "idle PSS, the static musl daemon", fmt("%.0f kB", num("musl.idle.pss_kb")),
            fmt("%.0f kB", num("musl.ref.pss_kb")), fmt("%.2f", num("musl.idle.pss_ratio")),
            judge(true, {"musl.idle.pss_ratio"}));
        // This ratio is computed inline rather than derived; with no measures, judge() leaves the
        // goal and verdict cells empty.
        row("3", "idle RSS / PSS of the same reference linked with musl's libc.so", "",
            fmt("%.0f kB", num("musl.refdyn.rss_kb")) +
                fmt(" / %.0f kB", num("musl.refdyn.pss_kb")),
            fmt("%.2f", num("musl.idle.rss_kb") / num("musl.refdyn.rss_kb")) +
                fmt(" / %.2f", num("musl.idle.pss_kb") / num("musl.refdyn.pss_kb")),
            judge(true, {}));
    }

    // cpu.source is read through operator[], so an absent key shows as empty parentheses.
    row("4",
        "idle CPU over " + fmt("%.0f s", num("cpu.window_s")) + " (" + results["cpu.source"] + ")",
        fmt("%.4f %%", num("cpu.pct")) + fmt(" (%.1f ms,", num("cpu.ms")) +
            fmt(" %.1f wakeups/s)", num("cpu.wakeups_per_s")),
        fmt("%.4f %%", num("ref.cpu.pct")) + fmt(" (%.1f wakeups/s)", num("ref.cpu.wakeups_per_s")),
        "", judge(has("cpu.pct"), {"cpu.pct", "cpu.wakeups_per_s"}));

    // An unmeasured toggle shows the recorded error text, or an empty cell.
    bool tog = has("toggle.median_ms");
    std::string terr = has("toggle.error") ? results["toggle.error"] : "";
    row("5",
        "toggle: bus reply → \"Toggling DO......\", error against 1 s, median (" +
            fmt("%.0f", num("toggle.n")) + " × \"do 1 1\")",
        tog ? fmt("%+.1f ms", num("toggle.median_ms")) : terr, "", "",
        judge(tog, {"toggle.median_ms"}));
    row("5", "toggle error, maximum (minimum)",
        tog ? fmt("%+.1f ms", num("toggle.max_ms")) + fmt(" (%+.1f ms)", num("toggle.min_ms"))
            : terr,
        "", "", judge(tog, {"toggle.max_ms", "toggle.min_ms"}));

    // Without a skip reason, an unmeasured freshness row reads "not measured".
    bool fr = has("fresh.median_ms");
    std::string fskip = has("fresh.skipped") ? results["fresh.skipped"] : "not measured";
    row("6",
        "input freshness on the board: DI pull → `gpio.status`, median (" +
            fmt("%.0f", num("fresh.n")) + " changes)",
        fr ? fmt("%.0f ms", num("fresh.median_ms")) : fskip, "", "",
        judge(fr, {"fresh.median_ms"}));
    row("6", "input freshness, maximum (poll step)",
        fr ? fmt("%.0f ms", num("fresh.max_ms")) + fmt(" (±%.0f ms)", num("fresh.step_ms")) : fskip,
        "", "", judge(fr, {"fresh.max_ms"}));
    return 0;
}
