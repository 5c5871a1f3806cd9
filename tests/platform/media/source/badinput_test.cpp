// Input the media file source must refuse with a clear error, and the Live
// property's rules, through the vtable and through IDispatch.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "tests/platform/media/source/mediafiles.h"
#include "tests/platform/media/source/sourceharness.h"

namespace mediatest {
namespace {

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> Noise(size_t n) {
    std::vector<uint8_t> out(n);
    uint32_t x = 0x2545F491;
    for (uint8_t& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return out;
}

struct BadCase {
    const char* label;
    // Makes the input and returns its path.
    std::function<std::string()> make;
    std::vector<HRESULT> accepted;
};

class BadInput : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadInput, IsRefusedAndTheFilterStaysUsable) {
    const BadCase& c = GetParam();
    SourceHarness h;
    const HRESULT hr = h.Load(c.make());
    EXPECT_NE(std::find(c.accepted.begin(), c.accepted.end(), hr), c.accepted.end()) << std::hex << hr;
    EXPECT_EQ(h.OutputPins().size(), 0u);
    // A refused file leaves the filter as it was.
    ASSERT_EQ(h.Load(Files().wav), S_OK);
    EXPECT_EQ(h.OutputPins().size(), 1u);
}

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

INSTANTIATE_TEST_SUITE_P(
    Files, BadInput,
    ::testing::Values(
        BadCase{"Missing", [] { return Files().dir + "/missing.mp4"; }, {kNotFound}},
        BadCase{"MissingFolder", [] { return Files().dir + "/nowhere/clip.mp4"; }, {kNotFound}},
        BadCase{"BelowAFile", [] { return Files().wav + "/clip.mp4"; }, {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)}},
        BadCase{"Empty", [] { return std::string(); }, {kNotFound}},
        BadCase{"Folder", [] { return Files().dir; }, {VFW_E_INVALID_FILE_FORMAT}},
        BadCase{"ZeroBytes",
                [] {
                    const std::string path = Files().dir + "/empty.mp4";
                    WriteFile(path, {});
                    return path;
                },
                {VFW_E_INVALID_FILE_FORMAT}},
        BadCase{"Noise",
                [] {
                    const std::string path = Files().dir + "/noise.mp4";
                    WriteFile(path, Noise(64 * 1024));
                    return path;
                },
                {VFW_E_INVALID_FILE_FORMAT, VFW_E_UNSUPPORTED_STREAM}},
        BadCase{"TruncatedBeforeItsIndex",
                [] {
                    const std::string path = Files().dir + "/cut.mp4";
                    std::vector<uint8_t> bytes = ReadFile(Files().av);
                    bytes.resize(bytes.size() / 2);
                    WriteFile(path, bytes);
                    return path;
                },
                {VFW_E_INVALID_FILE_FORMAT}},
        BadCase{"NoStreamOfItsKinds", [] { return Files().unsupported; }, {VFW_E_UNSUPPORTED_STREAM}}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.label); });

TEST(BadInput, NullFileNameIsRefused) {
    SourceHarness h;
    CComQIPtr<IFileSourceFilter> file(h.Source());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Load(nullptr, nullptr), E_POINTER);
}

// ---------------------------------------------------------------------------
// The Live property.

HRESULT PutThroughDispatch(IDispatch* disp, DISPID id, LONG value) {
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    arg.lVal = value;
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params = {&arg, &named, 1, 1};
    return disp->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
}

LONG GetThroughDispatch(IDispatch* disp, DISPID id) {
    VARIANT result;
    VariantInit(&result);
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    EXPECT_EQ(disp->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    return result.lVal;
}

struct LiveCase {
    bool running;
    LONG value;
    HRESULT expected;
};

TEST(LiveProperty, TakesZeroOrOneWhileStopped) {
    SourceHarness h;
    ASSERT_EQ(h.Load(Files().wav), S_OK);
    h.ConnectAll();
    CComQIPtr<IMediaFileSource> source(h.Source());
    CComQIPtr<IDispatch> disp(h.Source());
    ASSERT_TRUE(source);
    ASSERT_TRUE(disp);

    LPOLESTR name = const_cast<LPOLESTR>(u"Live");
    DISPID id = 0;
    ASSERT_EQ(disp->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
    EXPECT_EQ(id, DISPID_MEDIAFILESOURCE_LIVE);
    LONG live = -1;
    ASSERT_EQ(source->get_Live(&live), S_OK);
    EXPECT_EQ(live, 0);

    const LiveCase cases[] = {
        {false, 1, S_OK},
        {false, 0, S_OK},
        {false, 2, E_INVALIDARG},
        {false, -1, E_INVALIDARG},
        {true, 1, VFW_E_WRONG_STATE},
        {true, 0, VFW_E_WRONG_STATE},
    };
    for (bool viaDispatch : {false, true}) {
        for (const LiveCase& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "dispatch " << viaDispatch << " running " << c.running << " value " << c.value);
            ASSERT_EQ(source->put_Live(c.value == 1 ? 0 : 1), S_OK);
            const LONG before = c.value == 1 ? 0 : 1;
            if (c.running) {
                ASSERT_TRUE(SUCCEEDED(h.Pause()));
                ASSERT_EQ(h.Run(0), S_OK);
            }
            const HRESULT hr = viaDispatch ? PutThroughDispatch(disp, id, c.value) : source->put_Live(c.value);
            EXPECT_EQ(hr, c.expected);
            const LONG after = viaDispatch ? GetThroughDispatch(disp, id) : (source->get_Live(&live), live);
            EXPECT_EQ(after, hr == S_OK ? c.value : before);
            if (c.running) {
                ASSERT_EQ(h.Stop(), S_OK);
            }
        }
    }
    EXPECT_EQ(source->get_Live(nullptr), E_POINTER);
}

TEST(LiveProperty, TypeInformationDescribesTheInterface) {
    SourceHarness h;
    CComQIPtr<IDispatch> disp(h.Source());
    ASSERT_TRUE(disp);
    UINT count = 0;
    ASSERT_EQ(disp->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    CComPtr<ITypeInfo> info;
    ASSERT_EQ(disp->GetTypeInfo(0, 0, &info), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, IID_IMediaFileSource);
    info->ReleaseTypeAttr(attr);
    CComPtr<ITypeInfo> none;
    EXPECT_EQ(disp->GetTypeInfo(1, 0, &none), DISP_E_BADINDEX);
}

}  // namespace
}  // namespace mediatest
