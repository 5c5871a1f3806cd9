// The file writer connected straight to a pin that is read (IAsyncReader):
// it copies the whole stream into its file on a thread of its own, ends it
// as a pushed stream ends, reports the reader's and the file's failures, and
// stops promptly, even while a read waits for data.
#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>

#include "tests/platform/dshow/runtime/testfilters.h"
#include "tests/support/testsupport.h"

namespace {

using namespace dshowrt;
namespace fs = std::filesystem;
using Script = ScriptedReaderSource::Script;

constexpr LONGLONG kMiB = 1 << 20;
// Long enough for any copy of these tests on a loaded machine (sanitizers
// included), short enough that a lost event fails the test instead of
// hanging it.
constexpr auto kWait = std::chrono::seconds(20);
// What "promptly" means for Stop and BeginFlush: generous, since a chunk in
// progress is finished first.
constexpr auto kPrompt = std::chrono::seconds(5);

template <class Done>
bool WaitUntil(Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

LONGLONG SizeOf(const std::string& path) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    return ec ? -1 : LONGLONG(size);
}

std::vector<BYTE> ScriptedBytes(LONGLONG count) {
    std::vector<BYTE> bytes(static_cast<size_t>(count));
    for (LONGLONG i = 0; i < count; i++) bytes[size_t(i)] = ScriptedByte(i);
    return bytes;
}

// A file writer in a fake graph, its file named, and the pull source it is
// connected to straight (no graph manager), torn down in graph order.
class Rig {
public:
    HRESULT Init(const std::string& out) {
        HRESULT hr = Create(CLSID_FileWriter, &m_writer);
        if (FAILED(hr)) return hr;
        ComPtr<IFileSinkFilter> sink;
        hr = m_writer.As(&sink);
        if (FAILED(hr)) return hr;
        m_input = FindPin(m_writer.Get(), PINDIR_INPUT);
        if (!m_input) return E_FAIL;
        hr = m_writer->JoinFilterGraph(&m_graph, u"writer");
        if (FAILED(hr)) return hr;
        return sink->SetFileName(U16(out).c_str(), nullptr);
    }
    ~Rig() {
        Stop();
        if (m_writer) m_writer->JoinFilterGraph(nullptr, nullptr);
        if (m_output) m_output->Disconnect();
        if (m_input) m_input->Disconnect();
    }

    HRESULT ConnectFileSource(const std::string& in) {
        HRESULT hr = Create(CLSID_AsyncReader, &m_source);
        if (FAILED(hr)) return hr;
        ComPtr<IFileSourceFilter> load;
        hr = m_source.As(&load);
        if (SUCCEEDED(hr)) hr = load->Load(U16(in).c_str(), nullptr);
        if (FAILED(hr)) return hr;
        m_output = FindPin(m_source.Get(), PINDIR_OUTPUT);
        return m_output ? m_output->Connect(m_input.Get(), nullptr) : E_FAIL;
    }
    HRESULT ConnectScripted(const Script& script) {
        m_scripted = new ScriptedReaderSource(script);
        m_scripted->AddRef();
        m_source = ComPtr<IBaseFilter>(m_scripted);
        m_output = FindPin(m_source.Get(), PINDIR_OUTPUT);
        return m_output->Connect(m_input.Get(), nullptr);
    }

    // Downstream first, as a graph does.
    HRESULT Run() {
        HRESULT hr = m_writer->Run(0);
        if (SUCCEEDED(hr) && m_source) hr = m_source->Run(0);
        return hr;
    }
    HRESULT Stop() {
        HRESULT hr = m_writer ? m_writer->Stop() : S_OK;
        if (m_source) m_source->Stop();
        return hr;
    }
    bool WaitForEvents(size_t count) {
        return WaitUntil([&] { return m_graph.Codes().size() >= count; });
    }

