// SPDX-License-Identifier: ISC
// The SMS command parser: a table of texts with the record and log line each
// must give, and the record's invariants over many generated texts.
#include "command/command.h"
#include "command_invariants.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Case {
    std::string text;
    DioCommandType type;
    const char *pin;
    int32_t value;
    int32_t timeout;
    bool has_timeout;
    std::string message; // empty for an accepted text
    std::string log;     // empty: the message and a line end (nothing when accepted)
};

Case set(std::string text, int32_t value, int32_t timeout = -1) {
    return {std::move(text), SET_DIO, "DO", value, timeout, timeout >= 0, "", ""};
}

Case status(std::string text) {
    return {std::move(text), GET_STATUS, "", 0, -1, false, "", ""};
}

const char *const NEED = "ERROR: Need at least 'DO 0' or 'DO 1' or 'get dio status'";

Case need(std::string text) {
    return {std::move(text), INVALID, "", 0, -1, false, NEED, ""};
}

Case verb(std::string text, const std::string &shown) {
    return {
        std::move(text), INVALID, "", 0, -1, false, "ERROR: Invalid command '" + shown + "'", ""};
}

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// A rejected verb whose message keeps only the first kept bytes of it.
Case cut_verb(const std::string &word, size_t kept) {
    return {word + " 1",
            INVALID,
            "",
            0,
            -1,
            false,
            "ERROR: Invalid command '" + word.substr(0, kept),
            "ERROR: Invalid command '" + word + "'\n"};
}

Case bad_value(std::string text, const std::string &word, int32_t value) {
    return {std::move(text),
            INVALID,
            "DO",
            value,
            -1,
            false,
            "ERROR: Value must be 0 or 1, got '" + word + "'",
            ""};
}

// The bound a timeout breaks, as the message states it.
const char *const NEGATIVE = ">= 0";
const char *const TOO_LONG = "<= 4294967";

Case bad_timeout(const char *bound, std::string text, const std::string &word, int32_t timeout) {
    return {std::move(text),
            INVALID,
            "DO",
            1,
            timeout,
            false,
            std::string("ERROR: Timeout must be ") + bound + ", got '" + word + "'",
            ""};
}

std::string rep(char c, size_t n) {
    return std::string(n, c);
}

std::string describe(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 32 && c < 127) {
            out += (char)c;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out.size() > 80 ? out.substr(0, 80) + "... (" + std::to_string(text.size()) + " bytes)"
                           : out;
}

const std::string LONG_VERB = "set" + rep('x', 200);

std::vector<Case> cases() {
    return {
        // White space of every kind, leading, inner and trailing.
        set("DO 1", 1),
        set("do 1", 1),
        set("Do   1", 1),
        set("\tdo 1\r\n", 1),
        set("do\v0\f", 0),
        set(" \t\n\v\f\r do \t\n\v\f\r 1 \t\n\v\f\r ", 1),
        set("DO 1 30", 1, 30),
        set("dO\t0\n\n7", 0, 7),
        // The status sentence is matched on the whole normalised text.
        status("GET DIO STATUS"),
        status("get dio\tstatus"),
        status("get dio status\n"),
        status("Get  Dio \r\n Status \t "),
        verb(" get dio status", " get"),
        verb("\t\r\nget dio status", " get"),
        verb("get dio status now", "get"),
        verb("get dio", "get"),
        // Too few words.
        need(""),
        need("get"),
        need("do"),
        need("  DO  \n"),
        need(" \t\r\n"),
        // The verb.
        verb("set 1", "set"),
        verb("SET 1 2 3", "set"),
        verb("do1 1", "do1"),
        verb("d\xC3\x96 1", "d\xC3\x96"), // bytes above 127 are not folded
        // The value: a leading number as atoi reads it, then 0 or 1 only.
        bad_value("do 2", "2", 2),
        bad_value("do -1", "-1", -1),
        bad_value("do 10", "10", 10),
        bad_value("DO 2X", "2x", 2),
        bad_value("do 2 5", "2", 2),
        set("do x", 0),
        set("do 1x", 1),
        set("do +1", 1),
        set("DO \xC3\x84", 0),
        // The timeout.
        bad_timeout(NEGATIVE, "do 1 -5", "-5", -5),
        set("do 1 0", 1, 0),
        set("do 1 abc", 1, 0),
        set("do 0 30 more words", 0, 30),
        set("do 1 5 -3", 1, 5),
        set("do 1 4294967", 1, 4294967),
        // Numbers outside 32 bits are reported, not wrapped.
        bad_value("do 4294967297", "4294967297", INT32_MAX),
        bad_value("do 2147483648", "2147483648", INT32_MAX),
        bad_value("do -4294967295", "-4294967295", INT32_MIN),
        bad_value("do 99999999999999999999999", "99999999999999999999999", INT32_MAX),
        bad_timeout(TOO_LONG, "do 1 4294967296", "4294967296", INT32_MAX),
        bad_timeout(TOO_LONG, "do 1 2147483648", "2147483648", INT32_MAX),
        bad_timeout(NEGATIVE, "do 1 -2147483649", "-2147483649", INT32_MIN),
        bad_timeout(NEGATIVE, "do 1 -4294967295", "-4294967295", INT32_MIN),
        bad_timeout(NEGATIVE, "do 1 -99999999999999999999999", "-99999999999999999999999",
                    INT32_MIN),
        // Timeouts whose delay in milliseconds would not fit 32 bits.
        bad_timeout(TOO_LONG, "do 1 4294968", "4294968", 4294968),
        bad_timeout(TOO_LONG, "do 1 2147483647", "2147483647", INT32_MAX),
        // Only the first 255 characters count, even inside a word.
        set("do 0 " + rep('0', 249) + "12", 0, 1),
        set("do 0 " + rep('0', 248) + "12", 0, 12),
        need(rep('a', 254) + " 1"),
        need("do" + rep(' ', 300) + "1"),
        set("do 1" + rep(' ', 251) + "2", 1),
        // The message is cut at 127 bytes; the log line is not.
        {LONG_VERB + " 1", INVALID, "", 0, -1, false,
         ("ERROR: Invalid command '" + LONG_VERB).substr(0, 127),
         "ERROR: Invalid command '" + LONG_VERB + "'\n"},
        // It goes into a reply SMS, so the cut never splits a character of
        // two, three or four bytes: 103 bytes of the verb would fit.
        cut_verb(repeat("\xC3\xA9", 60), 102),
        cut_verb(repeat("\xE2\x82\xAC", 40), 102),
        cut_verb(repeat("\xF0\x9F\x98\x80", 30), 100),
    };
}

