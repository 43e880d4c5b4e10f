// SPDX-License-Identifier: ISC
// The message format: every type round-trips, and malformed bytes are
// refused without reading outside the buffer.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

extern "C" {
#include <libubox/blobmsg.h>
}

namespace {

// Owns one blob_buf for the length of a scope, initialised with id 0 and freed on destruction.
// Anything that must outlive the Buf has to be copied out through payload() first.
struct Buf {
    blob_buf b = {};
    Buf() {
        blob_buf_init(&b, 0);
    }
    ~Buf() {
        blob_buf_free(&b);
    }
    // Copies only the bytes after the root attribute's header, which is the run of top-level
    // attributes that blobmsg_parse takes. It returns a copy because the underlying buffer is
    // freed when the Buf goes out of scope.
    std::vector<uint8_t> payload() const {
        const uint8_t *p = (const uint8_t *)blob_data(b.head);
        return std::vector<uint8_t>(p, p + blob_len(b.head));
    }
};

// Each value indexes both policy and the tb arrays filled by blobmsg_parse, and P_MAX (7) is their
// length.
enum { P_STR, P_I32, P_I64, P_DBL, P_BOOL, P_TABLE, P_ARRAY, P_MAX };
// blobmsg_parse fills slot i only when it finds an attribute with this name and this type, and
// otherwise leaves the slot null.
const blobmsg_policy policy[P_MAX] = {
    {"str", BLOBMSG_TYPE_STRING},  {"i32", BLOBMSG_TYPE_INT32}, {"i64", BLOBMSG_TYPE_INT64},
    {"dbl", BLOBMSG_TYPE_DOUBLE},  {"bool", BLOBMSG_TYPE_BOOL}, {"table", BLOBMSG_TYPE_TABLE},
    {"array", BLOBMSG_TYPE_ARRAY},
};

// Builds one attribute of every policy type and returns the bytes after m has been freed.
std::vector<uint8_t> sample_message() {
    Buf m;
    blobmsg_add_string(&m.b, "str", "hello");
    blobmsg_add_u32(&m.b, "i32", 0x01020304);
    blobmsg_add_u64(&m.b, "i64", 0x1122334455667788ull);
    blobmsg_add_double(&m.b, "dbl", -2.5);
    blobmsg_add_u8(&m.b, "bool", 1);
    void *t = blobmsg_open_table(&m.b, "table");
    blobmsg_add_string(&m.b, "inner", "x");
    // This "array" lies inside "table", so a top-level parse never sees it. It is reached only by
    // parsing the table's own payload.
    void *a = blobmsg_open_array(&m.b, "array");
    blobmsg_add_u32(&m.b, nullptr, 7);
    blobmsg_close_array(&m.b, a);
    blobmsg_close_table(&m.b, t);
    // This second "array" at top level is the one that fills P_ARRAY, with the items "a" and "b".
    void *a2 = blobmsg_open_array(&m.b, "array");
    blobmsg_add_string(&m.b, nullptr, "a");
    blobmsg_add_string(&m.b, nullptr, "b");
    blobmsg_close_array(&m.b, a2);
    return m.payload();
}

// Containers stay right when the buffer moves as it grows under them.
TEST(Blobmsg, NestingSurvivesTheBufferGrowing) {
    Buf m;
    void *t = blobmsg_open_table(&m.b, "table");
    void *a = blobmsg_open_array(&m.b, "array");
    // The 5000 entries make the buffer grow while t and a are still open, which is the situation
    // this test covers.
    for (uint32_t i = 0; i < 5000; i++)
        blobmsg_add_u32(&m.b, nullptr, i);
    blobmsg_close_array(&m.b, a);
    blobmsg_close_table(&m.b, t);
    blobmsg_add_string(&m.b, "str", "after");
    std::vector<uint8_t> msg = m.payload();

    blob_attr *tb[P_MAX];
    ASSERT_EQ(blobmsg_parse(policy, P_MAX, tb, msg.data(), (unsigned)msg.size()), 0);
    ASSERT_NE(tb[P_TABLE], nullptr);
    ASSERT_NE(tb[P_STR], nullptr);
    EXPECT_STREQ(blobmsg_get_string(tb[P_STR]), "after");
    blob_attr *inner[P_MAX];
    // The table's payload is parsed as a message of its own. Only its "array" slot is expected to
    // be set.
    ASSERT_EQ(blobmsg_parse(policy, P_MAX, inner, blobmsg_data(tb[P_TABLE]),
                            (unsigned)blobmsg_data_len(tb[P_TABLE])),
              0);
    ASSERT_NE(inner[P_ARRAY], nullptr);
    uint32_t next = 0;
    blob_attr *pos;
    // next checks both the order of the items and their count.
    blobmsg_for_each_attr(pos, inner[P_ARRAY]) {
        EXPECT_EQ(blobmsg_get_u32(pos), next);
        next++;
    }
    EXPECT_EQ(next, 5000u);
}

TEST(Blobmsg, EveryTypeRoundTrips) {
    std::vector<uint8_t> msg = sample_message();
    blob_attr *tb[P_MAX];
    ASSERT_EQ(blobmsg_parse(policy, P_MAX, tb, msg.data(), (unsigned)msg.size()), 0);
    for (int i = 0; i < P_MAX; i++)
        ASSERT_NE(tb[i], nullptr) << policy[i].name;
    EXPECT_STREQ(blobmsg_get_string(tb[P_STR]), "hello");
    EXPECT_EQ(blobmsg_data_len(tb[P_STR]), 6u); // the terminator travels
    EXPECT_EQ(blobmsg_get_u32(tb[P_I32]), 0x01020304u);
    EXPECT_EQ(blobmsg_get_u64(tb[P_I64]), 0x1122334455667788ull);
    EXPECT_EQ(blobmsg_get_double(tb[P_DBL]), -2.5);
    EXPECT_TRUE(blobmsg_get_bool(tb[P_BOOL]));

    blob_attr *inner[2];
    const blobmsg_policy inner_policy[2] = {{"inner", BLOBMSG_TYPE_STRING},
                                            {"array", BLOBMSG_TYPE_ARRAY}};
    // inner_policy is separate because the table holds "inner", a name the top-level policy does
    // not know.
    ASSERT_EQ(blobmsg_parse(inner_policy, 2, inner, blobmsg_data(tb[P_TABLE]),
                            (unsigned)blobmsg_data_len(tb[P_TABLE])),
              0);
    EXPECT_STREQ(blobmsg_get_string(inner[0]), "x");
    ASSERT_NE(inner[1], nullptr);
    std::vector<std::string> items;
    blob_attr *pos;
    // This walks the top-level array, so it yields "a" and "b" and not the 7 nested in the table.
    blobmsg_for_each_attr(pos, tb[P_ARRAY]) items.push_back(blobmsg_get_string(pos));
    EXPECT_EQ(items, (std::vector<std::string>{"a", "b"}));
}

TEST(Blobmsg, Int32IsBigEndianOnTheWire) {
    Buf m;
    uint32_t be = htonl(0x0a0b0c0d);
    blobmsg_add_field(&m.b, BLOBMSG_TYPE_INT32, "v", &be, 4);
    std::vector<uint8_t> p = m.payload();
    ASSERT_GE(p.size(), 4u);
    // The value is the last four bytes of the attribute.
    size_t end = blob_raw_len((blob_attr *)p.data());
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + (long)end - 4, p.begin() + (long)end),
              (std::vector<uint8_t>{0x0a, 0x0b, 0x0c, 0x0d}));
}

