// meritctl as a user runs it, in this program's fresh prefix: its exit codes
// and output, the merit it writes and what it leaves alone, and graph
// building that follows the new merit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/childprocess.h"
#include "tests/netdmx/dmxtest.h"
#include "kernel.h"
#include "registry.h"
#include "tests/meritctl/rivalfilter.h"
#include "tests/netdmx/streambytes.h"
#include "tests/support/testsupport.h"
#include "tests/support/registrytext.h"

namespace {

using dmxtest::Ref;
using vorn::test::ChildResult;
using vorn::test::RunChild;

// The exact standard output expected when the argument count is refused; the other refusals print
// nothing.
const std::string kUsage =
    "Usage:\n"
    "meritctl [{class-id}] [merit]\n"
    "MERIT_Values:\n"
    "MERIT_PREFERRED = 0x800000\n"
    "MERIT_NORMAL  = 0x600000\n"
    "MERIT_UNLIKELY = 0x400000\n"
    "MERIT_DO_NOT_USE = 0x200000\n"
    "MERIT_SW_COMPRESSOR = 0x100000\n"
    "MERIT_HW_COMPRESSOR = 0x100050\n"
    "Errors:\n"
    "-1 = Invalid number of arguements\n"
    "-2 = Error obtaining class-id\n"
    "-3 = Error setting merit\n";

using vorn::test::DumpKey;
using vorn::test::GuidText;
using Snapshot = vorn::test::RegistryDump;

// The path under HKEY_CLASSES_ROOT of the filter category's instances; each filter's record is the
// subkey named by GuidText of its class id.
const std::string kFilterCategory = "CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance\\";

// Registers one component in this program's test prefix by running the registration tool as a
// child process.
ChildResult RegSvr(const std::string& component) {
    return RunChild({VORN_REGSVR, "--prefix", vorn::test::TestPrefix(), component});
}

ChildResult RunMeritctl(std::vector<std::string> args) {
    args.insert(args.begin(), VORN_MERITCTL);
    return RunChild(args);
}

// Dumps all of HKEY_CLASSES_ROOT\CLSID, which holds both the class keys and the filter category,
// so two equal snapshots show that a run wrote nothing.
Snapshot ClassesSnapshot() {
    Snapshot snapshot;
    DumpKey(HKEY_CLASSES_ROOT, "CLSID", &snapshot);
    return snapshot;
}

// The registration record of a filter of the filter category, read back
// through the mapper's IAMFilterData.
struct Record {
    DWORD merit = 0;
    std::string pins;  // versions, flags and types of every pin, as text
};

// Reads the raw FilterData value (false if it is absent or over 8192 bytes) and lets the mapper
// parse it. The parsed block starts with a pointer to the REGFILTER2, whose pins are read through
// rgPins2 for version 2 and through rgPins otherwise, and the block is freed with CoTaskMemFree.
// pRecord is written only after parsing succeeded.
bool ReadRecord(REFCLSID clsid, Record* pRecord) {
    BYTE data[8192];
    DWORD cb = sizeof(data);
    const std::string key = kFilterCategory + GuidText(clsid);
    if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), "FilterData", RRF_RT_REG_BINARY, nullptr, data, &cb) !=
        ERROR_SUCCESS) {
        return false;
    }
    Ref<IAMFilterData> filterData;
    if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IAMFilterData,
                                (void**)filterData.Out()))) {
        return false;
    }
    BYTE* pBlock = nullptr;
    if (FAILED(filterData->ParseFilterData(data, cb, &pBlock)) || !pBlock) return false;
    const REGFILTER2* rf2 = *reinterpret_cast<REGFILTER2**>(pBlock);
    pRecord->merit = rf2->dwMerit;
    pRecord->pins = "version " + std::to_string(rf2->dwVersion);
    if (rf2->dwVersion == 2) {
        for (ULONG i = 0; i < rf2->cPins2; i++) {
            const REGFILTERPINS2& pin = rf2->rgPins2[i];
            pRecord->pins += " pin flags " + std::to_string(pin.dwFlags);
            for (UINT t = 0; t < pin.nMediaTypes; t++) {
                pRecord->pins +=
                    " " + GuidText(*pin.lpMediaType[t].clsMajorType) + "/" + GuidText(*pin.lpMediaType[t].clsMinorType);
            }
        }
    } else {
        for (ULONG i = 0; i < rf2->cPins; i++) {
            const REGFILTERPINS& pin = rf2->rgPins[i];
            pRecord->pins += std::string(" pin") + (pin.bOutput ? " out" : " in");
            for (UINT t = 0; t < pin.nMediaTypes; t++) {
                pRecord->pins +=
                    " " + GuidText(*pin.lpMediaType[t].clsMajorType) + "/" + GuidText(*pin.lpMediaType[t].clsMinorType);
            }
        }
    }
    CoTaskMemFree(pBlock);
    return true;
}

