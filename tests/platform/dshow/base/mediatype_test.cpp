// CMediaType ownership and comparison, and the free helpers for bare
// AM_MEDIA_TYPE records.
#include "tests/platform/dshow/base/testfilters.h"

using namespace dshowtest;

namespace {

// A stack IUnknown that only counts: Release never deletes, so the test can read m_cRef after
// every copy and release. The count starts at 1 for the test itself.
class CountedUnknown : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
    LONG m_cRef = 1;
};

}  // namespace

// a holds unk with one extra reference (count 2); the copy b adds a third, and leaving b's scope
// drops it back to 2.
TEST(MediaType, CopiesOwnTheirFormatBlockAndPunk) {
    CountedUnknown unk;
    CMediaType a = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_H264);
    const BYTE fmt[] = {1, 2, 3, 4};
    ASSERT_TRUE(a.SetFormat(fmt, sizeof(fmt)));
    a.pUnk = &unk;
    unk.AddRef();
    {
        CMediaType b(a);
        EXPECT_TRUE(b == a);
        // Different format pointers mean the copy has its own block; the change at index 0 then
        // makes them unequal, so comparison looks at the format bytes.
        EXPECT_NE(b.Format(), a.Format());
        EXPECT_EQ(unk.m_cRef, 3);
        b.Format()[0] = 9;
        EXPECT_TRUE(b != a);
        CMediaType& self = b;
        // Self-assignment must not free the block it is about to copy: the length stays 4.
        b = self;
        EXPECT_EQ(b.FormatLength(), 4u);
    }
    EXPECT_EQ(unk.m_cRef, 2);

    // CreateMediaType's heap copy also takes a reference on pUnk, and DeleteMediaType gives it
    // back.
    AM_MEDIA_TYPE* pmt = CreateMediaType(&a);
    ASSERT_NE(pmt, nullptr);
    EXPECT_EQ(unk.m_cRef, 3);
    DeleteMediaType(pmt);
    EXPECT_EQ(unk.m_cRef, 2);
    // InitMediaType frees the format and releases pUnk (count 1 again), and resets to a fixed-size
    // type with sample size 1 that IsValid rejects.
    a.InitMediaType();
    EXPECT_EQ(unk.m_cRef, 1);
    EXPECT_EQ(a.FormatLength(), 0u);
    EXPECT_TRUE(a.IsFixedSize());
    EXPECT_EQ(a.GetSampleSize(), 1u);
    EXPECT_FALSE(a.IsValid());
}

// cbFormat says 100 bytes but pbFormat is null, so the record contradicts itself.
TEST(MediaType, BrokenRecordIsRefused) {
    AM_MEDIA_TYPE broken = {};
    broken.cbFormat = 100;
    AM_MEDIA_TYPE copy;
    // The destination starts uninitialised, yet after the refusal it must hold an empty format
    // rather than garbage.
    EXPECT_EQ(CopyMediaType(&copy, &broken), E_POINTER);
    EXPECT_EQ(copy.cbFormat, 0u);
    EXPECT_EQ(copy.pbFormat, nullptr);
    EXPECT_EQ(CreateMediaType(&broken), nullptr);
    HRESULT hr = S_OK;
    CMediaType fromBroken(broken, &hr);
    EXPECT_EQ(hr, E_POINTER);
    EXPECT_EQ(fromBroken.FormatLength(), 0u);
}

TEST(MediaType, FormatBufferHelpers) {
    CMediaType mt;
    BYTE* pb = mt.AllocFormatBuffer(8);
    ASSERT_NE(pb, nullptr);
    memcpy(pb, "abcdefgh", 8);
    // Growing from 8 to 12 bytes keeps the first 8 bytes.
    BYTE* grown = mt.ReallocFormatBuffer(12);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(memcmp(grown, "abcdefgh", 8), 0);
    EXPECT_EQ(mt.FormatLength(), 12u);
    // A null source with a nonzero length fails and leaves the existing 12-byte block in place.
    EXPECT_FALSE(mt.SetFormat(nullptr, 4));
    EXPECT_EQ(mt.FormatLength(), 12u);
    mt.ResetFormatBuffer();
    EXPECT_EQ(mt.Format(), nullptr);
}

// A partial type (GUID_NULL fields act as wildcards) and whether the full Video/H264/FORMAT_None
// type must match it.
struct PartialCase {
    const char* name;
    GUID major, sub, format;
    bool matches;
};

class MediaTypePartial : public ::testing::TestWithParam<PartialCase> {};

TEST_P(MediaTypePartial, MatchesOnlyWhatThePartialTypeSpecifies) {
    const PartialCase& c = GetParam();
    CMediaType full = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_H264);
    CMediaType partial(&c.major);
    partial.SetSubtype(&c.sub);
    partial.SetFormatType(&c.format);
    EXPECT_EQ(full.MatchesPartial(&partial), c.matches ? TRUE : FALSE);
}

// For example, OtherFormat leaves major and subtype open, but FORMAT_VideoInfo differs from the
// full type's FORMAT_None, so it fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaTypePartial,
    ::testing::Values(PartialCase{"Wildcard", GUID_NULL, GUID_NULL, GUID_NULL, true},
                      PartialCase{"MajorOnly", MEDIATYPE_Video, GUID_NULL, GUID_NULL, true},
                      PartialCase{"OtherMajor", MEDIATYPE_Audio, GUID_NULL, GUID_NULL, false},
                      PartialCase{"OtherSubtype", MEDIATYPE_Video, MEDIASUBTYPE_AVC1, GUID_NULL, false},
                      PartialCase{"FullyEqual", MEDIATYPE_Video, MEDIASUBTYPE_H264, FORMAT_None, true},
                      PartialCase{"OtherFormat", GUID_NULL, GUID_NULL, FORMAT_VideoInfo, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaType, PartiallySpecifiedMeansMajorOrFormatMissing) {
    // Built from a major type alone, the format type is still unset; even FORMAT_None counts as
    // set.
    CMediaType mt(&MEDIATYPE_Video);
    EXPECT_TRUE(mt.IsPartiallySpecified());
    mt.SetFormatType(&FORMAT_None);
    EXPECT_FALSE(mt.IsPartiallySpecified());
}

// llMulDiv(a, b, c, d) is (a*b + d)/c: 30000000/7 = 4285714.28, and with d = 3 it is 30000003/7 =
// 4285714.7, both truncated to 4285714.
TEST(ArithHelpers, MulDivIsExactAndSaturates) {
    EXPECT_EQ(llMulDiv(10000000, 3, 7, 0), 4285714);
    EXPECT_EQ(llMulDiv(10000000, 3, 7, 3), 4285714);
    // 2^62 * 4 overflows 64 bits, but dividing by 8 still gives exactly 2^61, so the product is
    // kept wider; dividing by 1 instead saturates at the largest value, or the smallest when
    // negative.
    EXPECT_EQ(llMulDiv(0x4000000000000000LL, 4, 8, 0), 0x2000000000000000LL);
    EXPECT_EQ(llMulDiv(0x4000000000000000LL, 4, 1, 0), 0x7FFFFFFFFFFFFFFFLL);
    EXPECT_EQ(llMulDiv(-0x4000000000000000LL, 4, 1, 0), (LONGLONG)0x8000000000000000ULL);
    // Division by zero also saturates to the largest value.
    EXPECT_EQ(llMulDiv(5, 5, 0, 0), 0x7FFFFFFFFFFFFFFFLL);
    // (1000 * 441 + 5) / 10 = 441005 / 10, truncated to 44100.
    EXPECT_EQ(Int64x32Div32(1000, 441, 10, 5), 44100);
}