TEST(ParseDioCommand, TableOfTexts) {
    for (Case c : cases()) {
        SCOPED_TRACE("text: \"" + describe(c.text) + "\"");
        testing::internal::CaptureStdout();
        DioCommand cmd = parse_dio_command(c.text.c_str());
        std::string log = testing::internal::GetCapturedStdout();

        EXPECT_EQ(cmd.type, c.type);
        EXPECT_STREQ(cmd.pin, c.pin);
        EXPECT_EQ(cmd.value, c.value);
        EXPECT_EQ(cmd.timeout, c.timeout);
        EXPECT_EQ(cmd.valid, c.type != INVALID);
        EXPECT_EQ(cmd.has_timeout, c.has_timeout);
        EXPECT_EQ(std::string(cmd.message, strnlen(cmd.message, sizeof cmd.message)), c.message);
        EXPECT_EQ(log, !c.log.empty() ? c.log : c.message.empty() ? "" : c.message + "\n");
    }
}

// Texts built from the language's own words, sentences and white space reach
// every branch; random bytes check that nothing else breaks the record.
std::string generated_text(std::mt19937 &rng) {
    static const char *const words[] = {"do",         "get",        "dio",         "status",
                                        "0",          "1",          "2",           "-1",
                                        "x",          "1x",         "30",          "4294967",
                                        "4294968",    "2147483647", "2147483648",  "-2147483648",
                                        "4294967296", "4294967297", "-4294967295", "\xC3\x84",
                                        "set",        "",           "status now"};
    static const char *const sentences[][3] = {
        {"do", "0", ""}, {"do", "1", "30"}, {"do", "1", "4294967"}, {"get", "dio", "status"}};
    static const char spaces[] = " \t\n\v\f\r";
    auto pick = [&](size_t n) { return rng() % n; };
    std::string text;
    size_t mode = pick(3);
    if (mode == 0) {
        size_t n = pick(400);
        for (size_t i = 0; i < n; i++)
            text += (char)(1 + pick(255));
        return text;
    }
    std::vector<std::string> parts;
    if (mode == 1) {
        for (size_t n = pick(7); n > 0; n--)
            parts.push_back(words[pick(sizeof words / sizeof words[0])]);
    } else {
        for (const char *w : sentences[pick(4)])
            parts.push_back(w);
    }
    for (const std::string &part : parts) {
        for (size_t gap = pick(3); gap > 0; gap--)
            text += spaces[pick(6)];
        for (char c : part)
            text += pick(2) ? (char)toupper(c) : c;
        text += ' ';
    }
    if (!text.empty() && pick(2))
        text.pop_back();
    if (pick(8) == 0)
        text = std::string(pick(256), ' ') + text;
    return text;
}

TEST(ParseDioCommand, RecordInvariantsOverGeneratedTexts) {
    std::mt19937 rng(20261212);
    int counts[3] = {0, 0, 0};
    for (int i = 0; i < 4000; i++) {
        std::string text = generated_text(rng);
        SCOPED_TRACE("text: \"" + describe(text) + "\"");
        testing::internal::CaptureStdout();
        DioCommand cmd = parse_dio_command(text.c_str());
        DioCommand again = parse_dio_command(text.c_str());
        std::string log = testing::internal::GetCapturedStdout();

        ASSERT_STREQ(dio_command_fault(cmd), nullptr);
        counts[cmd.type]++;
        // Nothing is carried from one call to the next.
        EXPECT_EQ(memcmp(&cmd, &again, sizeof cmd), 0);
        // A rejection is logged twice (once per call) as one line each,
        // and the message is the start of that line.
        if (cmd.valid) {
            EXPECT_EQ(log, "");
        } else {
            std::string line = log.substr(0, log.size() / 2);
            EXPECT_EQ(log, line + line);
            ASSERT_FALSE(line.empty());
            EXPECT_EQ(line.back(), '\n');
            EXPECT_EQ(line.find('\n'), line.size() - 1);
            EXPECT_EQ(line.rfind(cmd.message, 0), 0u);
            size_t kept = strlen(cmd.message);
            if (kept + 1 < line.size()) {
                // Cut at 127 bytes, or up to 3 before so as not to split a
                // character.
                EXPECT_GE(kept, sizeof cmd.message - 4);
            } else {
                EXPECT_EQ(line, std::string(cmd.message) + "\n");
            }
        }
        if (HasFailure())
            break;
    }
    // The generator must reach all three outcomes to be worth running.
    EXPECT_GT(counts[SET_DIO], 100);
    EXPECT_GT(counts[GET_STATUS], 0);
    EXPECT_GT(counts[INVALID], 100);
}

} // namespace
