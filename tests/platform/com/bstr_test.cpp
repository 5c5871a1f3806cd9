// BSTR: length prefix, embedded NULs, the NULL BSTR.
#include <gtest/gtest.h>

#include <string>

#include "oleauto.h"

namespace {

uint32_t Prefix(BSTR text) {
    uint32_t length;
    std::memcpy(&length, reinterpret_cast<const uint8_t*>(text) - 4, sizeof(length));
    return length;
}

TEST(Bstr, KeepsEmbeddedNulsBehindALengthPrefix) {
    const OLECHAR chars[] = {u'a', 0, u'b', 0, u'c'};
    BSTR text = SysAllocStringLen(chars, 5);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 5u);
    EXPECT_EQ(SysStringByteLen(text), 10u);
    EXPECT_EQ(Prefix(text), 10u);
    EXPECT_EQ(std::u16string(text, 5), std::u16string(chars, 5));
    EXPECT_EQ(text[5], 0);
    SysFreeString(text);
}

TEST(Bstr, NullIsAnEmptyString) {
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);

    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], 0);
    SysFreeString(empty);
}

TEST(Bstr, ByteLengthsNeedNotBeWholeCharacters) {
    BSTR text = SysAllocStringByteLen("abc", 3);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringByteLen(text), 3u);
    EXPECT_EQ(SysStringLen(text), 1u);
    EXPECT_EQ(std::memcmp(text, "abc\0\0", 5), 0);
    SysFreeString(text);

    BSTR uninitialised = SysAllocStringLen(nullptr, 8);
    ASSERT_NE(uninitialised, nullptr);
    EXPECT_EQ(SysStringLen(uninitialised), 8u);
    SysFreeString(uninitialised);
}

TEST(Bstr, ReallocationMayReadTheOldString) {
    BSTR text = SysAllocString(u"hello world");
    ASSERT_TRUE(SysReAllocString(&text, text + 6));
    EXPECT_EQ(std::u16string(text), u"world");
    ASSERT_TRUE(SysReAllocStringLen(&text, text, 3));
    EXPECT_EQ(std::u16string(text), u"wor");
    EXPECT_EQ(SysStringLen(text), 3u);
    SysFreeString(text);
}

TEST(Bstr, RefusesLengthsThatDoNotFitThePrefix) {
    EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
}

}  // namespace
