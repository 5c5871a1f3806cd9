// The live network reader as the demultiplexer meets it: made from its
// component file (not through the registry), loaded with URLs of a small
// TCP server of the test, and read through the pin's IStreamingAsyncReader.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/atl/comptr.h"
#include "kernel.h"
#include "interfaces/streamingasyncreader.h"
#include "streams.h"
#include "tests/livereader/streamserver.h"
#include "interfaces/vornids.h"
#include "vornmedia.h"
#include "winerror.h"

namespace livetest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const HRESULT kTimedOut = HRESULT_FROM_WIN32(10060L);  // WSAETIMEDOUT
const HRESULT kRefused = HRESULT_FROM_WIN32(10061L);   // WSAECONNREFUSED
const HRESULT kEndOfFile = HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
constexpr LONGLONG kTotal = 922337203685LL;

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, LPVOID*);

HRESULT CreateReader(IBaseFilter** ppFilter) {
    *ppFilter = nullptr;
    // Loaded for the whole program, so the component's threads and objects
    // never outlive its code.
    static HMODULE module = LoadLibraryA(VORN_LIVEREADER_PATH);
    if (!module) return E_FAIL;
    auto entry =
        reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    if (!entry) return E_FAIL;
    CComPtr<IClassFactory> factory;
    HRESULT hr = entry(CLSID_LiveNetworkReader, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(ppFilter));
}

class LiveReader : public ::testing::Test {
protected:
    void SetUp() override {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ASSERT_EQ(CreateReader(&m_filter), S_OK);
    }
    void TearDown() override {
        m_live.Release();
        m_filter.Release();
        CoUninitialize();
    }

    HRESULT Load(const std::u16string& url) {
        CComQIPtr<IFileSourceFilter> source(m_filter);
        if (!source) return E_NOINTERFACE;
        return source->Load(url.c_str(), nullptr);
    }
    HRESULT SetWindow(LONG cb) {
        CComQIPtr<ILiveNetworkReader> props(m_filter);
        return props ? props->put_WindowSize(cb) : E_NOINTERFACE;
    }
    HRESULT SetSilenceLimit(LONG ms) {
        CComQIPtr<ILiveNetworkReader> props(m_filter);
        return props ? props->put_SilenceLimit(ms) : E_NOINTERFACE;
    }
    // The output pin's live reader interface, after a Load.
    IStreamingAsyncReader* Live() {
        if (!m_live) {
            CComPtr<IEnumPins> pins;
            IPin* pin = nullptr;
            if (SUCCEEDED(m_filter->EnumPins(&pins)) && pins->Next(1, &pin, nullptr) == S_OK) {
                pin->QueryInterface(IID_IStreamingAsyncReader, reinterpret_cast<void**>(&m_live));
                pin->Release();
            }
        }
        return m_live;
    }
    LONGLONG Available() {
        LONGLONG total = 0, available = -1;
        EXPECT_EQ(Live()->Length(&total, &available), S_OK);
        return available;
    }
    // Waits until `count` bytes have arrived (true within timeout).
    bool WaitForAvailable(LONGLONG count, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = Clock::now() + timeout;
        while (Available() < count) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    // Waits until ReadAvailable at `at` reports the end of the stream.
    bool WaitForEnd(LONGLONG at, std::chrono::milliseconds timeout = 20s) {
        const auto deadline = Clock::now() + timeout;
        BYTE b = 0;
        LONG n = 0;
        while (Live()->ReadAvailable(at, 1, &b, &n) != kEndOfFile) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    CComPtr<IBaseFilter> m_filter;
    CComPtr<IStreamingAsyncReader> m_live;
};

// --- URLs -------------------------------------------------------------------

TEST_F(LiveReader, LoadRefusesWhatIsNoReachableStreamAddress) {
    const std::u16string closed = u"zksf://127.0.0.1:" + vorn::Utf8ToUtf16(std::to_string(ClosedPort()));
    struct Case {
        const char16_t* url;
        HRESULT expected;
    } cases[] = {
        {closed.c_str(), kRefused},
        {u"zksf://user:secret@127.0.0.1:27015", HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)},
        {u"zksf://user@127.0.0.1", HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)},
        {u"zksf://streams.example.org:5000", HRESULT_FROM_WIN32(12007L)},  // ERROR_INTERNET_NAME_NOT_RESOLVED
        {u"zksf://:5000", HRESULT_FROM_WIN32(12007L)},
        {u"zksf://127.0.0.1:65536", HRESULT_FROM_WIN32(12005L)},  // ERROR_INTERNET_INVALID_URL
        {u"zksf://127.0.0.1:port", HRESULT_FROM_WIN32(12005L)},
        {u"http://127.0.0.1:5000", HRESULT_FROM_WIN32(12006L)},  // ERROR_INTERNET_UNRECOGNIZED_SCHEME
        {u"127.0.0.1:5000", HRESULT_FROM_WIN32(12006L)},
    };
    for (const Case& c : cases) {
        CComPtr<IBaseFilter> filter;
        ASSERT_EQ(CreateReader(&filter), S_OK);
        CComQIPtr<IFileSourceFilter> source(filter);
        const auto started = Clock::now();
        EXPECT_EQ(source->Load(c.url, nullptr), c.expected) << vorn::Utf16ToUtf8(c.url);
        EXPECT_LT(Clock::now() - started, 5s) << vorn::Utf16ToUtf8(c.url);
        CComPtr<IEnumPins> pins;
        IPin* pin = nullptr;
        ASSERT_EQ(filter->EnumPins(&pins), S_OK);
        EXPECT_EQ(pins->Next(1, &pin, nullptr), S_FALSE) << "no pin after a failed Load";
        if (pin) pin->Release();
    }
}

