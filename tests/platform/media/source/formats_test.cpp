// The media file source's pins and media types, checked field by field
// against what ffprobe reports for the same file.
#include <gtest/gtest.h>

#include <functional>

#include "amvideo.h"
#include "tests/platform/media/source/mediafiles.h"
#include "mmreg.h"
#include "tests/platform/media/source/sourceharness.h"

namespace mediatest {
namespace {

// The pin name and media type the source must offer for one stream. formatTag is only compared for
// audio pins, so video entries give 0.
struct ExpectedPin {
    const char16_t* name;
    const GUID* major;
    const GUID* subtype;
    WORD formatTag;  // audio only
};

// pins lists the expected pins in stream order; its size must match both the source's pins and the
// probe's streams.
struct TypeCase {
    const char* label;
    std::function<std::string()> file;
    std::vector<ExpectedPin> pins;
};

// Copies each enumerated type and frees the original with DeleteMediaType. A pin that cannot
// enumerate gives an empty list, which the caller rejects.
std::vector<CMediaType> TypesOf(IPin* pin) {
    std::vector<CMediaType> types;
    CComPtr<IEnumMediaTypes> pEnum;
    if (FAILED(pin->EnumMediaTypes(&pEnum))) return types;
    AM_MEDIA_TYPE* pmt = nullptr;
    while (pEnum->Next(1, &pmt, nullptr) == S_OK) {
        types.emplace_back(*pmt);
        DeleteMediaType(pmt);
    }
    return types;
}

// QueryPinInfo hands back a reference to the filter, which is released at once. The pin must also
// report output direction.
std::u16string PinName(IPin* pin) {
    PIN_INFO info = {};
    EXPECT_EQ(pin->QueryPinInfo(&info), S_OK);
    if (info.pFilter) info.pFilter->Release();
    EXPECT_EQ(info.dir, PINDIR_OUTPUT);
    return info.achName;
}

void ExpectVideoTypes(const std::vector<CMediaType>& types, const ProbedStream& st) {
    ASSERT_EQ(types.size(), 2u) << "VIDEOINFOHEADER, then VIDEOINFOHEADER2";
    // Both rectangles must cover the whole frame, for example 0,0 to 640,480 for a 640 by 480
    // stream.
    const RECT rc = {0, 0, st.width, st.height};
    struct Layout {
        const GUID* formatType;
        size_t cb;
        size_t bmiOffset;
    };
    // 88 and 112 are the sizes of each header with a bare 40-byte BITMAPINFOHEADER, so any codec
    // data appended to the format fails the length check.
    const Layout layouts[] = {{&FORMAT_VideoInfo, 88, vorn::kVihBmiHeader},
                              {&FORMAT_VideoInfo2, 112, vorn::kVih2BmiHeader}};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const CMediaType& mt = types[i];
        EXPECT_EQ(*mt.FormatType(), *layouts[i].formatType);
        // H.264 samples depend on earlier frames and vary in size.
        EXPECT_TRUE(mt.IsTemporalCompressed());
        EXPECT_FALSE(mt.IsFixedSize());
        ASSERT_EQ(mt.FormatLength(), layouts[i].cb);
        const BYTE* p = mt.Format();
        // The fields both headers share lie at the same offsets.
        RECT source, target;
        std::memcpy(&source, p + vorn::kVihRcSource, sizeof(RECT));
        std::memcpy(&target, p + vorn::kVihRcTarget, sizeof(RECT));
        EXPECT_EQ(std::memcmp(&source, &rc, sizeof(RECT)), 0);
        EXPECT_EQ(std::memcmp(&target, &rc, sizeof(RECT)), 0);
        DWORD bitRate = 0;
        vorn::ReadLE32(p, mt.FormatLength(), vorn::kVihBitRate, &bitRate);
        EXPECT_EQ(bitRate, static_cast<DWORD>(st.bitRate));
        REFERENCE_TIME avgTimePerFrame = 0;
        std::memcpy(&avgTimePerFrame, p + vorn::kVihAvgTimePerFrame, 8);
        EXPECT_EQ(avgTimePerFrame, 400000) << "25 frames per second";
        BITMAPINFOHEADER bmi = {};
        ASSERT_TRUE(vorn::ReadBitmapInfoHeader(p, mt.FormatLength(), layouts[i].bmiOffset, &bmi));
        EXPECT_EQ(bmi.biSize, 40u) << "no codec data in the format: the parameter sets travel in band";
        EXPECT_EQ(bmi.biWidth, st.width);
        EXPECT_EQ(bmi.biHeight, st.height);
        EXPECT_EQ(bmi.biCompression, MAKEFOURCC('H', '2', '6', '4'));
    }
    // In VIDEOINFOHEADER2, bytes 56 and 60 hold the picture aspect ratio's X and Y, which must be
    // 4 and 3.
    DWORD arX = 0, arY = 0;
    vorn::ReadLE32(types[1].Format(), types[1].FormatLength(), 56, &arX);
    vorn::ReadLE32(types[1].Format(), types[1].FormatLength(), 60, &arY);
    EXPECT_EQ(arX, 4u);
    EXPECT_EQ(arY, 3u);
}

// The audio pin must offer a single WAVEFORMATEX type whose length is the header plus exactly its
// cbSize extra bytes. What else is checked depends on the format tag.
void ExpectAudioType(const std::vector<CMediaType>& types, const ProbedStream& st, WORD tag) {
    ASSERT_EQ(types.size(), 1u);
    const CMediaType& mt = types[0];
    EXPECT_EQ(*mt.FormatType(), FORMAT_WaveFormatEx);
    EXPECT_FALSE(mt.IsTemporalCompressed());
    WAVEFORMATEX wfx = {};
    size_t cbExtra = 0;
    ASSERT_TRUE(vorn::ReadWaveFormatEx(mt.Format(), mt.FormatLength(), &wfx, &cbExtra));
    EXPECT_EQ(mt.FormatLength(), sizeof(WAVEFORMATEX) + cbExtra);
    EXPECT_EQ(wfx.wFormatTag, tag);
    EXPECT_EQ(wfx.nChannels, st.channels);
    EXPECT_EQ(wfx.nSamplesPerSec, static_cast<DWORD>(st.sampleRate));
    const std::vector<uint8_t> extra(mt.Format() + sizeof(WAVEFORMATEX), mt.Format() + mt.FormatLength());

    switch (tag) {
        case WAVE_FORMAT_RAW_AAC1:
            // Average bytes per second is the probed bit rate over eight, so 128000 bit/s gives
            // 16000.
            EXPECT_EQ(wfx.nAvgBytesPerSec, static_cast<DWORD>(st.bitRate / 8));
            ASSERT_FALSE(st.extradata.empty());
            EXPECT_EQ(extra, st.extradata) << "the AudioSpecificConfig follows the WAVEFORMATEX";
            break;
        case WAVE_FORMAT_MPEG_ADTS_AAC:
            EXPECT_TRUE(extra.empty()) << "the configuration is in every frame's header";
            break;
        case WAVE_FORMAT_MPEGLAYER3: {
            // 16000 bytes per second is 128 kbit/s over eight. The 12 extra bytes are the
            // MPEGLAYER3WAVEFORMAT fields from wID on, with fdwFlags at 2, nBlockSize at 6 and
            // nFramesPerBlock at 8.
            EXPECT_EQ(wfx.nAvgBytesPerSec, 16000u);
            ASSERT_EQ(extra.size(), 12u);
            auto le16 = [&](size_t off) { return extra[off] | (extra[off + 1] << 8); };
            EXPECT_EQ(le16(0), 1) << "wID MPEGLAYER3_ID_MPEG";
            // 144 × 128000 / 44100 is 417 after integer division: the size of an unpadded 128
            // kbit/s, 44.1 kHz frame.
            EXPECT_EQ(le16(6), 144 * 128000 / 44100) << "nBlockSize";
            EXPECT_EQ(le16(8), 1) << "nFramesPerBlock";
            break;
        }
        case WAVE_FORMAT_PCM:
        case WAVE_FORMAT_IEEE_FLOAT: {
            // PCM here is 16-bit and float 32-bit. With 2 channels the block is 4 or 8 bytes, and
            // 16-bit stereo at 44100 Hz gives 176400 bytes per second. Each fixed-size sample is
            // one block.
            const WORD bits = tag == WAVE_FORMAT_PCM ? 16 : 32;
            EXPECT_EQ(wfx.wBitsPerSample, bits);
            EXPECT_EQ(wfx.nBlockAlign, bits / 8 * st.channels);
            EXPECT_EQ(wfx.nAvgBytesPerSec, static_cast<DWORD>(wfx.nBlockAlign * st.sampleRate));
            EXPECT_TRUE(extra.empty());
            EXPECT_TRUE(mt.IsFixedSize());
            EXPECT_EQ(mt.GetSampleSize(), wfx.nBlockAlign);
            break;
        }
        default:
            ADD_FAILURE() << "unexpected tag " << tag;
    }
}

class MediaTypes : public ::testing::TestWithParam<TypeCase> {};

// For each pin in order, the test checks its name, the major type and subtype of every offered
// type, and that QueryAccept takes each offer. It then checks the format fields against the probed
// stream.
TEST_P(MediaTypes, OnePinPerStreamWithTheStreamsFormat) {
    const TypeCase& c = GetParam();
    const std::string path = c.file();
    const ProbedFile& probe = ProbeOf(path);
    SourceHarness h;
    ASSERT_EQ(h.Load(path), S_OK);
    std::vector<CComPtr<IPin>> pins = h.OutputPins();
    ASSERT_EQ(pins.size(), c.pins.size());
    ASSERT_EQ(probe.streams.size(), c.pins.size());
    for (size_t i = 0; i < pins.size(); ++i) {
        SCOPED_TRACE(i);
        const ExpectedPin& want = c.pins[i];
        EXPECT_EQ(PinName(pins[i]), want.name);
        std::vector<CMediaType> types = TypesOf(pins[i]);
        ASSERT_FALSE(types.empty());
        for (const CMediaType& mt : types) {
            EXPECT_EQ(*mt.Type(), *want.major);
            EXPECT_EQ(*mt.Subtype(), *want.subtype);
            EXPECT_EQ(pins[i]->QueryAccept(&mt), S_OK);
        }
        if (*want.major == MEDIATYPE_Video) {
            ExpectVideoTypes(types, probe.streams[i]);
        } else {
            ExpectAudioType(types, probe.streams[i], want.formatTag);
        }
    }
}

// The two pins of the MP4 file, with video first and audio second.
const ExpectedPin kH264 = {u"Video", &MEDIATYPE_Video, &MEDIASUBTYPE_H264, 0};
const ExpectedPin kAac = {u"Audio", &MEDIATYPE_Audio, &MEDIASUBTYPE_RAW_AAC1, WAVE_FORMAT_RAW_AAC1};

INSTANTIATE_TEST_SUITE_P(
    Files, MediaTypes,
    ::testing::Values(
        TypeCase{"Mp4", [] { return Files().av; }, {kH264, kAac}},
        TypeCase{"Mp3",
                 [] { return Files().mp3; },
                 {{u"Audio", &MEDIATYPE_Audio, &MEDIASUBTYPE_MP3, WAVE_FORMAT_MPEGLAYER3}}},
        TypeCase{"Wav", [] { return Files().wav; }, {{u"Audio", &MEDIATYPE_Audio, &MEDIASUBTYPE_PCM, WAVE_FORMAT_PCM}}},
        TypeCase{"FloatWav",
                 [] { return Files().floatWav; },
                 {{u"Audio", &MEDIATYPE_Audio, &MEDIASUBTYPE_IEEE_FLOAT, WAVE_FORMAT_IEEE_FLOAT}}},
        TypeCase{"Adts",
                 [] { return Files().adts; },
                 {{u"Audio", &MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG_ADTS_AAC, WAVE_FORMAT_MPEG_ADTS_AAC}}}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.label); });