    IBaseFilter* Writer() { return m_writer.Get(); }
    IPin* Input() { return m_input.Get(); }
    IPin* Output() { return m_output.Get(); }
    FakeGraph& Graph() { return m_graph; }
    ScriptedReaderSource* Scripted() { return m_scripted; }

private:
    FakeGraph m_graph;
    ComPtr<IBaseFilter> m_writer;
    ComPtr<IPin> m_input;
    ComPtr<IBaseFilter> m_source;
    ComPtr<IPin> m_output;
    ScriptedReaderSource* m_scripted = nullptr;
};

class FileWriterPull : public RuntimeTest {};

class PullFromFileSource : public RuntimeTest, public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

// Through the real file source; the output file either new or an older,
// longer file, which the copy replaces whatever the writer's mode.
TEST_P(PullFromFileSource, CopiesByteForByteAndCompletesOnce) {
    const auto [size, existing] = GetParam();
    vorn::test::TempDir dir;
    const std::string in = dir / "in.bin", out = dir / "out.bin";
    const std::vector<BYTE> data = Pattern(size, 11);
    WriteWholeFile(in, data);
    if (existing) WriteWholeFile(out, Pattern(size + 5000, 12));

    Rig rig;
    ASSERT_EQ(rig.Init(out), S_OK);
    ASSERT_EQ(rig.ConnectFileSource(in), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(rig.WaitForEvents(1));
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_EQ(rig.Graph().Codes(), std::vector<LONG>{EC_COMPLETE});
    EXPECT_EQ(SizeOf(out), LONGLONG(size));
    EXPECT_TRUE(ReadWholeFile(out) == data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, PullFromFileSource,
                         ::testing::Combine(::testing::Values(size_t(0), size_t(1), size_t(4095), size_t(kMiB + 7)),
                                            ::testing::Bool()));

TEST_F(FileWriterPull, APausedCopyCompletesWhenRunAndEachStartCopiesAgain) {
    vorn::test::TempDir dir;
    const std::string in = dir / "in.bin", out = dir / "out.bin";
    const std::vector<BYTE> data = Pattern(3 * kMiB + 1, 13);
    WriteWholeFile(in, data);
    Rig rig;
    ASSERT_EQ(rig.Init(out), S_OK);
    ASSERT_EQ(rig.ConnectFileSource(in), S_OK);

    ASSERT_EQ(rig.Writer()->Pause(), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(out) == LONGLONG(data.size()); }));
    EXPECT_TRUE(rig.Graph().Codes().empty());
    ASSERT_EQ(rig.Writer()->Run(0), S_OK);
    ASSERT_TRUE(rig.WaitForEvents(1));

    // A new start empties the file and copies the stream again.
    ASSERT_EQ(rig.Stop(), S_OK);
    WriteWholeFile(out, Pattern(10, 14));
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(rig.WaitForEvents(2));
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_EQ(rig.Graph().Codes(), (std::vector<LONG>{EC_COMPLETE, EC_COMPLETE}));
    EXPECT_TRUE(ReadWholeFile(out) == data);
}

TEST_F(FileWriterPull, APulledConnectionTakesNoPushedStreamAndAPushedOneWorksAfterIt) {
    vorn::test::TempDir dir;
    const std::string in = dir / "in.bin", out = dir / "out.bin";
    WriteWholeFile(in, Pattern(100, 15));
    Rig rig;
    ASSERT_EQ(rig.Init(out), S_OK);
    ASSERT_EQ(rig.ConnectFileSource(in), S_OK);
    ComPtr<IPin> peer;
    ASSERT_EQ(rig.Input()->ConnectedTo(peer.Out()), S_OK);
    EXPECT_EQ(peer.Get(), rig.Output());

    ComPtr<IMemInputPin> memInput;
    ASSERT_EQ(rig.Input()->QueryInterface(IID_IMemInputPin, memInput.OutVoid()), S_OK);
    ComPtr<IMemAllocator> allocator;
    ASSERT_EQ(CreateMemoryAllocator(allocator.Out()), S_OK);
    ALLOCATOR_PROPERTIES request = {1, 16, 1, 0}, actual;
    ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    ComPtr<IMediaSample> sample;
    ASSERT_EQ(allocator->GetBuffer(sample.Out(), nullptr, nullptr, 0), S_OK);
    sample->SetActualDataLength(16);
    ASSERT_EQ(rig.Run(), S_OK);
    EXPECT_EQ(memInput->Receive(sample.Get()), E_UNEXPECTED);
    EXPECT_EQ(rig.Input()->EndOfStream(), E_UNEXPECTED);
    ASSERT_TRUE(rig.WaitForEvents(1));
    ASSERT_EQ(rig.Stop(), S_OK);
    sample.Reset();
    allocator->Decommit();
    EXPECT_EQ(ReadWholeFile(out), Pattern(100, 15));

    // Once disconnected, the pin takes a pushed stream again, and the default
    // mode keeps the file's other bytes.
    ASSERT_EQ(rig.Output()->Disconnect(), S_OK);
    ASSERT_EQ(rig.Input()->Disconnect(), S_OK);
    PushSource* pusher = new PushSource;
    pusher->AddRef();
    ASSERT_EQ(pusher->Pin()->Connect(rig.Input(), nullptr), S_OK);
    ASSERT_EQ(rig.Writer()->Run(0), S_OK);
    ASSERT_EQ(pusher->Run(0), S_OK);
    const BYTE text[] = {'a', 'b', 'c'};
    EXPECT_EQ(pusher->Pin()->Send(text, 3, 0), S_OK);
    EXPECT_EQ(rig.Input()->EndOfStream(), S_OK);
    EXPECT_EQ(rig.Graph().Codes(), (std::vector<LONG>{EC_COMPLETE, EC_COMPLETE}));
    ASSERT_EQ(pusher->Stop(), S_OK);
    ASSERT_EQ(rig.Writer()->Stop(), S_OK);
    pusher->Pin()->Disconnect();
    rig.Input()->Disconnect();
    pusher->Release();
    std::vector<BYTE> expected = Pattern(100, 15);
    std::copy(std::begin(text), std::end(text), expected.begin());
    EXPECT_EQ(ReadWholeFile(out), expected);
}

// How a pulled stream ends, or fails, as the reader answers.
struct EndCase {
    const char* name;
    Script script;
    LONG code;
    HRESULT status;
    // The bytes of the stream in the file afterwards.
    LONGLONG written;
    // The reads it took: none past the end or the failure.
    int reads;
};

Script Whole(LONGLONG size) {
    Script s;
    s.length = s.has = size;
    return s;
}

Script Claims(LONGLONG length, LONGLONG has) {
    Script s;
    s.length = length;
    s.has = has;
    return s;
}

Script Aligned(LONGLONG size, LONG align) {
    Script s = Whole(size);
    s.align = align;
    return s;
}

// The rounded-up last read then brings back more than the length.
Script AlignedClaims(LONGLONG length, LONGLONG has, LONG align) {
    Script s = Claims(length, has);
    s.align = align;
    return s;
}

Script FailingRead(LONGLONG size, int read, HRESULT hr) {
    Script s = Whole(size);
    s.failingRead = read;
    s.failure = hr;
    return s;
}

Script FailingLength(HRESULT hr) {
    Script s;
    s.lengthResult = hr;
    return s;
}

TEST_F(FileWriterPull, APulledStreamEndsOrFailsAsTheReaderAnswers) {
    const HRESULT kReadFault = HRESULT_FROM_WIN32(ERROR_READ_FAULT);
    const EndCase cases[] = {
        {"whole stream in several chunks", Whole(2 * kMiB + 5), EC_COMPLETE, S_OK, 2 * kMiB + 5, 3},
        {"empty stream", Whole(0), EC_COMPLETE, S_OK, 0, 0},
        {"short read ends it", Claims(3 * kMiB, kMiB + kMiB / 2 + 3), EC_COMPLETE, S_OK, kMiB + kMiB / 2 + 3, 2},
        {"end of file ends it", Claims(3 * kMiB, 2 * kMiB), EC_COMPLETE, S_OK, 2 * kMiB, 3},
        {"nothing there at all", Claims(kMiB, 0), EC_COMPLETE, S_OK, 0, 1},
        {"aligned reads, one short", Aligned(10000, 4096), EC_COMPLETE, S_OK, 10000, 1},
        {"aligned reads, several chunks", Aligned(2 * kMiB + 100, 512), EC_COMPLETE, S_OK, 2 * kMiB + 100, 3},
        {"no more than the length claimed", AlignedClaims(10000, 20000, 4096), EC_COMPLETE, S_OK, 10000, 1},
        {"failed first read", FailingRead(3 * kMiB, 0, kReadFault), EC_ERRORABORT, kReadFault, 0, 1},
        {"failed later read", FailingRead(3 * kMiB, 1, kReadFault), EC_ERRORABORT, kReadFault, kMiB, 2},
        {"failed length", FailingLength(E_ACCESSDENIED), EC_ERRORABORT, E_ACCESSDENIED, 0, 0},
        {"negative length", Claims(-1, 0), EC_ERRORABORT, E_UNEXPECTED, 0, 0},
        {"too long for sample times", Claims(MAX_TIME / UNITS + 1, 0), EC_ERRORABORT,
         HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW), 0, 0},
    };
    vorn::test::TempDir dir;
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / "out.bin";
        Rig rig;
        ASSERT_EQ(rig.Init(out), S_OK);
        ASSERT_EQ(rig.ConnectScripted(c.script), S_OK);
        ASSERT_EQ(rig.Run(), S_OK);
        ASSERT_TRUE(rig.WaitForEvents(1));
        ASSERT_EQ(rig.Stop(), S_OK);
        const std::vector<Event> events = rig.Graph().Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].code, c.code);
        EXPECT_EQ(HRESULT(events[0].p1), c.status);
        EXPECT_TRUE(ReadWholeFile(out) == ScriptedBytes(c.written)) << SizeOf(out);
        EXPECT_EQ(rig.Scripted()->Reads(), c.reads);
    }
}