TEST_F(LiveReader, LoadConnectsAndNamesTheUrl) {
    StreamServer server([](ServerConnection& c) { c.WaitForGate(); });
    const std::u16string urls[] = {server.WideUrl(),
                                   u"ZKSF://127.0.0.1:" + vorn::Utf8ToUtf16(std::to_string(server.Port())) + u"/"};
    for (const std::u16string& url : urls) {
        CComPtr<IBaseFilter> filter;
        ASSERT_EQ(CreateReader(&filter), S_OK);
        CComQIPtr<IFileSourceFilter> source(filter);
        ASSERT_EQ(source->Load(url.c_str(), nullptr), S_OK) << vorn::Utf16ToUtf8(url);
        EXPECT_EQ(source->Load(url.c_str(), nullptr), E_UNEXPECTED);
        LPOLESTR name = nullptr;
        AM_MEDIA_TYPE mt = {};
        ASSERT_EQ(source->GetCurFile(&name, &mt), S_OK);
        EXPECT_EQ(std::u16string(name), url);
        CoTaskMemFree(name);
        FreeMediaType(mt);
    }
    EXPECT_TRUE(server.WaitForAccepted(1, std::chrono::seconds(10)));
}

// --- the reader's rules -----------------------------------------------------

// 100000 bytes of the pattern through a window of 65536: the window starts
// at 34464.
constexpr LONGLONG kSent = 100000;
constexpr LONG kWindow = 65536;
constexpr LONGLONG kWindowStart = kSent - kWindow;

struct ReadCase {
    const char* name;
    bool peerClosed;
    bool flushing;
    bool readData;  // ReadData, else ReadAvailable
    ULONG timeoutMs;
    LONGLONG position;
    LONG length;
    HRESULT expected;
    LONG expectedCount;
};

const ReadCase kReadCases[] = {
    {"available bytes", false, false, false, 0, 99000, 2000, S_OK, 1000},
    {"available at the end: none, at once", false, false, false, 0, kSent, 1024, S_OK, 0},
    {"available past the end of a closed stream", true, false, false, 0, kSent, 1024, kEndOfFile, 0},
    {"available at the window's start", false, false, false, 0, kWindowStart, 64, S_OK, 64},
    {"available before the window", false, false, false, 0, kWindowStart - 1, 64, LIVEREADER_E_BEFORE_WINDOW, 0},
    {"available at position 0, long gone", true, false, false, 0, 0, 64, LIVEREADER_E_BEFORE_WINDOW, 0},
    {"available at a negative position", false, false, false, 0, -1, 64, E_INVALIDARG, 0},
    {"data that has arrived", false, false, true, 100, 50000, 8192, S_OK, 8192},
    {"data across the end", true, false, true, 100, kSent - 10, 8192, S_OK, 10},
    {"data at the end times out", false, false, true, 150, kSent, 8192, kTimedOut, 0},
    {"data at the end of a closed stream", true, false, true, 5000, kSent, 8192, kEndOfFile, 0},
    {"data before the window", false, false, true, 100, kWindowStart - 1, 16, LIVEREADER_E_BEFORE_WINDOW, 0},
    {"data while flushing fails at once", false, true, true, 10000, kSent, 8192, VFW_E_WRONG_STATE, 0},
    {"data while flushing, bytes there or not", true, true, true, 10000, 50000, 16, VFW_E_WRONG_STATE, 0},
};

