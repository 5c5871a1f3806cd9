// The demultiplexer's receive path over arbitrary bytes, driven directly:
// one filter, set up once from a stream of three streams (video and audio
// connected to sinks, the third left unconnected), running and recording
// into a temporary file; each input is pulled through Receive in blocks as
// the pull thread hands them over, from a fresh start (nothing parsed, out
// of sync, no recording under way). Nothing may be read or written out of
// bounds; a recording must be whole valid packets, no more bytes than were
// received, and the message ring must stay within its slots.
//
// The first input byte: its low seven bits choose the block size; its high
// bit frames the rest as a record list (see dmxdirect.h).
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "netdmx/basedmxoutputpin.h"
#include "fuzz/dmxdirect.h"
#include "tests/netdmx/dmxtestfilters.h"
#include "fuzz/fuzzinput.h"
#include "filtercommon/netparse.h"
#include "tests/netdmx/streambytes.h"
#include "filtercommon/traceflags.h"

extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

namespace {

void Check(bool bHolds, const char* pszWhat) { fuzz::Require(bHolds, "dmxreceive", pszWhat); }

// Takes every sample at once.
class NullPin : public CBaseInputPin {
public:
    NullPin(CBaseFilter* pFilter, CCritSec* pLock) : CBaseInputPin("null pin", pFilter, pLock, nullptr, u"In") {}
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
};

class NullSink : public CBaseFilter {
public:
    NullSink() : CBaseFilter("null sink", nullptr, &m_lock, GUID_NULL), m_pin(this, &m_lock) {}
    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

private:
    CCritSec m_lock;  // filter lock, shared with the pin; outermost
    NullPin m_pin;
};

constexpr int kStreams = 3;
constexpr int kConnected = 2;

// Set up once and kept for the life of the process (never torn down:
// libFuzzer ends the process from any point).
struct Harness {
    dmxtest::TestGraph graph;
    dmxtest::TestReaderSource* source = nullptr;
    fuzz::DirectDmx* dmx = nullptr;
    NullSink* sinks[kConnected] = {};
    IMemAllocator* pullAllocator = nullptr;
    IMediaSample* pullSample = nullptr;
    std::string recordPath;
    bool ok = false;

    static constexpr LONG kMaxBlock = 1 + 127 * 127;

    Harness() {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        BYTE videoInfo[88] = {};
        videoInfo[48] = 40;  // biSize
        dmxtest::StreamWriter w;
        w.Header(kStreams, 0);
        // Small buffers keep the output pools (128 buffers each) small, and
        // so each leak check's scan of the heap short.
        w.Descriptor(0, MEDIATYPE_Video, MEDIASUBTYPE_H264, 16384, dmxtest::Bytes(videoInfo, videoInfo + 88));
        w.Descriptor(1, MEDIATYPE_Audio, GUID_NULL, 2048);
        w.Descriptor(2, MEDIATYPE_Audio, GUID_NULL, 1024);
        w.Sample(0, dmxtest::kSync | dmxtest::kTimes, 0, 1, dmxtest::Bytes(16, 1));
        dmxtest::ReaderScript script;
        script.live = true;  // no pull at Pause: the harness pulls
        script.bytes = w.bytes();
        script.arrived = script.bytes.size();
        source = new dmxtest::TestReaderSource(script);
        source->AddRef();
        HRESULT hr = S_OK;
        dmx = new fuzz::DirectDmx(&hr);
        dmx->NonDelegatingAddRef();
        graph.AddFilter(source, u"source");
        graph.AddFilter(dmx, u"demultiplexer");
        ok = SUCCEEDED(hr) && SUCCEEDED(graph.ConnectDirect(source->Pin(), dmx->GetPin(0), nullptr)) &&
             dmx->GetOutputPinCount() == kStreams;
        for (int i = 0; ok && i < kConnected; i++) {
            sinks[i] = new NullSink;
            sinks[i]->AddRef();
            graph.AddFilter(sinks[i], u"sink");
            ok = SUCCEEDED(graph.ConnectDirect(dmx->GetPin(i + 1), sinks[i]->GetPin(0), nullptr));
            if (ok) ok = SUCCEEDED(sinks[i]->Pause());
        }
        ok = ok && SUCCEEDED(dmx->Pause());
        dmx->SetRunning();

        recordPath =
            (std::filesystem::temp_directory_path() / ("vorn-fuzz-recording-" + std::to_string(getpid()) + ".zks"))
                .string();
        std::u16string wide(recordPath.begin(), recordPath.end());
        BSTR name = SysAllocStringLen(wide.data(), (UINT)wide.size());
        ok = ok && dmx->put_OutputFileName(name) == S_OK;
        SysFreeString(name);

        CreateMemoryAllocator(&pullAllocator);
        ALLOCATOR_PROPERTIES props = {1, kMaxBlock, 1, 0}, actual;
        ok = ok && SUCCEEDED(pullAllocator->SetProperties(&props, &actual)) && SUCCEEDED(pullAllocator->Commit()) &&
             SUCCEEDED(pullAllocator->GetBuffer(&pullSample, nullptr, nullptr, 0));
        Check(ok, "the harness is set up");
    }
};

// Every byte of the recording is a whole valid packet.
void CheckRecording(const std::string& path, size_t cbReceived) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Check(bytes.size() <= cbReceived, "no more is recorded than was received");
    CNetParse parse(NetPacketMaxPayload);
    if (!bytes.empty()) Check(SUCCEEDED(parse.Append(bytes.data(), (LONG)bytes.size())), "the recording is parsed");
    size_t cbPackets = 0;
    while (parse.FindPacket() == 0) {
        cbPackets += (size_t)NetPacketSize(NetPacketReadLE32(parse.m_pData + PacketHeaderPayloadLengthOffset));
        parse.RemovePacket();
    }
    Check(cbPackets == bytes.size(), "the recording is whole valid packets");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static Harness* harness = new Harness;
    fuzz::DirectDmx* dmx = harness->dmx;
    dmx->StartOver();
    std::filesystem::remove(harness->recordPath);

    const LONG cbBlock = 1 + (LONG)(data[0] & 0x7F) * 127;
    std::vector<BYTE> bytes;
    if (data[0] & 0x80) {
        bytes = fuzz::FramedPackets(data + 1, size - 1);
    } else {
        bytes.assign(data + 1, data + size);
    }
    BYTE* pb = nullptr;
    harness->pullSample->GetPointer(&pb);
    for (size_t pos = 0; pos < bytes.size(); pos += (size_t)cbBlock) {
        const size_t cb = std::min(bytes.size() - pos, (size_t)cbBlock);
        std::memcpy(pb, bytes.data() + pos, cb);
        harness->pullSample->SetActualDataLength((LONG)cb);
        if (FAILED(dmx->Receive(0, harness->pullSample))) break;
    }
    Check(dmx->MessageCount() <= CNetDmx::kMessageSlots, "the message ring keeps to its slots");
    Check(dmx->CloseRecording() == S_OK, "the recording closes");
    CheckRecording(harness->recordPath, bytes.size());
    // What the input left (messages, the parse buffer's contents) goes
    // now, so that an input frees what it allocated: libFuzzer checks for
    // leaks after every input that did not.
    dmx->StartOver();
    return 0;
}