TEST_F(FileWriterPull, AFailedWriteAbortsTheCopy) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full to fail the writes";
    vorn::test::TempDir dir;
    const std::string in = dir / "in.bin";
    WriteWholeFile(in, Pattern(3 * kMiB, 16));
    Rig rig;
    ASSERT_EQ(rig.Init("/dev/full"), S_OK);
    ASSERT_EQ(rig.ConnectFileSource(in), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(rig.WaitForEvents(1));
    ASSERT_EQ(rig.Stop(), S_OK);
    const std::vector<Event> events = rig.Graph().Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, EC_ERRORABORT);
    EXPECT_TRUE(FAILED(HRESULT(events[0].p1)));
}

// A reader that has nothing more yet keeps its read waiting: Stop and
// BeginFlush must not wait for it, and the end of the flush starts the copy
// over from the start of the file.
TEST_F(FileWriterPull, StopAndFlushEndAReadThatWaitsForData) {
    vorn::test::TempDir dir;
    const std::string out = dir / "out.bin";
    Script script = Whole(8 * kMiB);
    script.waitFrom = kMiB;
    Rig rig;
    ASSERT_EQ(rig.Init(out), S_OK);
    ASSERT_EQ(rig.ConnectScripted(script), S_OK);
    ScriptedReaderSource* reader = rig.Scripted();
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return reader->Waiting() == 1; }));
    EXPECT_TRUE(ReadWholeFile(out) == ScriptedBytes(kMiB));

    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rig.Input()->BeginFlush(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    EXPECT_EQ(reader->Waiting(), 0);
    EXPECT_GE(reader->Flushes(), 1);
    ASSERT_EQ(rig.Input()->EndFlush(), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return reader->Passes() == 2 && reader->Waiting() == 1; }));
    EXPECT_TRUE(ReadWholeFile(out) == ScriptedBytes(kMiB));

    start = std::chrono::steady_clock::now();
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    EXPECT_EQ(reader->Waiting(), 0);
    // Cut off, the stream neither completed nor failed.
    EXPECT_TRUE(rig.Graph().Codes().empty());
    EXPECT_TRUE(ReadWholeFile(out) == ScriptedBytes(kMiB));
}