std::string FriendlyName(REFCLSID clsid) {
    char data[512] = {};
    DWORD cb = sizeof(data);
    const std::string key = kFilterCategory + GuidText(clsid);
    if (RegGetValueA(HKEY_CLASSES_ROOT, key.c_str(), "FriendlyName", RRF_RT_REG_SZ, nullptr, data, &cb) !=
        ERROR_SUCCESS) {
        return "<none>";
    }
    return data;
}

class Meritctl : public ::testing::Test {
protected:
    // Runs once for the suite: it registers the runtime, the graph, the demultiplexer and the
    // rival in the prefix, and every test below relies on these registrations.
    static void SetUpTestSuite() {
        for (const char* component :
             {VORN_DSHOW_RUNTIME, VORN_GRAPH_COMPONENT, VORN_NETDMX_COMPONENT, VORN_RIVAL_COMPONENT}) {
            const ChildResult result = RegSvr(component);
            ASSERT_EQ(result.exitCode, 0) << component << result.output << result.errors;
        }
    }
    // Each test joins the multithreaded apartment, and TearDown leaves it again.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    void TearDown() override { CoUninitialize(); }

    // The filter that graph building connects to a stored stream file's
    // source, rendering its output.
    CLSID RenderedBy() {
        // Writes a one-stream file whose descriptor names the rival's audio subtype, so the rival
        // can take either the source's stream or the demultiplexer's output.
        dmxtest::StreamWriter w;
        w.Header(1, 0);
        w.Typed(1, dmxtest::DescriptorRecord(0, 0x01, MEDIATYPE_Audio, kRivalAudioSubtype, 4, 4096, GUID_NULL));
        w.Sample(0, dmxtest::kSync | dmxtest::kTimes, 0, 400000, dmxtest::SampleData(0, 0, 64));
        const std::string path = m_dir / "clip.zks";
        std::ofstream(path, std::ios::binary).write((const char*)w.bytes().data(), (std::streamsize)w.bytes().size());

        // GUID_NULL is returned whenever a step fails, and the caller's comparison then reports
        // the failure.
        CLSID found = GUID_NULL;
        Ref<IGraphBuilder> graph;
        EXPECT_EQ(
            CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, (void**)graph.Out()),
            S_OK);
        if (!graph) return found;
        Ref<IBaseFilter> source;
        EXPECT_EQ(graph->AddSourceFilter(vorn::Utf8ToUtf16(path).c_str(), u"source", source.Out()), S_OK);
        if (!source) return found;
        Ref<IEnumPins> pins;
        Ref<IPin> out;
        EXPECT_EQ(source->EnumPins(pins.Out()), S_OK);
        ULONG fetched = 0;
        EXPECT_EQ(pins->Next(1, out.Out(), &fetched), S_OK);
        if (!out) return found;
        EXPECT_TRUE(SUCCEEDED(graph->Render(out.Get())));
        Ref<IPin> peer;
        // Render connects the output to the highest-merit filter that accepts it, and the answer
        // is the class of the filter that owns the peer pin.
        if (FAILED(out->ConnectedTo(peer.Out()))) return found;
        PIN_INFO info = {};
        EXPECT_EQ(peer->QueryPinInfo(&info), S_OK);
        if (info.pFilter) {
            info.pFilter->GetClassID(&found);
            // QueryPinInfo adds a reference to pFilter, which is released here.
            info.pFilter->Release();
        }
        return found;
    }

    vorn::test::TempDir m_dir;
};

// Each refused command line must produce its own exit code and output and must leave
// HKEY_CLASSES_ROOT\CLSID exactly as it was.
TEST_F(Meritctl, ExitCodesAndOutputOfRefusedCommandLines) {
    const std::string dmx = GuidText(CLSID_QVNetDmx);
    struct Case {
        std::vector<std::string> args;
        int exitCode;  // as the shell sees it
        std::string output;
    };
    // The shell sees the tool's negative codes modulo 256, so -1 gives 255, -2 gives 254 and -3
    // gives 253. A malformed class id gives 254 even with a bad merit. An unknown class id gives
    // 253, the same code as a bad merit. 0xfffffffd plus 3 would be 0x100000000, which no longer
    // fits in 32 bits.
    const std::vector<Case> cases = {
        {{}, 255, kUsage},
        {{dmx}, 255, kUsage},
        {{dmx, "600000", "extra"}, 255, kUsage},
        {{"FEE56BEA-3307-45DB-BC1A-DF0D28800B04", "600000"}, 254, ""},
        {{"{FEE56BEA-3307-45DB-BC1A-DF0D28800B0G}", "600000"}, 254, ""},
        {{"{FEE56BEA-3307-45DB-BC1A-DF0D28800B04", "zz"}, 254, ""},
        // Not in the filter category.
        {{"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}", "600000"}, 253, ""},
        // Merits that are none: no digit, negative, wider than 32 bits, or
        // too large to take the 3 added.
        {{dmx, "zz"}, 253, ""},
        {{dmx, ""}, 253, ""},
        {{dmx, "-1"}, 253, ""},
        {{dmx, "100000000"}, 253, ""},
        {{dmx, "fffffffd"}, 253, ""},
    };
    for (const Case& c : cases) {
        std::string what;
        for (const std::string& a : c.args) what += "'" + a + "' ";
        SCOPED_TRACE(what);
        // A fresh snapshot is taken for each case, so each case is judged on its own.
        const Snapshot before = ClassesSnapshot();
        const ChildResult result = RunMeritctl(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(ClassesSnapshot(), before);
    }
}

TEST_F(Meritctl, AStartUpThatCannotReachThePlatformExitsWithOne) {
    // A prefix below a plain file can hold no registry.
    const std::string file = m_dir / "file";
    // A regular file in the place where the prefix's parent directory should be makes the prefix
    // impossible to create.
    std::ofstream(file) << "x";
    const char* saved = std::getenv("VORN_PREFIX");
    const std::string prefix = saved ? saved : "";
    setenv("VORN_PREFIX", (file + "/prefix").c_str(), 1);
    const ChildResult result = RunMeritctl({GuidText(CLSID_QVNetDmx), "600000"});
    // The variable is restored right after the child runs, so later tests use the fresh prefix
    // again.
    setenv("VORN_PREFIX", prefix.c_str(), 1);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "Fatal Error: MFC initialization failed\n");
}

