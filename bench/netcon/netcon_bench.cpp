// Throughput of one connection of the connection server over 127.0.0.1
// beside a plain blocking socket pair carrying the same bytes in the same
// run, and the send queue alone. Times are wall-clock; the CPU column is the
// whole process's (sender, socket thread and reader together).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/netcon/hostsocket.h"
#include "netcon/qvtcpipconnection.h"
#include "netcon/qvtcpipconnectionpoint.h"
#include "netcon/qvtcpipprotocol.h"
#include "netcon/threadbufferqueue.h"
#include "filtercommon/traceflags.h"

extern const DWORD TraceFlags = TRACE_DIGIT_GROUPS;

namespace {

using namespace netcontest;

constexpr size_t kcbBlock = 65536;
constexpr uint64_t kcbPerIteration = 256ull << 20;

// Reads until cbTotal bytes came or the peer ends.
uint64_t ReadAll(int fd, uint64_t cbTotal) {
    std::vector<char> buffer(kcbBlock);
    uint64_t done = 0;
    while (done < cbTotal) {
        long n = HostReadSome(fd, buffer.data(), buffer.size(), 30000);
        if (n <= 0) break;
        done += (uint64_t)n;
    }
    return done;
}

// The sender as the sink drives it: one Send after the other, with media
// times that count bytes. A full queue holds Send back until the socket
// thread takes chunks off (the queue prunes only after a whole wait without
// any), and every byte must reach the reader. The argument is the size of
// each record: 1024 as an audio frame, 16384 as a video frame of a 4 Mbit/s
// stream, 65536 as a frame of a high-rate one.
void BM_ConnectionThroughput(benchmark::State& state) {
    const size_t cbRecord = (size_t)state.range(0);
    const uint16_t port = FreeLoopbackPort();
    std::u16string url = LoopbackUrl(port);
    CComObject<CQVTcpipProtocol>* protocol = nullptr;
    CComObject<CQVTcpipProtocol>::CreateInstance(&protocol);
    CComPtr<IQVNetProtocol> holder(protocol);
    CComPtr<IQVNetConnectionPoint> point;
    if (protocol->CreateConnectionPoint(url.data(), &point) != S_OK) {
        state.SkipWithError("cannot listen");
        return;
    }
    const int reader = HostConnect(port);
    CComPtr<IQVNetConnection> connection;
    if (reader < 0 || point->GetConnection(&connection, 5000) != S_OK) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::vector<BYTE> block(cbRecord, 0x6B);
    for (auto _ : state) {
        std::atomic<uint64_t> received{0};
        std::thread readerThread([&] { received = ReadAll(reader, kcbPerIteration); });
        uint64_t sent = 0;
        while (sent < kcbPerIteration) {
            if (connection->Send(block.data(), (ULONG)cbRecord, nullptr, 15000, (LONGLONG)sent,
                                 (LONGLONG)(sent + cbRecord)) != S_OK) {
                state.SkipWithError("send failed");
                break;
            }
            sent += cbRecord;
        }
        readerThread.join();
        if (received != kcbPerIteration) state.SkipWithError("bytes lost");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kcbPerIteration));
    connection.Release();
    HostClose(reader);
}
BENCHMARK(BM_ConnectionThroughput)
    ->Arg(1024)
    ->Arg(16384)
    ->Arg(65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The same bytes through a blocking socket pair with the same reader. The
// arguments: the writer's send buffer (0 for the host's default, 65536 for
// the connection's own), the size of each write (the sender's records) and
// whether each write goes out at once (1: TCP_NODELAY, as on the
// connection's socket; 0: the host's default). The pair like the connection
// has the connection's buffer and TCP_NODELAY.
void BM_PlainSocketPair(benchmark::State& state) {
    uint16_t port = 0;
    const int listener = HostListen(&port);
    const int reader = HostConnect(port);
    const int writer = HostAccept(listener, 5000);
    HostClose(listener);
    if (reader < 0 || writer < 0) {
        state.SkipWithError("cannot connect");
        return;
    }
    if (state.range(0) != 0) HostSetSendBuffer(writer, (int)state.range(0));
    if (state.range(2) != 0) HostSetNoDelay(writer);
    const size_t cbWrite = (size_t)state.range(1);
    std::vector<BYTE> block(cbWrite, 0x6B);
    for (auto _ : state) {
        std::atomic<uint64_t> received{0};
        std::thread readerThread([&] { received = ReadAll(reader, kcbPerIteration); });
        for (uint64_t sent = 0; sent < kcbPerIteration; sent += cbWrite) {
            if (!HostWriteAll(writer, block.data(), cbWrite)) {
                state.SkipWithError("send failed");
                break;
            }
        }
        readerThread.join();
        if (received != kcbPerIteration) state.SkipWithError("bytes lost");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kcbPerIteration));
    HostClose(writer);
    HostClose(reader);
}
BENCHMARK(BM_PlainSocketPair)
    ->Args({0, 65536, 0})
    ->Args({65536, 1024, 1})
    ->Args({65536, 16384, 1})
    ->Args({65536, 65536, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Queue a record and take its chunks off again on one thread: the copy and
// the ring's bookkeeping without any waiting. The argument is the record size.
void BM_QueueAlone(benchmark::State& state) {
    HRESULT hr = S_OK;
    CThreadBufferQueue queue(16, 128, &hr);
    queue.AllocQueue();
    const ULONG cb = (ULONG)state.range(0);
    std::vector<BYTE> record(cb, 0x21);
    QueueEntry head;
    LONGLONG t = 0;
    for (auto _ : state) {
        const SendRecord r = {record.data(), cb, 15000, t, t + 10};
        t += 10;
        queue.Queue(&r);
        while (queue.PeekHead(&head) == S_OK) {
            benchmark::DoNotOptimize(head.pbData[0]);
            queue.RemoveHead();
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * cb));
    queue.FreeQueue();
}
BENCHMARK(BM_QueueAlone)->Arg(188)->Arg(1500)->Arg(16384)->Arg(65536);

// A producer and the socket thread's side of the queue on two threads, with
// the waits of a full ring: 64 KB records, 256 MB per iteration.
void BM_QueueProducerConsumer(benchmark::State& state) {
    HRESULT hr = S_OK;
    CThreadBufferQueue queue(16, 128, &hr);
    queue.AllocQueue();
    std::vector<BYTE> record(kcbBlock, 0x21);
    for (auto _ : state) {
        std::atomic<bool> done{false};
        std::atomic<uint64_t> taken{0};
        std::thread consumer([&] {
            QueueEntry head;
            uint64_t bytes = 0;
            for (;;) {
                if (queue.PeekHead(&head) == S_OK) {
                    bytes += head.cbUsed;
                    queue.RemoveHead();
                } else if (done) {
                    break;
                } else {
                    std::this_thread::yield();
                }
            }
            taken = bytes;
        });
        LONGLONG t = 0;
        for (uint64_t sent = 0; sent < kcbPerIteration; sent += kcbBlock) {
            const SendRecord r = {record.data(), (ULONG)kcbBlock, 15000, t, t + 10};
            t += 10;
            queue.Queue(&r);
        }
        done = true;
        consumer.join();
        if (taken != kcbPerIteration) state.SkipWithError("bytes pruned");
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kcbPerIteration));
    queue.FreeQueue();
}
BENCHMARK(BM_QueueProducerConsumer)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