// QueryAccept must refuse a copy of the first video type with the bit rate one higher, a copy with
// the AVC1 subtype, and the video type offered to the audio pin. Then video connects with its
// second offer and audio with its default.
TEST(MediaTypes, PinsRefuseOtherTypesAndConnectWithEither) {
    SourceHarness h;
    ASSERT_EQ(h.Load(Files().av), S_OK);
    std::vector<CComPtr<IPin>> pins = h.OutputPins();
    ASSERT_EQ(pins.size(), 2u);
    std::vector<CMediaType> video = TypesOf(pins[0]);
    ASSERT_EQ(video.size(), 2u);

    CMediaType otherRate = video[0];
    DWORD bitRate = 0;
    vorn::ReadLE32(otherRate.Format(), otherRate.FormatLength(), vorn::kVihBitRate, &bitRate);
    bitRate += 1;
    // The raised bit rate is written back at the same offset, so the copy differs from the offer
    // only there.
    std::memcpy(otherRate.Format() + vorn::kVihBitRate, &bitRate, 4);
    CMediaType otherSubtype = video[0];
    otherSubtype.SetSubtype(&MEDIASUBTYPE_AVC1);
    EXPECT_EQ(pins[0]->QueryAccept(&otherRate), S_FALSE);
    EXPECT_EQ(pins[0]->QueryAccept(&otherSubtype), S_FALSE);
    EXPECT_EQ(pins[1]->QueryAccept(&video[0]), S_FALSE);

    // The second proposal (VIDEOINFOHEADER2) connects when asked for.
    ASSERT_EQ(h.Connect(0, &video[1]), S_OK);
    AM_MEDIA_TYPE connected = {};
    ASSERT_EQ(pins[0]->ConnectionMediaType(&connected), S_OK);
    EXPECT_EQ(connected.formattype, FORMAT_VideoInfo2);
    FreeMediaType(connected);
    ASSERT_EQ(h.Connect(1), S_OK);
}

