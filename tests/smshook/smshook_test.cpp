// SPDX-License-Identifier: ISC
// The hook's message files, configuration and access decisions.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "smshook/access.h"
#include "smshook/config.h"
#include "smshook/message.h"

namespace {

// Builds a header block in the shape of the SMS service's received-message files, always from
// 4917000001. A null alphabet or length omits that line. The trailing empty line separates the
// header from the body.
std::string header(const char *alphabet, const char *length) {
    std::string h = "From: 4917000001\nFrom_TOA: 91 international, ISDN/telephone\n"
                    "Sent: 26-12-21 13:00:00\nReceived: 26-12-12 20:11:59\nSubject: GSM1\n"
                    "Modem: GSM1\nIMSI: \nIMEI: \nReport: no\n";
    if (alphabet)
        h += std::string("Alphabet: ") + alphabet + "\n";
    if (length)
        h += std::string("Length: ") + length + "\n";
    return h + "\n";
}

struct FileCase {
    const char *name;
    std::string file;
    SmsFileError error;
    const char *text; // UTF-8
};

// The explicit length of 28 is needed because the bytes contain NULs. They are 14 big-endian UCS-2
// units, which is the Length "14" used with them below.
const std::string ucs2_raw("\0G\0r\0\xfc\0\xdf\0e\0 \0\"\0x\0\"\0 \0\\\0 \0o\0k", 28);

// The UCS2 cases pin how the body is classified. A body twice as long as Length, or one holding a
// NUL, is read as raw UCS-2, for example Length 2 over 4 Cyrillic bytes. A body whose byte count
// equals Length is taken as text the service already converted, for example "\xd0\x9f\xd1\x80"
// with Length 4. In the surrogate-pair case, Length 3 counts UCS-2 units over 6 bytes.
TEST(SmsFile, BodiesAreDecodedAsTheSmsServiceWroteThem) {
    const std::vector<FileCase> cases = {
        {"ISO body", header("ISO", "4") + "do 1", SMS_FILE_OK, "do 1"},
        {"GSM body, line end kept, no line end added", header("GSM", "5") + "a\nb c", SMS_FILE_OK,
         "a\nb c"},
        {"ISO-8859-15 letters and the euro sign", header("ISO", "6") + "\xc4\xf6\xdf \xa4\xbd",
         SMS_FILE_OK, "Äöß €œ"},
        {"no Alphabet header: ISO", header(nullptr, nullptr) + "\xe9", SMS_FILE_OK, "é"},
        {"UTF-8 body",
         header("UTF-8", "16") + "Gr\xc3\xbc\xc3\x9f"
                                 "e \"x\" \\ ok",
         SMS_FILE_OK, "Grüße \"x\" \\ ok"},
        {"invalid UTF-8 becomes U+FFFD", header("UTF-8", "3") + "a\xc3(", SMS_FILE_OK,
         "a\xef\xbf\xbd("},
        {"raw UCS-2 big-endian", header("UCS2", "14") + ucs2_raw, SMS_FILE_OK, "Grüße \"x\" \\ ok"},
        {"raw UCS-2 with a surrogate pair",
         header("UCS2", "3") + std::string("\xd8\x3d\xde\x00\0!", 6), SMS_FILE_OK,
         "\xf0\x9f\x98\x80!"},
        {"raw UCS-2 with a lone surrogate and a NUL",
         header("UCS2", "3") + std::string("\xd8\x3d\0\0\0a", 6), SMS_FILE_OK,
         "\xef\xbf\xbd\xef\xbf\xbd"
         "a"},
        {"raw UCS-2 of Cyrillic (no NUL byte)", header("UCS2", "2") + "\x04\x1f\x04\x40",
         SMS_FILE_OK, "Пр"},
        {"UCS2 decoded to UTF-8 already (Length counts its bytes)",
         header("UCS2", "4") + "\xd0\x9f\xd1\x80", SMS_FILE_OK, "Пр"},
        {"UCS2 decoded to ISO already", header("UCS2", "3") + "\xe4\xf6\xfc", SMS_FILE_OK, "äöü"},
        {"UCS2 without Length: raw when it holds a NUL",
         header("UCS2", nullptr) + std::string("\0h\0i", 4), SMS_FILE_OK, "hi"},
        {"empty body", header("ISO", "0"), SMS_FILE_OK, ""},
        {"no empty line after the header", "From: 4917000001\nAlphabet: ISO\n", SMS_FILE_NO_BODY,
         ""},
        {"no From header", "Alphabet: ISO\n\ndo 1", SMS_FILE_NO_FROM, ""},
        {"empty From header", "From: \n\ndo 1", SMS_FILE_NO_FROM, ""},
        {"binary message", header("binary", "4") + "\x01\x02\x03\x04", SMS_FILE_BINARY, ""},
        {"unknown alphabet", header("KOI8", "1") + "x", SMS_FILE_ALPHABET, ""},
        {"too large", header("ISO", "1") + std::string(SMS_FILE_MAX, 'x'), SMS_FILE_TOO_LARGE, ""},
    };
    // A single message is reused by every case, so each successful parse must fully overwrite from
    // and text. Fields are only checked when the expected result is SMS_FILE_OK.
    static SmsMessage msg;
    for (const FileCase &c : cases) {
        SCOPED_TRACE(c.name);
        // ASSERT stops the loop at the first wrong error code, because the text checks would be
        // meaningless after it.
        ASSERT_EQ(sms_file_parse(c.file.data(), c.file.size(), &msg), c.error);
        if (c.error == SMS_FILE_OK) {
            EXPECT_STREQ(msg.from, "4917000001");
            EXPECT_STREQ(msg.text, c.text);
        }
    }
}

// One configuration source and what parsing it must yield.
struct ConfigCase {
    const char *name;
    const char *text;
    bool ok;
    // "+4917000001" and "004917000002" both normalise to bare digits. An unusable entry stays in
    // the list as "" so that the entry count still matches.
    std::vector<std::string> numbers; // normalised; "" for an entry that matches nothing
    const char *pin;
    const char *error; // part of the reason
};

// The table shows the rules of the syntax. Only the sms section is read, and its name is optional.
// "option allow_number" adds to the list just like "list". Adjacent quoted and unquoted pieces
// join into one value, and a backslash escapes inside double quotes. A later pin replaces an
// earlier one. The too-long PIN has 33 digits.
TEST(HookConfig, FileSyntax) {
    const std::vector<ConfigCase> cases = {
        {"the package's default: nothing allowed", "config sms 'sms'\n", true, {}, "", nullptr},
        {"lists, options, quotes and comments",
         "# who may switch\npackage textgate\n\nconfig sms 'sms'\n"
         "\tlist allow_number '+4917000001'\n\tlist allow_number \"004917000002\" # the office\n"
         "  option allow_number 4917000003\n\toption pin '4711'\n",
         true,
         {"4917000001", "4917000002", "4917000003"},
         "4711",
         nullptr},
        {"other sections are not read",
         "config other\n\tlist allow_number '1'\n\toption pin '9'\nconfig sms\n\tlist allow_number "
         "'2'\n",
         true,
         {"2"},
         "",
         nullptr},
        {"joined quoting and escapes",
         "config sms\n\toption pin 12'34'\"5\\6\"\n",
         true,
         {},
         "123456",
         nullptr},
        {"an entry in another format matches nothing",
         "config sms\n\tlist allow_number '0171 234'\n"
         "\tlist allow_number '+49-171'\n",
         true,
         {"", ""},
         "",
         nullptr},
        {"the last PIN counts; an empty one means none",
         "config sms\n\toption pin 1\n\toption pin ''\n",
         true,
         {},
         "",
         nullptr},
        {"unterminated quote",
         "config sms\n\toption pin '4711\n",
         false,
         {},
         "",
         "line 2: line end inside quotes"},
        {"unknown keyword", "config sms\n\tallow 1\n", false, {}, "", "line 2: unknown keyword"},
        {"option without a value", "config sms\n\toption pin\n", false, {}, "", "line 2:"},
        {"a PIN with a space", "config sms\n\toption pin '47 11'\n", false, {}, "", "space"},
        {"a PIN too long",
         "config sms\n\toption pin 123456789012345678901234567890123\n",
         false,
         {},
         "",
         "longer"},
    };
    // Reused across cases, so a failing parse must still leave pin empty. err starts empty so that
    // strstr has a valid string even if the parser writes nothing.
    static HookConfig cfg;
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.name);
        char err[128] = "";
        int rc = hook_config_parse(c.text, strlen(c.text), &cfg, err, sizeof err);
        ASSERT_EQ(rc == 0, c.ok) << err;
        if (!c.ok) {
            EXPECT_NE(strstr(err, c.error), nullptr) << err;
            EXPECT_STREQ(cfg.pin, ""); // a broken file enables no PIN
            continue;
        }
        // The allow list is the first n_numbers entries of cfg.numbers, copied out so the whole
        // vector can be compared in one check.
        std::vector<std::string> got(cfg.numbers, cfg.numbers + cfg.n_numbers);
        EXPECT_EQ(got, c.numbers);
        EXPECT_STREQ(cfg.pin, c.pin);
    }
}