class LiveReaderReads : public LiveReader, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(LiveReaderReads, FollowTheReaderRules) {
    const ReadCase& c = GetParam();
    StreamServer server([&c](ServerConnection& conn) {
        conn.Send(Pattern(0, kSent));
        if (!c.peerClosed) conn.WaitForGate();
    });
    ASSERT_EQ(SetWindow(kWindow), S_OK);
    ASSERT_EQ(Load(server.WideUrl()), S_OK);
    ASSERT_TRUE(Live());
    ASSERT_TRUE(WaitForAvailable(kSent));
    if (c.peerClosed) {
        ASSERT_TRUE(WaitForEnd(kSent));
    }
    if (c.flushing) {
        ASSERT_EQ(Live()->BeginFlush(), S_OK);
    }

    Bytes buffer(c.length > 0 ? c.length : 1, 0xEE);
    LONG count = -1;
    const auto started = Clock::now();
    const HRESULT hr = c.readData ? Live()->ReadData(c.timeoutMs, c.position, c.length, buffer.data(), &count)
                                  : Live()->ReadAvailable(c.position, c.length, buffer.data(), &count);
    const auto took = Clock::now() - started;
    EXPECT_EQ(hr, c.expected) << std::hex << hr;
    EXPECT_EQ(count, c.expectedCount);
    if (SUCCEEDED(hr) && count > 0) {
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), Pattern(c.position, static_cast<size_t>(count)));
    }
    // Whatever does not wait for data returns at once: within a generous
    // bound far below the time-out given.
    if (hr != kTimedOut) {
        EXPECT_LT(took, 2s) << c.name;
    } else {
        EXPECT_GE(took, std::chrono::milliseconds(c.timeoutMs) - 20ms);
    }

    if (c.flushing) {
        ASSERT_EQ(Live()->EndFlush(), S_OK);
        EXPECT_EQ(Live()->ReadAvailable(50000, 16, buffer.data(), &count), S_OK) << "reads go on after the flush";
    }
    LONGLONG total = 0, available = 0;
    EXPECT_EQ(Live()->Length(&total, &available), S_OK);
    EXPECT_EQ(total, kTotal);
    EXPECT_EQ(available, kSent);
    server.OpenGate();
}

INSTANTIATE_TEST_SUITE_P(Table, LiveReaderReads, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST_F(LiveReader, ReadDataReturnsAsSoonAsBytesArrive) {
    StreamServer server([](ServerConnection& c) {
        if (c.WaitForGate()) c.Send(Pattern(0, 10));
        c.WaitForGate();
    });
    ASSERT_EQ(Load(server.WideUrl()), S_OK);
    std::thread opener([&server] {
        std::this_thread::sleep_for(100ms);
        server.OpenGate();
    });
    Bytes buffer(8192);
    LONG count = 0;
    const auto started = Clock::now();
    EXPECT_EQ(Live()->ReadData(20000, 0, 8192, buffer.data(), &count), S_OK);
    EXPECT_LT(Clock::now() - started, 10s);
    opener.join();
    EXPECT_GE(count, 1);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), Pattern(0, static_cast<size_t>(count)));
}