TEST_F(Meritctl, SettingTheMeritReRegistersAndGraphBuildingFollowsIt) {
    Record dmxBefore;
    ASSERT_TRUE(ReadRecord(CLSID_QVNetDmx, &dmxBefore));
    // 0x600001 is one below the rival's kRivalMerit of 0x600002, so the rival wins the render.
    ASSERT_EQ(dmxBefore.merit, (DWORD)MERIT_NORMAL + 1);
    // The rival's merit lies above the demultiplexer's: it takes the stream.
    EXPECT_EQ(RenderedBy(), CLSID_VornMeritRival);

    // The tool adds 3 to the argument: 0x600000 is stored as 0x600003, which passes the rival.
    ChildResult result = RunMeritctl({GuidText(CLSID_QVNetDmx), "600000"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, "");
    Record dmxAfter;
    ASSERT_TRUE(ReadRecord(CLSID_QVNetDmx, &dmxAfter));
    EXPECT_EQ(dmxAfter.merit, 0x600003u);
    // Only the merit may change; the pins and the friendly name must survive the re-registration.
    EXPECT_EQ(dmxAfter.pins, dmxBefore.pins);
    EXPECT_EQ(FriendlyName(CLSID_QVNetDmx), "VORN Network Demultiplexer (2.0)");
    // Now the demultiplexer ranks first (the rival renders its output).
    EXPECT_EQ(RenderedBy(), CLSID_QVNetDmx);

    // Back below the rival, with an "0x" on the argument.
    result = RunMeritctl({GuidText(CLSID_QVNetDmx), "0x5ffffe"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    ASSERT_TRUE(ReadRecord(CLSID_QVNetDmx, &dmxAfter));
    // 0x5ffffe plus 3 is 0x600001, the merit the suite started with.
    EXPECT_EQ(dmxAfter.merit, (DWORD)MERIT_NORMAL + 1);
    EXPECT_EQ(RenderedBy(), CLSID_VornMeritRival);
}

TEST_F(Meritctl, TheMeritItAlreadyHasWritesNothing) {
    // A registration writes the filter's name into its class key when that
    // has none: a class key without a name shows whether one happened.
    const std::string dmx = GuidText(CLSID_QVNetDmx);
    // 0x5ffffd plus 3 is exactly MERIT_NORMAL.
    ChildResult result = RunMeritctl({dmx, "5ffffd"});
    ASSERT_EQ(result.exitCode, 0) << result.errors;
    Record record;
    ASSERT_TRUE(ReadRecord(CLSID_QVNetDmx, &record));
    ASSERT_EQ(record.merit, (DWORD)MERIT_NORMAL);

    HKEY hkey = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ("CLSID\\" + dmx).c_str(), 0, KEY_ALL_ACCESS, &hkey), ERROR_SUCCESS);
    // Deleting the class key's default value leaves a mark that any re-registration would
    // overwrite.
    ASSERT_EQ(RegDeleteValueA(hkey, nullptr), ERROR_SUCCESS);
    RegCloseKey(hkey);
    const Snapshot before = ClassesSnapshot();
    result = RunMeritctl({dmx, "5ffffd"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_EQ(result.output, "");
    // An unchanged snapshot proves that a second run with the same merit wrote nothing.
    EXPECT_EQ(ClassesSnapshot(), before);

    // Another merit writes, and the class key has its name again.
    result = RunMeritctl({dmx, "6000"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    EXPECT_NE(ClassesSnapshot(), before);
    char name[256] = {};
    DWORD cb = sizeof(name);
    EXPECT_EQ(RegGetValueA(HKEY_CLASSES_ROOT, ("CLSID\\" + dmx).c_str(), nullptr, RRF_RT_REG_SZ, nullptr, name, &cb),
              ERROR_SUCCESS);
    // Back to its registered merit for the other tests.
    result = RunMeritctl({dmx, "5ffffe"});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
}

}  // namespace