// The copy that starts over after a flush makes the file the stream as the
// reader has it then, even when that is shorter than what was written.
TEST_F(FileWriterPull, AFlushStartsTheCopyOverOnAnEmptyFile) {
    vorn::test::TempDir dir;
    const std::string out = dir / "out.bin";
    Script script = Whole(3 * kMiB);
    script.waitFrom = 2 * kMiB;
    Rig rig;
    ASSERT_EQ(rig.Init(out), S_OK);
    ASSERT_EQ(rig.ConnectScripted(script), S_OK);
    ScriptedReaderSource* reader = rig.Scripted();
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return reader->Waiting() == 1; }));
    ASSERT_EQ(SizeOf(out), 2 * kMiB);
    ASSERT_EQ(rig.Input()->BeginFlush(), S_OK);
    reader->SetHas(kMiB / 2);
    ASSERT_EQ(rig.Input()->EndFlush(), S_OK);
    ASSERT_TRUE(rig.WaitForEvents(1));
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_EQ(rig.Graph().Codes(), std::vector<LONG>{EC_COMPLETE});
    EXPECT_EQ(reader->Passes(), 2);
    EXPECT_TRUE(ReadWholeFile(out) == ScriptedBytes(kMiB / 2)) << SizeOf(out);
}

TEST_F(FileWriterPull, StopDuringALargeCopyFromTheFileSourceIsPrompt) {
    vorn::test::TempDir dir;
    const std::string in = dir / "in.bin", out = dir / "out.bin";
    // Sparse: large without filling the disk or taking long to make.
    constexpr LONGLONG kSize = 1024 * kMiB;
    WriteWholeFile(in, {});
    fs::resize_file(in, uintmax_t(kSize));
    Rig rig;
    ASSERT_EQ(rig.Init(out), S_OK);
    ASSERT_EQ(rig.ConnectFileSource(in), S_OK);
    ASSERT_EQ(rig.Run(), S_OK);
    ASSERT_TRUE(WaitUntil([&] { return SizeOf(out) > 0; }));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    // Stop came right after the first chunk landed; the copy, a thousand
    // chunks long, was cut off there and neither completed nor failed.
    const LONGLONG written = SizeOf(out);
    EXPECT_GT(written, 0);
    EXPECT_LT(written, kSize);
    EXPECT_TRUE(rig.Graph().Codes().empty());
    fs::remove(out);
}

}  // namespace
