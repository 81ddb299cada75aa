/*
 * Pins the byte layout of the writer and reader and the text form of ids. The writer's output is
 * compared as one hex string, while the reader walks a fixed buffer until a read no longer fits.
 */
#include "quoralin/device_trust/bytes.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace quoralin::device_trust {
namespace {

using testing::hex;

TEST(ByteWriter, WritesBothByteOrdersAndLabels) {
    ByteWriter w(64);
    w.u8(0xab).u16be(0x0102).u32be(0x03040506).u64be(0x0708090a0b0c0d0eull);
    w.u16le(0x0102).u32le(0x03040506).u64le(0x0708090a0b0c0d0eull);
    // A label carries a big-endian u16 length, here 0007; bytes() adds no length, so ff00 follows
    // bare.
    w.label("VELK1/x").bytes(hex("ff00"));
    EXPECT_EQ(records::hex_encode(w.take()),
              "ab" "0102" "03040506" "0708090a0b0c0d0e"
              "0201" "06050403" "0e0d0c0b0a090807"
              "0007" "56454c4b312f78" "ff00");
}

TEST(ByteReader, ReadsInOrderAndFailsStickyPastTheEnd) {
    Bytes data = hex("ab0102030405060708090a0b0c0d0e0f10");
    ByteReader r(data);
    EXPECT_EQ(r.u8(), 0xab);
    EXPECT_EQ(r.u16be(), 0x0102);
    EXPECT_EQ(r.u32le(), 0x06050403u);
    EXPECT_EQ(r.u64be(), 0x0708090a0b0c0d0eull);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.remaining(), 2u);
    EXPECT_EQ(r.u32be(), 0u);  // only two bytes left
    EXPECT_FALSE(r.ok());
    // Two bytes are still unread, yet this one-byte read gives 0: after a failed read, callers
    // must check ok() before using values.
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_FALSE(r.at_end());
}

TEST(Uuid, FormatsLowercaseAndParsesOnlyTheHyphenatedForm) {
    const Uuid id({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10});
    EXPECT_EQ(id.to_string(), "01234567-89ab-cdef-fedc-ba9876543210");
    EXPECT_EQ(records::Uuid::parse_hyphenated("01234567-89AB-cdef-fedc-ba9876543210"), id);
    // The brace and underscore cases keep the right length of 36, so a length check alone would
    // not refuse them.
    for (std::string_view bad : {"0123456789abcdeffedcba9876543210", "01234567-89ab-cdef-fedc-ba987654321",
                                 "01234567-89ab-cdef-fedc_ba9876543210", "{1234567-89ab-cdef-fedc-ba9876543210",
                                 "0123456g-89ab-cdef-fedc-ba9876543210", ""}) {
        EXPECT_FALSE(records::Uuid::parse_hyphenated(bad)) << bad;
    }
}

}  // namespace
}  // namespace quoralin::device_trust
