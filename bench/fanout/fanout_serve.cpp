// bench_fanout_serve: replays a stream file made by the multiplexer at its
// own pace, as the multiplexer's output would arrive live, and serves it
// either through the network sink (in this process, on 127.0.0.1:PORT) or
// as plain bytes on standard output for another server to fan out. Both
// get the same bytes: each sample packet carries, in the first 8 bytes of
// its data, the CLOCK_MONOTONIC time in nanoseconds at which it left here
// (its payload checksum made again), so that vorn-road-client --latency can
// measure the delay to each client.
//
//   bench_fanout_serve --stream FILE.zks --seconds S (--port P | --stdout)
//
// The file is played in a loop for S seconds. At the end it prints its own
// CPU time on standard error.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/netmux/muxtestfilters.h"
#include "bench/fanout/fanoutwire.h"
#include "interfaces/netpacket.h"
#include "netsnk/netsnk.h"
#include "filtercommon/packetcrc.h"
#include "tests/netsnk/snktest.h"
#include "tests/netdmx/dmxtestfilters.h"
#include "filtercommon/traceflags.h"

// Nothing is traced, as in the shipped components.
extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

namespace {

struct Packet {
    std::vector<uint8_t> bytes;
    bool sample = false;
    int64_t start = 0;  // the sample record's start, 100 ns
};

using fanout::Le;
using fanout::MonotonicNs;

// The file's valid packets in order.
std::vector<Packet> ReadPackets(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Packet> out;
    size_t at = 0;
    while (at + NetPacketHeaderSize <= file.size()) {
        const uint8_t* h = file.data() + at;
        const uint32_t length = (uint32_t)Le(h + PacketHeaderPayloadLengthOffset, 4);
        const size_t size = (size_t)NetPacketSize(length);
        if (std::memcmp(h, NetPacketMagicBytes, 4) != 0 || Crc8(h, PacketHeaderCrcSpan) != h[PacketHeaderCrcOffset] ||
            length > NetPacketMaxPayload || at + size > file.size()) {
            ++at;
            continue;
        }
        Packet p;
        p.bytes.assign(h, h + size);
        p.sample = h[PacketHeaderTypeOffset] == (uint8_t)NetPacketType::SamplePacket && length >= 18 + 8;
        if (p.sample) p.start = (int64_t)Le(h + NetPacketHeaderSize + 2, 8);
        out.push_back(std::move(p));
        at += size;
    }
    return out;
}

// Writes the departure time into a sample packet and seals it again.
void Stamp(std::vector<uint8_t>* pBytes) {
    uint8_t* data = pBytes->data() + NetPacketHeaderSize + 18;
    const uint64_t now = MonotonicNs();
    for (int i = 0; i < 8; ++i) data[i] = (uint8_t)(now >> (8 * i));
    const size_t length = pBytes->size() - NetPacketHeaderSize - NetPacketCrcSize;
    const uint16_t crc = Crc16(pBytes->data() + NetPacketHeaderSize, length);
    (*pBytes)[pBytes->size() - 2] = (uint8_t)crc;
    (*pBytes)[pBytes->size() - 1] = (uint8_t)(crc >> 8);
}

typedef HRESULT(STDAPICALLTYPE* PFN_REGISTER)();

}  // namespace