TEST(Blobmsg, WrongTypeOrMissingLeavesSlotEmpty) {
    Buf m;
    // A u32 stored under "msg" does not match the string policy for "msg", and "number" is absent.
    // Parsing still succeeds with both slots null.
    blobmsg_add_u32(&m.b, "msg", 5);
    std::vector<uint8_t> p = m.payload();
    const blobmsg_policy pol[2] = {{"msg", BLOBMSG_TYPE_STRING}, {"number", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[2];
    ASSERT_EQ(blobmsg_parse(pol, 2, tb, p.data(), (unsigned)p.size()), 0);
    EXPECT_EQ(tb[0], nullptr);
    EXPECT_EQ(tb[1], nullptr);
    // Empty input with a null pointer also parses as success.
    EXPECT_EQ(blobmsg_parse(pol, 2, tb, nullptr, 0), 0);
}

// A hand-made attribute: id, declared length, then payload bytes.
std::vector<uint8_t> attr(unsigned id, uint32_t len, std::vector<uint8_t> body) {
    // The header packs the id into the top 8 bits and the length, which counts the header itself,
    // into the low 24, in big-endian order. len is not masked, so it must stay below 2^24.
    uint32_t hdr = htonl((id << 24) | len);
    // Sized once and filled: growing the vector by insert makes GCC 12 at
    // -O3 see a copy out of bounds that is not there.
    std::vector<uint8_t> out(4 + body.size());
    memcpy(out.data(), &hdr, 4);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

TEST(Blobmsg, MalformedInputIsRejected) {
    // The declared length is header 4, name header 4, then only 2 value bytes where an int32 needs
    // 4.
    std::vector<uint8_t> int_wrong_len = attr(BLOBMSG_TYPE_INT32, 4 + 4 + 2, {0, 1, 'v', 0, 0, 0});
    // The nested table's single inner header is all 0xff, claiming a length far past its parent.
    std::vector<uint8_t> nested_garbage =
        attr(BLOBMSG_TYPE_TABLE, 4 + 4 + 4, {0, 1, 't', 0, 0xff, 0xff, 0xff, 0xff});
    std::vector<uint8_t> deep;
    // Each pass wraps the previous bytes in another table named "t". This gives 40 levels, which
    // the case below expects the parser to refuse.
    for (int i = 0; i < 40; i++) {
        std::vector<uint8_t> wrapped =
            attr(BLOBMSG_TYPE_TABLE, 4 + 4 + (uint32_t)deep.size(), {0, 1, 't', 0});
        wrapped.insert(wrapped.end(), deep.begin(), deep.end());
        deep = wrapped;
    }
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"header cut short", {0x03, 0x00}},
        {"length below the header", attr(BLOBMSG_TYPE_STRING, 2, {})},
        {"length past the buffer", attr(BLOBMSG_TYPE_STRING, 64, {0, 1, 'a', 0, 'x', 0})},
        {"name without terminator", attr(BLOBMSG_TYPE_STRING, 4 + 6, {0, 3, 'a', 'b', 'c', 'd'})},
        {"name length past the payload", attr(BLOBMSG_TYPE_STRING, 4 + 4, {0x7f, 0xff, 'a', 0})},
        {"string without terminator", attr(BLOBMSG_TYPE_STRING, 4 + 6, {0, 1, 'a', 0, 'x', 'y'})},
        {"int32 of two bytes", int_wrong_len},
        {"nested garbage", nested_garbage},
        {"nesting too deep", deep},
        {"unknown type", attr(42, 4 + 4, {0, 1, 'a', 0})},
    };
    blob_attr *tb[P_MAX];
    for (auto &c : cases) {
        // An exact-size heap copy lets AddressSanitizer see any over-read.
        std::vector<uint8_t> exact(c.bytes);
        // Every malformed case must return a negative value, not merely leave slots empty.
        EXPECT_LT(blobmsg_parse(policy, P_MAX, tb, exact.data(), (unsigned)exact.size()), 0)
            << c.what;
    }
}

TEST(Blobmsg, EveryTruncationIsSafe) {
    std::vector<uint8_t> msg = sample_message();
    // Every prefix is tried, from 0 bytes to the whole message. A prefix that ends on an attribute
    // boundary may parse, and then each slot it fills must lie wholly inside the cut.
    for (size_t len = 0; len <= msg.size(); len++) {
        std::vector<uint8_t> cut(msg.begin(), msg.begin() + (long)len);
        blob_attr *tb[P_MAX];
        if (blobmsg_parse(policy, P_MAX, tb, cut.data(), (unsigned)len) < 0)
            continue;
        for (blob_attr *a : tb) {
            if (!a)
                continue;
            EXPECT_GE((uint8_t *)a, cut.data());
            EXPECT_LE((uint8_t *)a + blob_raw_len(a), cut.data() + len);
        }
    }
}

TEST(Blobmsg, RandomBytesStayInsideTheBuffer) {
    // The fixed seed makes every run mutate the same way, so a failure can be reproduced.
    std::mt19937 rng(1234);
    std::vector<uint8_t> base = sample_message();
    for (int round = 0; round < 20000; round++) {
        std::vector<uint8_t> bytes = base;
        int flips = 1 + (int)(rng() % 4);
        for (int i = 0; i < flips; i++)
            bytes[rng() % bytes.size()] = (uint8_t)rng();
        // The resize truncates to anywhere from 0 to the full length.
        bytes.resize(rng() % (bytes.size() + 1));
        blob_attr *tb[P_MAX];
        if (blobmsg_parse(policy, P_MAX, tb, bytes.data(), (unsigned)bytes.size()) < 0)
            continue;
        for (blob_attr *a : tb) {
            if (a) {
                ASSERT_LE((uint8_t *)a + blob_raw_len(a), bytes.data() + bytes.size());
            }
        }
    }
}

} // namespace
