// The packet finder over a live-like stream, beside memcpy of the same bytes:
// audio packets of 1.3 KB and video packets of 64 KB interleaved, read in
// 64 KiB blocks as the demultiplexer's pull loop and the sink's receive path
// do. A second stream of garbage measures resynchronisation. Hostile streams
// (a forged header announcing N MiB before N MiB of small packets, and
// forged headers nested in each other's announced payloads) show that the
// cost stays linear: the time per MiB is flat over 1, 4 and 16 MiB.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "filtercommon/framepacket.h"
#include "filtercommon/netparse.h"
#include "filtercommon/packetcrc.h"

namespace {

const size_t kRead = 64 * 1024;

void AppendPacket(std::vector<BYTE>& stream, BYTE type, BYTE sequence, const std::vector<BYTE>& payload) {
    BYTE header[NetPacketHeaderSize];
    FramePacketHeader(header, type, sequence, payload.size());
    stream.insert(stream.end(), header, header + sizeof(header));
    stream.insert(stream.end(), payload.begin(), payload.end());
    BYTE crc[2];
    FramePayloadCrc(crc, Crc16(payload.data(), payload.size()));
    stream.insert(stream.end(), crc, crc + 2);
}

// About 16 MB: each 64 KB video packet followed by four 1.3 KB audio packets.
const std::vector<BYTE>& LiveStream() {
    static const std::vector<BYTE> stream = [] {
        std::mt19937 rng(42);
        std::vector<BYTE> audio(1300), video(65536), bytes;
        BYTE sequence = 0;
        while (bytes.size() < 16u * 1024 * 1024) {
            for (BYTE& b : video) b = (BYTE)rng();
            AppendPacket(bytes, 2, sequence++, video);
            for (int i = 0; i < 4; ++i) {
                for (BYTE& b : audio) b = (BYTE)rng();
                AppendPacket(bytes, 2, sequence++, audio);
            }
        }
        return bytes;
    }();
    return stream;
}

// 16 MB of random bytes: about one 'Z' in 256 positions, no packet.
const std::vector<BYTE>& GarbageStream() {
    static const std::vector<BYTE> stream = [] {
        std::mt19937 rng(7);
        std::vector<BYTE> bytes(16u * 1024 * 1024);
        for (BYTE& b : bytes) b = (BYTE)rng();
        return bytes;
    }();
    return stream;
}

void FindAll(benchmark::State& state, const std::vector<BYTE>& stream) {
    int64_t cPackets = 0;
    for (auto _ : state) {
        CNetParse parse;
        for (size_t pos = 0; pos < stream.size(); pos += kRead) {
            size_t cb = std::min(kRead, stream.size() - pos);
            BYTE* pTail = parse.ReserveTail((LONG)cb);
            if (pTail == NULL) {
                state.SkipWithError("ReserveTail failed");
                return;
            }
            memcpy(pTail, stream.data() + pos, cb);
            parse.m_cbUsed += (LONG)cb;
            while (parse.FindPacket() == 0) {
                benchmark::DoNotOptimize(parse.m_pData);
                parse.RemovePacket();
                ++cPackets;
            }
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)stream.size());
    state.counters["packets"] = benchmark::Counter((double)cPackets, benchmark::Counter::kAvgIterations);
}

void BM_FindPackets(benchmark::State& state) { FindAll(state, LiveStream()); }
BENCHMARK(BM_FindPackets)->Unit(benchmark::kMillisecond);

void BM_FindPacketsInGarbage(benchmark::State& state) { FindAll(state, GarbageStream()); }
BENCHMARK(BM_FindPacketsInGarbage)->Unit(benchmark::kMillisecond);

// A header with a valid checksum that announces N MiB, then N MiB of
// 17-byte packets. Time per MiB (the bytes_per_second counter) must not fall
// as N grows.
std::vector<BYTE> ForgedHeaderStream(size_t cbClaim, int cForged) {
    std::vector<BYTE> bytes;
    for (int i = 0; i < cForged; ++i) {
        BYTE header[NetPacketHeaderSize];
        FramePacketHeader(header, 2, 0, cbClaim - (size_t)i * 3);
        bytes.insert(bytes.end(), header, header + sizeof(header));
        bytes.push_back('x');
    }
    std::vector<BYTE> payload(4);
    for (DWORD i = 0; bytes.size() < cbClaim + (size_t)cForged * 12 + 64; ++i) {
        NetPacketWriteLE32(payload.data(), i);
        AppendPacket(bytes, 2, (BYTE)i, payload);
    }
    return bytes;
}

void BM_ForgedHeader(benchmark::State& state) { FindAll(state, ForgedHeaderStream((size_t)state.range(0) << 20, 1)); }
BENCHMARK(BM_ForgedHeader)->ArgName("MiB")->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// 1000 forged headers, each inside the announced payload of the one before.
void BM_NestedForgedHeaders(benchmark::State& state) {
    FindAll(state, ForgedHeaderStream((size_t)state.range(0) << 20, 1000));
}
BENCHMARK(BM_NestedForgedHeaders)->ArgName("MiB")->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

// The floor: the same bytes copied in the same reads.
void BM_Memcpy(benchmark::State& state) {
    const std::vector<BYTE>& stream = LiveStream();
    std::vector<BYTE> block(kRead);
    for (auto _ : state) {
        for (size_t pos = 0; pos < stream.size(); pos += kRead) {
            size_t cb = std::min(kRead, stream.size() - pos);
            memcpy(block.data(), stream.data() + pos, cb);
            benchmark::DoNotOptimize(block.data());
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)stream.size());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// The payload checksum alone, which the finder runs over every payload byte:
// as every caller gets it (folded with carry-less multiplication where the
// processor has it), and through the tables alone.
void BM_Crc16(benchmark::State& state, WORD (*crc16)(const BYTE*, size_t, WORD)) {
    const std::vector<BYTE>& stream = LiveStream();
    for (auto _ : state) benchmark::DoNotOptimize(crc16(stream.data(), stream.size(), Crc16Init));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)stream.size());
}
BENCHMARK_CAPTURE(BM_Crc16, used, Crc16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Crc16, tables, Crc16Sliced)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