TEST_F(LiveReader, BeginFlushWakesAWaitingReadAtOnce) {
    StreamServer server([](ServerConnection& c) { c.WaitForGate(); });
    ASSERT_EQ(Load(server.WideUrl()), S_OK);
    // Looked up here: Live() fills m_live on first use, which the flusher
    // must not do at the same time as this thread.
    IStreamingAsyncReader* pLive = Live();
    ASSERT_NE(pLive, nullptr);
    std::thread flusher([pLive] {
        std::this_thread::sleep_for(100ms);
        pLive->BeginFlush();
    });
    Bytes buffer(16);
    LONG count = 0;
    const auto started = Clock::now();
    EXPECT_EQ(Live()->ReadData(20000, 0, 16, buffer.data(), &count), VFW_E_WRONG_STATE);
    EXPECT_LT(Clock::now() - started, 5s);
    flusher.join();
    // WaitForNext collects nothing between the flush calls, and does not
    // wait.
    IMediaSample* sample = nullptr;
    DWORD_PTR user = 0;
    EXPECT_EQ(Live()->WaitForNext(0, &sample, &user), VFW_E_WRONG_STATE);
    EXPECT_EQ(sample, nullptr);
    EXPECT_EQ(Live()->EndFlush(), S_OK);
    server.OpenGate();
}

TEST_F(LiveReader, GrantsThePullAllocatorAndPreparesLiveReads) {
    StreamServer server([](ServerConnection& c) {
        c.Send(Pattern(0, 20000));
        c.WaitForGate();
    });
    ASSERT_EQ(Load(server.WideUrl()), S_OK);
    ALLOCATOR_PROPERTIES props = {3, 8192, 0, 0};
    CComPtr<IMemAllocator> allocator;
    ASSERT_EQ(Live()->RequestAllocator(nullptr, &props, &allocator), S_OK);
    ASSERT_TRUE(allocator);
    ALLOCATOR_PROPERTIES actual = {};
    ASSERT_EQ(allocator->GetProperties(&actual), S_OK);
    EXPECT_GE(actual.cBuffers, 3);
    EXPECT_GE(actual.cbBuffer, 8192);
    EXPECT_GE(actual.cbAlign, 1);
    EXPECT_EQ(actual.cbAlign & (actual.cbAlign - 1), 0) << "a power of two";
    EXPECT_EQ(Live()->PrepareLiveRead(), S_OK);

    // A queued request of the plain reader interface: the sample's times
    // give its range, WaitForNext hands it back filled.
    ASSERT_TRUE(WaitForAvailable(20000));
    ASSERT_EQ(allocator->Commit(), S_OK);
    IMediaSample* sample = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    REFERENCE_TIME start = 10000LL * UNITS, stop = 18192LL * UNITS;
    ASSERT_EQ(sample->SetTime(&start, &stop), S_OK);
    ASSERT_EQ(Live()->Request(sample, 7), S_OK);
    IMediaSample* done = nullptr;
    DWORD_PTR user = 0;
    ASSERT_EQ(Live()->WaitForNext(5000, &done, &user), S_OK);
    ASSERT_EQ(done, sample);
    EXPECT_EQ(user, 7u);
    BYTE* data = nullptr;
    ASSERT_EQ(done->GetPointer(&data), S_OK);
    ASSERT_EQ(done->GetActualDataLength(), 8192);
    EXPECT_EQ(Bytes(data, data + 8192), Pattern(10000, 8192));
    // Between the flush calls a request is refused and nothing waits.
    ASSERT_EQ(Live()->BeginFlush(), S_OK);
    EXPECT_EQ(Live()->Request(done, 8), VFW_E_WRONG_STATE);
    EXPECT_EQ(Live()->WaitForNext(INFINITE, &sample, &user), VFW_E_WRONG_STATE);
    EXPECT_EQ(sample, nullptr);
    ASSERT_EQ(Live()->EndFlush(), S_OK);
    done->Release();
    allocator->Decommit();
    server.OpenGate();
}

TEST_F(LiveReader, WholeRangeReadsWaitForTheirBytesOrTheEnd) {
    StreamServer server([](ServerConnection& c) {
        c.Send(Pattern(0, 1000));
        if (c.WaitForGate()) c.Send(Pattern(1000, 1000));
    });
    ASSERT_EQ(Load(server.WideUrl()), S_OK);
    ASSERT_TRUE(WaitForAvailable(1000));
    std::thread opener([&server] {
        std::this_thread::sleep_for(100ms);
        server.OpenGate();
    });
    Bytes buffer(1500);
    EXPECT_EQ(Live()->SyncRead(500, 1000, buffer.data()), S_OK);
    opener.join();
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 1000), Pattern(500, 1000));
    ASSERT_TRUE(WaitForEnd(2000));
    EXPECT_EQ(Live()->SyncRead(1500, 1000, buffer.data()), S_FALSE) << "the stream ended inside the range";
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 500), Pattern(1500, 500));
    EXPECT_EQ(Live()->SyncRead(2000, 10, buffer.data()), kEndOfFile);
}