// Loads the configuration file shipped with the package from the source tree, found through
// TEXTGATE_SOURCE or else the current directory. With no allow_number entries, the result must be
// ACCESS_NO_ALLOW_LIST, which is distinct from a single sender being refused.
TEST(HookConfig, ThePackagesDefaultRefusesEveryone) {
    static HookConfig cfg;
    char err[256];
    const char *src = getenv("TEXTGATE_SOURCE");
    std::string path = std::string(src ? src : ".") + "/openwrt/textgate/files/textgate.config";
    ASSERT_EQ(hook_config_load(path.c_str(), &cfg, err, sizeof err), 0) << err;
    const char *command;
    EXPECT_EQ(hook_access(&cfg, "4917012345678", "do 1", &command), ACCESS_NO_ALLOW_LIST);
}

// The error text must carry the system's reason for a missing file, not just a generic failure.
TEST(HookConfig, MissingFileIsAnError) {
    static HookConfig cfg;
    char err[256];
    EXPECT_EQ(hook_config_load("/nonexistent/textgate", &cfg, err, sizeof err), -1);
    EXPECT_NE(strstr(err, "No such file"), nullptr) << err;
}

struct AccessCase {
    const char *sender;
    const char *text;
    HookVerdict verdict;
    const char *command;
};

// command is checked only when the case names one. For refused verdicts it is not expected to be
// set.
void expect_verdicts(const HookConfig &cfg, const std::vector<AccessCase> &cases) {
    for (const AccessCase &c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " / " + c.text);
        const char *command;
        EXPECT_EQ(hook_access(&cfg, c.sender, c.text, &command), c.verdict);
        if (c.command) {
            EXPECT_STREQ(command, c.command);
        }
    }
}