// Before Load, GetCurFile succeeds with no name and the source has no pins. After Load it returns
// the path and the given major type, both freed by the caller. A second Load fails with
// E_UNEXPECTED and keeps the first file's single pin.
TEST(MediaFileSource, LoadsOnceAndReportsItsFile) {
    SourceHarness h;
    CComQIPtr<IFileSourceFilter> file(h.Source());
    ASSERT_TRUE(file);
    LPOLESTR name = nullptr;
    EXPECT_EQ(file->GetCurFile(&name, nullptr), S_OK);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(h.OutputPins().size(), 0u);

    CMediaType given(&MEDIATYPE_Stream);
    const std::u16string path = vorn::Utf8ToUtf16(Files().wav);
    ASSERT_EQ(file->Load(path.c_str(), &given), S_OK);
    AM_MEDIA_TYPE mt = {};
    ASSERT_EQ(file->GetCurFile(&name, &mt), S_OK);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name), path);
    EXPECT_EQ(mt.majortype, MEDIATYPE_Stream);
    CoTaskMemFree(name);
    FreeMediaType(mt);

    EXPECT_EQ(file->Load(vorn::Utf8ToUtf16(Files().mp3).c_str(), nullptr), E_UNEXPECTED);
    EXPECT_EQ(h.OutputPins().size(), 1u);
    CLSID clsid = {};
    EXPECT_EQ(h.Source()->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, CLSID_MediaFileSource);
}

}  // namespace
}  // namespace mediatest