// --- ends of the connection -------------------------------------------------

TEST_F(LiveReader, AResetConnectionEndsTheStreamAfterItsBytes) {
    StreamServer server([](ServerConnection& c) {
        c.Send(Pattern(0, 3000));
        c.WaitForGate();
        c.Reset();
    });
    ASSERT_EQ(Load(server.WideUrl()), S_OK);
    ASSERT_TRUE(WaitForAvailable(3000));
    server.OpenGate();
    Bytes buffer(4096);
    LONG count = 0;
    HRESULT hr = S_OK;
    LONGLONG position = 0;
    for (int i = 0; i < 300 && hr != kEndOfFile; ++i) {
        hr = Live()->ReadData(100, position, 4096, buffer.data(), &count);
        if (hr == S_OK) position += count;
        ASSERT_TRUE(hr == S_OK || hr == kTimedOut || hr == kEndOfFile) << std::hex << hr;
    }
    EXPECT_EQ(hr, kEndOfFile);
    EXPECT_EQ(position, 3000);
}

TEST_F(LiveReader, StopClosesTheConnectionAndPauseConnectsAgain) {
    StreamServer server([](ServerConnection& c) {
        c.Send(Pattern(c.Index() * 500, 500));
        c.WaitForClientClose(30s);
    });
    ASSERT_EQ(Load(server.WideUrl()), S_OK);
    ASSERT_TRUE(WaitForAvailable(500));
    ASSERT_EQ(m_filter->Pause(), S_OK);
    const auto started = Clock::now();
    ASSERT_EQ(m_filter->Stop(), S_OK);
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(server.WaitForFinished(1, 10s)) << "the server saw the connection close";
    Bytes buffer(16);
    LONG count = 0;
    EXPECT_EQ(Live()->ReadData(5000, 500, 16, buffer.data(), &count), VFW_E_WRONG_STATE) << "a stopped reader";
    EXPECT_EQ(Live()->ReadAvailable(0, 16, buffer.data(), &count), S_OK) << "what came stays readable";

    // The second connection's bytes follow the first's.
    ASSERT_EQ(m_filter->Pause(), S_OK);
    ASSERT_TRUE(WaitForAvailable(1000));
    EXPECT_EQ(Live()->ReadAvailable(500, 16, buffer.data(), &count), S_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), Pattern(500, 16));
    EXPECT_EQ(m_filter->Stop(), S_OK);
    EXPECT_TRUE(server.WaitForFinished(2, 10s));
}

TEST_F(LiveReader, ReleasingALoadedReaderEndsItsConnection) {
    StreamServer server([](ServerConnection& c) {
        c.Send(Pattern(0, 100));
        c.WaitForClientClose(30s);
    });
    ASSERT_EQ(Load(server.WideUrl()), S_OK);
    ASSERT_TRUE(WaitForAvailable(100));
    m_live.Release();
    m_filter.Release();
    EXPECT_TRUE(server.WaitForFinished(1, 10s));
}

// --- the window ---------------------------------------------------------------