int main(int argc, char** argv) {
    std::string stream;
    int port = 0;
    bool toStdout = false;
    double seconds = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--stdout")
            toStdout = true;
        else if (a == "--stream" && i + 1 < argc)
            stream = argv[++i];
        else if (a == "--port" && i + 1 < argc)
            port = std::atoi(argv[++i]);
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: bench_fanout_serve --stream FILE.zks --seconds S (--port P | --stdout)\n");
            return 2;
        }
    }
    std::vector<Packet> packets = ReadPackets(stream);
    size_t firstSample = 0;
    while (firstSample < packets.size() && !packets[firstSample].sample) ++firstSample;
    if (firstSample == packets.size() || (!toStdout && port <= 0)) {
        std::fprintf(stderr, "bench_fanout_serve: no samples in %s, or no port\n", stream.c_str());
        return 1;
    }
    const int64_t t0 = packets[firstSample].start;
    const int64_t span = packets.back().start > t0 ? packets.back().start - t0 + 400000 : 400000;

    CNetSnk* pSink = nullptr;
    muxtest::SourceFilter* pSource = nullptr;
    dmxtest::TestGraph graph;
    if (!toStdout) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        HMODULE h = LoadLibraryA(VORN_QVNETCON);
        auto pfn = h ? reinterpret_cast<PFN_REGISTER>(reinterpret_cast<void*>(GetProcAddress(h, "DllRegisterServer")))
                     : nullptr;
        if (!pfn || FAILED(pfn())) {
            std::fprintf(stderr, "bench_fanout_serve: cannot register the connection server\n");
            return 1;
        }
        pSink = snktest::NewSink();
        graph.AddFilter(pSink, u"sink");
        const std::string url = "zksf://127.0.0.1:" + std::to_string(port);
        pSink->SetFileName(std::u16string(url.begin(), url.end()).c_str(), nullptr);
        CMediaType mt;
        mt.SetType(&MEDIATYPE_Stream);
        mt.SetSubtype(&MEDIASUBTYPE_NetMuxStream);
        pSource = new muxtest::SourceFilter(mt, 1 << 20, 4);
        pSource->AddRef();
        HRESULT hr = muxtest::ConnectPins(pSource->Pin(), pSink->GetPin(0));
        if (SUCCEEDED(hr)) hr = pSink->Pause();
        if (SUCCEEDED(hr)) hr = pSource->Pause();
        if (FAILED(hr)) {
            std::fprintf(stderr, "bench_fanout_serve: the sink did not start: 0x%08X\n", (unsigned)hr);
            return 1;
        }
        std::fprintf(stderr, "bench_fanout_serve: listening on %s\n", url.c_str());
    }

    using Clock = std::chrono::steady_clock;
    const Clock::time_point begin = Clock::now();
    const Clock::time_point end = begin + std::chrono::milliseconds((long)(seconds * 1000));
    int64_t loopOffset = 0;
    uint64_t sent = 0;
    for (size_t i = 0; Clock::now() < end; ++i) {
        if (i == packets.size()) {
            i = 0;
            loopOffset += span;
        }
        Packet& p = packets[i];
        int64_t mediaTime = 0;
        if (p.sample) {
            mediaTime = p.start - t0 + loopOffset;
            const Clock::time_point due = begin + std::chrono::microseconds(mediaTime / 10);
            if (due > Clock::now()) std::this_thread::sleep_until(due);
            Stamp(&p.bytes);
        }
        if (toStdout) {
            size_t done = 0;
            while (done < p.bytes.size()) {
                const ssize_t n = write(1, p.bytes.data() + done, p.bytes.size() - done);
                if (n <= 0) return 1;
                done += (size_t)n;
            }
        } else {
            muxtest::OutgoingSample s;
            s.bytes = p.bytes;
            s.hasMediaTimes = true;
            s.mediaStart = mediaTime;
            s.mediaStop = mediaTime;
            pSource->Deliver(s);
        }
        sent += p.bytes.size();
    }

    if (pSink) {
        pSource->Stop();
        pSink->Stop();
        muxtest::DisconnectPins(pSource->Pin(), pSink->GetPin(0));
        pSource->Release();
        graph.RemoveFilter(pSink);
        pSink->NonDelegatingRelease();
        CoUninitialize();
    }
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "bench_fanout_serve: sent=%llu cpu_ms=%ld\n", (unsigned long long)sent,
                 usage.ru_utime.tv_sec * 1000 + usage.ru_utime.tv_usec / 1000 + usage.ru_stime.tv_sec * 1000 +
                     usage.ru_stime.tv_usec / 1000);
    return 0;
}
