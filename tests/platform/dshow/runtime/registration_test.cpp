// The component registers as a user registers it: with vorn-regsvr, alone
// or with everything else the build made, into a fresh prefix.
#include <string>

#include "tests/support/childprocess.h"
#include "tests/platform/dshow/runtime/mappertest.h"
#include "registry.h"
#include "tests/support/testsupport.h"

namespace {

using namespace dshowrt;

// Runs vorn-regsvr with --all into a new temporary prefix as a child process; it needs a zero exit
// code and output naming both "registered " and the runtime library, and it prints the child's
// output and errors on failure.
TEST(Registration, EverythingTheBuildMadeRegistersIntoAFreshPrefix) {
    vorn::test::TempDir prefix;
    vorn::test::ChildResult result = vorn::test::RunChild({VORN_REGSVR, "--all", "--prefix", prefix.path()}, 120);
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    EXPECT_NE(result.output.find("registered "), std::string::npos);
    EXPECT_NE(result.output.find("vorndshowrt.so"), std::string::npos) << result.output;
}

// Uses the mapper fixture for its SetUp, which registers the component and initialises COM, and
// for m_mapper and m_data.
class Registered : public MapperTest {};

TEST_F(Registered, EveryClassIsCreatable) {
    for (const CLSID* clsid : {&CLSID_FilterMapper2, &CLSID_SystemDeviceEnum, &CLSID_CDeviceMoniker, &CLSID_SystemClock,
                               &CLSID_AsyncReader, &CLSID_FileWriter}) {
        ComPtr<IUnknown> object;
        // Each class must be creatable in process, and the ProgID "device" must resolve to the
        // device moniker's class.
        EXPECT_EQ(CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.OutVoid()), S_OK);
    }
    CLSID device = GUID_NULL;
    EXPECT_EQ(CLSIDFromProgID(u"device", &device), S_OK);
    EXPECT_EQ(device, CLSID_CDeviceMoniker);
}

TEST_F(Registered, TheSourceAndTheWriterAreInTheFilterCategory) {
    struct Expected {
        const CLSID* clsid;
        const char16_t* name;
        DWORD merit;
        BOOL output;
    };
    for (const Expected& e : {Expected{&CLSID_AsyncReader, u"File Source (Async.)", MERIT_UNLIKELY, TRUE},
                              Expected{&CLSID_FileWriter, u"File writer", MERIT_DO_NOT_USE, FALSE}}) {
        // A braced GUID string is 38 characters plus the terminator, hence 39.
        OLECHAR text[39];
        StringFromGUID2(*e.clsid, text, 39);
        // The instance key is named by the filter's braced CLSID under a fixed category key.
        const std::u16string entry =
            u"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\" + std::u16string(text);
        WCHAR name[64];
        DWORD cb = sizeof(name);
        ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, entry.c_str(), u"FriendlyName", RRF_RT_REG_SZ, nullptr, name, &cb),
                  ERROR_SUCCESS);
        EXPECT_EQ(std::u16string(name), e.name);
        BYTE data[256];
        // RegGetValueW overwrote cb with the name's size, so it is reset to the buffer size before
        // the second read.
        cb = sizeof(data);
        ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, entry.c_str(), u"FilterData", RRF_RT_REG_BINARY, nullptr, data, &cb),
                  ERROR_SUCCESS);
        BYTE* block = nullptr;
        ASSERT_EQ(m_data->ParseFilterData(data, cb, &block), S_OK);
        // As read here, the block from ParseFilterData begins with a pointer to the parsed
        // REGFILTER2; rf2 is used only before CoTaskMemFree frees the block.
        const REGFILTER2* rf2 = *reinterpret_cast<REGFILTER2* const*>(block);
        EXPECT_EQ(rf2->dwMerit, e.merit);
        ASSERT_EQ(rf2->cPins, 1u);
        EXPECT_EQ(rf2->rgPins[0].bOutput, e.output);
        CoTaskMemFree(block);
    }

    // Graph building (merit above MERIT_DO_NOT_USE) finds the source as a
    // provider of MEDIATYPE_Stream and never offers the writer.
    Query withStreamOutput;
    withStreamOutput.merit = MERIT_DO_NOT_USE + 1;
    withStreamOutput.outTypes = {MEDIATYPE_Stream, GUID_NULL};
    ComPtr<IEnumMoniker> filters;
    // Asks only for filters with an output pin of MEDIATYPE_Stream with a null subtype; no input
    // or render condition is set.
    ASSERT_EQ(
        m_mapper->EnumMatchingFilters(filters.Out(), 0, FALSE, MERIT_DO_NOT_USE + 1, FALSE, 0, nullptr, nullptr,
                                      nullptr, FALSE, TRUE, 1, withStreamOutput.outTypes.data(), nullptr, nullptr),
        S_OK);
    bool sourceFound = false;
    // Unlike Matching, every listed filter is checked, since the source and the writer come from
    // the component's own registration rather than from this fixture.
    for (int i = 0; i < 1000; i++) {
        ComPtr<IMoniker> moniker;
        if (filters->Next(1, moniker.Out(), nullptr) != S_OK) break;
        const CLSID clsid = MonikerClsid(moniker.Get());
        sourceFound = sourceFound || clsid == CLSID_AsyncReader;
        EXPECT_NE(clsid, CLSID_FileWriter);
    }
    EXPECT_TRUE(sourceFound);
}

}  // namespace