long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(LiveReader, ALongStreamThroughASmallWindowKeepsMemoryBounded) {
    constexpr size_t kBlock = 1 << 20;
    constexpr int kBlocks = 192;  // 192 MiB through a 1 MiB window
    constexpr LONG kSmallWindow = 1 << 20;
    StreamServer server([](ServerConnection& c) {
        // One buffer for every block: the test's own memory stays flat too
        // (also under AddressSanitizer, which holds freed blocks back).
        Bytes block(kBlock);
        for (int i = 0; i < kBlocks; ++i) {
            for (size_t j = 0; j < kBlock; ++j) block[j] = PatternByte(static_cast<int64_t>(i) * kBlock + j);
            if (!c.Send(block)) return;
        }
        c.WaitForGate();
    });
    ASSERT_EQ(SetWindow(kSmallWindow), S_OK);
    // The pattern holds no packet, so to the reader all of it is silence;
    // on a slow machine (or under a sanitizer) the 192 MiB take longer than
    // the default limit.
    ASSERT_EQ(SetSilenceLimit(600000), S_OK);
    const long before = ResidentKiB();
    ASSERT_EQ(Load(server.WideUrl()), S_OK);
    const LONGLONG all = static_cast<LONGLONG>(kBlock) * kBlocks;
    ASSERT_TRUE(WaitForAvailable(all, 60s));
    const long after = ResidentKiB();
    // What stays is the window and the reader's buffers, far below the
    // stream's size: chunks that leave the window are reused.
    EXPECT_LT(after - before, 64 * 1024) << "KiB resident after " << all << " bytes";

    Bytes buffer(4096);
    LONG count = 0;
    EXPECT_EQ(Live()->ReadAvailable(0, 4096, buffer.data(), &count), LIVEREADER_E_BEFORE_WINDOW);
    EXPECT_EQ(Live()->ReadAvailable(all - kSmallWindow - 1, 4096, buffer.data(), &count), LIVEREADER_E_BEFORE_WINDOW);
    EXPECT_EQ(Live()->ReadAvailable(all - kSmallWindow, 4096, buffer.data(), &count), S_OK);
    EXPECT_EQ(count, 4096);
    EXPECT_EQ(buffer, Pattern(all - kSmallWindow, 4096));
    server.OpenGate();
}

TEST_F(LiveReader, WindowSizeTakesItsRangeOnly) {
    CComQIPtr<ILiveNetworkReader> props(m_filter);
    ASSERT_TRUE(props);
    LONG size = 0;
    EXPECT_EQ(props->get_WindowSize(&size), S_OK);
    EXPECT_EQ(size, 32 * 1024 * 1024);
    const struct {
        LONG value;
        HRESULT expected;
    } cases[] = {{65535, E_INVALIDARG}, {65536, S_OK},      {0, E_INVALIDARG},
                 {-1, E_INVALIDARG},    {1073741824, S_OK}, {1073741825, E_INVALIDARG}};
    for (const auto& c : cases) EXPECT_EQ(props->put_WindowSize(c.value), c.expected) << c.value;
    EXPECT_EQ(props->get_WindowSize(&size), S_OK);
    EXPECT_EQ(size, 1073741824);
}

// A request whose bytes have not arrived waits for them without holding up
// the queue: WaitForNext still times out on its own, and BeginFlush ends the
// waiting read, whose sample then comes back with the flush's result.
TEST_F(LiveReader, AWaitingRequestHoldsUpNeitherWaitForNextNorTheFlush) {
    StreamServer server([](ServerConnection& c) {
        c.Send(Pattern(0, 100));
        c.WaitForGate();
    });
    ASSERT_EQ(Load(server.WideUrl()), S_OK);
    ASSERT_TRUE(WaitForAvailable(100));
    ALLOCATOR_PROPERTIES props = {1, 4096, 1, 0};
    CComPtr<IMemAllocator> allocator;
    ASSERT_EQ(Live()->RequestAllocator(nullptr, &props, &allocator), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    IMediaSample* sample = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    REFERENCE_TIME start = 0, stop = 4096LL * UNITS;
    ASSERT_EQ(sample->SetTime(&start, &stop), S_OK);

    const auto started = Clock::now();
    HRESULT requested = E_FAIL;
    std::thread requester([&] { requested = Live()->Request(sample, 3); });
    std::this_thread::sleep_for(100ms);
    IMediaSample* done = nullptr;
    DWORD_PTR user = 0;
    EXPECT_EQ(Live()->WaitForNext(50, &done, &user), VFW_E_TIMEOUT);
    EXPECT_EQ(done, nullptr);
    ASSERT_EQ(Live()->BeginFlush(), S_OK);
    requester.join();
    EXPECT_LT(Clock::now() - started, 5s) << "the flush ends the range's wait";
    EXPECT_EQ(requested, S_OK) << "a read that fails completes its sample";
    EXPECT_EQ(Live()->WaitForNext(INFINITE, &done, &user), VFW_E_WRONG_STATE);
    EXPECT_EQ(done, sample);
    EXPECT_EQ(user, 3u);
    EXPECT_EQ(Live()->EndFlush(), S_OK);
    if (done) done->Release();
    allocator->Decommit();
    server.OpenGate();
}

}  // namespace
}  // namespace livetest