// The entry 'office' has no digits and matches no sender, not even a sender spelled "office".
TEST(HookAccess, SendersAndPin) {
    static HookConfig cfg;
    char err[64];
    const char *conf = "config sms\n\tlist allow_number '+4917000001'\n"
                       "\tlist allow_number '004917000002'\n\tlist allow_number 'office'\n";
    ASSERT_EQ(hook_config_parse(conf, strlen(conf), &cfg, err, sizeof err), 0);
    // A sender matches when its digits, "+digits" or "00digits" equal a normalised entry.
    // Prefixes, extensions, "+00" and embedded spaces are refused, as are "" and a lone "+".
    const std::vector<AccessCase> open = {
        {"4917000001", "do 1", ACCESS_OK, "do 1"},
        {"+4917000001", "do 1", ACCESS_OK, "do 1"},
        {"004917000001", "do 1", ACCESS_OK, "do 1"},
        {"4917000002", "do 1", ACCESS_OK, "do 1"},
        {"491700000", "do 1", ACCESS_SENDER, nullptr},
        {"49170000011", "do 1", ACCESS_SENDER, nullptr},
        {"+004917000001", "do 1", ACCESS_SENDER, nullptr},
        {"0049 17000001", "do 1", ACCESS_SENDER, nullptr},
        {"office", "do 1", ACCESS_SENDER, nullptr},
        {"", "do 1", ACCESS_SENDER, nullptr},
        {"+", "do 1", ACCESS_SENDER, nullptr},
    };
    expect_verdicts(cfg, open);

    // The PIN is set directly in the parsed configuration so the same allow list is reused without
    // parsing again.
    strcpy(cfg.pin, "4711");
    // The PIN must be followed by exactly one space, and only that space is removed. "4711  do 1"
    // therefore yields " do 1", "4711 " yields an empty command, and "4711" or "4711do 1" are
    // refused.
    const std::vector<AccessCase> pinned = {
        {"4917000001", "4711 do 1", ACCESS_OK, "do 1"},
        {"4917000001", "4711  do 1", ACCESS_OK, " do 1"},
        {"4917000001", "4711 ", ACCESS_OK, ""},
        {"4917000001", "do 1", ACCESS_PIN, nullptr},
        {"4917000001", "4712 do 1", ACCESS_PIN, nullptr},
        {"4917000001", "47110 do 1", ACCESS_PIN, nullptr},
        {"4917000001", "4711do 1", ACCESS_PIN, nullptr},
        {"4917000001", "4711", ACCESS_PIN, nullptr},
        {"4917000001", "471", ACCESS_PIN, nullptr},
        {"4917000001", "", ACCESS_PIN, nullptr},
        {"4917999999", "4711 do 1", ACCESS_SENDER, nullptr},
    };
    expect_verdicts(cfg, pinned);

    // Secure by default: no allow-list refuses everyone, PIN or not.
    cfg.n_numbers = 0;
    const char *command;
    EXPECT_EQ(hook_access(&cfg, "4917000001", "4711 do 1", &command), ACCESS_NO_ALLOW_LIST);
}

// room is the full output size, including the terminating NUL. Any byte that is not printable
// ASCII, and every " and \, becomes \xHH. When the result does not fit, whole pieces are dropped
// and "..." is appended. For example, "1234567890" in 10 bytes gives six digits, then "...", then
// the NUL. With "\n\n\n", one 4-character \x0a plus "..." and the NUL needs 8 bytes, and a second
// escape would need 12.
TEST(HookEscape, LogTextIsPrintableAndBounded) {
    const struct {
        std::string in;
        size_t room;
        const char *out;
    } cases[] = {
        {"4917000001", 64, "4917000001"},
        {"a\"b\\c\n\x1b\xc3\xa4", 64, "a\\x22b\\x5cc\\x0a\\x1b\\xc3\\xa4"},
        {std::string("a\0b", 3), 64, "a\\x00b"},
        {"123456789", 10, "123456789"},
        {"1234567890", 10, "123456..."},
        {"\n\n\n", 10, "\\x0a..."},
    };
    for (const auto &c : cases) {
        char out[64];
        hook_escape(c.in.data(), c.in.size(), out, c.room);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

} // namespace
