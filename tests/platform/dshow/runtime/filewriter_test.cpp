// The file writer: samples land at the byte offsets of their time stamps,
// the file's life follows the filter's state, end of stream completes, and
// a file copied through the file source comes out byte for byte.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/platform/dshow/runtime/testfilters.h"
#include "tests/support/testsupport.h"

namespace {

using namespace dshowrt;

std::vector<BYTE> Bytes(const std::string& text) { return std::vector<BYTE>(text.begin(), text.end()); }

// A file writer with its input pin and a PushSource, writing to out.bin in a temporary directory;
// the file appears only once the writer is paused or run.
class FileWriter : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        ASSERT_EQ(Create(CLSID_FileWriter, &m_writer), S_OK);
        ASSERT_EQ(m_writer.As(&m_sink), S_OK);
        m_input = FindPin(m_writer.Get(), PINDIR_INPUT);
        ASSERT_TRUE(m_input);
        // A raw pointer that owns the reference taken here; TearDown stops and disconnects it
        // before Release.
        m_source = new PushSource;
        m_source->AddRef();
        m_path = m_dir / "out.bin";
    }
    void TearDown() override {
        // Teardown order: the writer is stopped and leaves any graph, then the source is stopped,
        // disconnected and released, and last the input pin is disconnected.
        if (m_writer) {
            m_writer->Stop();
            m_writer->JoinFilterGraph(nullptr, nullptr);
        }
        if (m_source) {
            m_source->Stop();
            m_source->Pin()->Disconnect();
            m_source->Release();
        }
        if (m_input) m_input->Disconnect();
        m_input.Reset();
        m_sink.Reset();
        m_writer.Reset();
        RuntimeTest::TearDown();
    }
    // Source connected to the writer, the file named, both running.
    void Start(DWORD mode = 0) {
        // The pins are connected before the mode and the file name are set, and the writer runs
        // before the source starts sending.
        ASSERT_EQ(m_source->Pin()->Connect(m_input.Get(), nullptr), S_OK);
        ComPtr<IFileSinkFilter2> sink2;
        ASSERT_EQ(m_writer.As(&sink2), S_OK);
        // Mode 0 keeps an existing file's bytes, while AM_FILE_OVERWRITE starts the file from
        // empty, as ModeDecidesWhetherAnExistingFileIsDestroyed shows.
        ASSERT_EQ(sink2->SetMode(mode), S_OK);
        ASSERT_EQ(m_sink->SetFileName(U16(m_path).c_str(), nullptr), S_OK);
        ASSERT_EQ(m_writer->Run(0), S_OK);
        ASSERT_EQ(m_source->Run(0), S_OK);
    }
    // The offset is the byte position the sample's time stamp carries; nullopt sends a sample with
    // no time.
    HRESULT Send(const std::string& text, std::optional<LONGLONG> offset) {
        return m_source->Pin()->Send(reinterpret_cast<const BYTE*>(text.data()), LONG(text.size()), offset);
    }
    void StopBoth() {
        ASSERT_EQ(m_source->Stop(), S_OK);
        ASSERT_EQ(m_writer->Stop(), S_OK);
    }

    vorn::test::TempDir m_dir;
    std::string m_path;
    ComPtr<IBaseFilter> m_writer;
    ComPtr<IFileSinkFilter> m_sink;
    ComPtr<IPin> m_input;
    PushSource* m_source = nullptr;
};

TEST_F(FileWriter, WritesEachSampleAtItsByteOffset) {
    Start();
    // Samples arrive out of order and overlap: "cd" at 2 overwrites part of "ABCD", and the
    // untimed samples append after the highest end so far, 12, giving "ABcdEFGHIJKLMNOP".
    EXPECT_EQ(Send("IJKL", 8), S_OK);
    EXPECT_EQ(Send("ABCD", 0), S_OK);
    EXPECT_EQ(Send("EFGH", 4), S_OK);
    EXPECT_EQ(Send("cd", 2), S_OK);
    // Untimed samples go to the current end.
    EXPECT_EQ(Send("MN", std::nullopt), S_OK);
    EXPECT_EQ(Send("OP", std::nullopt), S_OK);
    // A negative offset is refused and writes nothing.
    EXPECT_EQ(Send("x", -1), E_INVALIDARG);
    StopBoth();
    EXPECT_EQ(ReadWholeFile(m_path), Bytes("ABcdEFGHIJKLMNOP"));
}

// Upstream is asked for large buffers (a multiplexer then hands over whole
// packets, one write each) but keeps its own choice of how many.
TEST_F(FileWriter, AsksForLargeBuffersOnly) {
    ComPtr<IMemInputPin> mem;
    ASSERT_EQ(m_input.As(&mem), S_OK);
    ALLOCATOR_PROPERTIES props = {};
    ASSERT_EQ(mem->GetAllocatorRequirements(&props), S_OK);
    EXPECT_GE(props.cbBuffer, 256 * 1024);
    // No buffer count and no prefix are asked for.
    EXPECT_EQ(props.cBuffers, 0);
    EXPECT_EQ(props.cbPrefix, 0);
}

TEST_F(FileWriter, OffsetsBeyondFourGigabytesWork) {
    // 5 GiB + 1 does not fit in 32 bits; the untimed "end" lands right after "far", so the file is
    // kOffset + 6 bytes long.
    constexpr LONGLONG kOffset = 5LL * 1024 * 1024 * 1024 + 1;
    Start();
    ASSERT_EQ(Send("far", kOffset), S_OK);
    ASSERT_EQ(Send("end", std::nullopt), S_OK);
    StopBoth();
    EXPECT_EQ(std::filesystem::file_size(m_path), uintmax_t(kOffset + 6));
    std::ifstream in(m_path, std::ios::binary);
    in.seekg(kOffset);
    char text[7] = {};
    in.read(text, 6);
    EXPECT_EQ(std::string(text), "farend");
    in.close();
    // The large file is removed as soon as it has been checked.
    std::filesystem::remove(m_path);
}

TEST_F(FileWriter, ModeDecidesWhetherAnExistingFileIsDestroyed) {
    // Both modes start from the same 10-byte file. Mode 0 writes "ab" into it at offset 2, giving
    // "01ab456789". AM_FILE_OVERWRITE starts from an empty file, so bytes 0 and 1 are zero and the
    // length is 4.
    for (DWORD mode : {DWORD(0), DWORD(AM_FILE_OVERWRITE)}) {
        SCOPED_TRACE(mode);
        WriteWholeFile(m_path, Bytes("0123456789"));
        Start(mode);
        EXPECT_EQ(Send("ab", 2), S_OK);
        StopBoth();
        // Both sides are disconnected so the next round's Start can connect again.
        ASSERT_EQ(m_source->Pin()->Disconnect(), S_OK);
        ASSERT_EQ(m_input->Disconnect(), S_OK);
        EXPECT_EQ(ReadWholeFile(m_path), mode ? Bytes(std::string("\0\0ab", 4)) : Bytes("01ab456789"));
    }
}

TEST_F(FileWriter, TheFileIsOpenOnlyWhileTheFilterIsActive) {
    // With no file name set, Pause fails.
    EXPECT_EQ(m_writer->Pause(), E_FAIL);
    EXPECT_EQ(m_sink->SetFileName(nullptr, nullptr), E_POINTER);
    EXPECT_EQ(m_sink->SetFileName(u"", nullptr), E_INVALIDARG);
    // SetFileName accepts a path in a missing directory; the failure only shows when Pause tries
    // to open the file, and the filter stays stopped.
    EXPECT_EQ(m_sink->SetFileName(U16(m_dir / "no/such/dir/out.bin").c_str(), nullptr), S_OK);
    EXPECT_TRUE(FAILED(m_writer->Pause()));
    FILTER_STATE state;
    EXPECT_EQ(m_writer->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);

    CMediaType type(&MEDIATYPE_Stream);
    ASSERT_EQ(m_sink->SetFileName(U16(m_path).c_str(), &type), S_OK);
    // Setting the name creates nothing; the file appears on Pause.
    EXPECT_FALSE(std::filesystem::exists(m_path));
    ASSERT_EQ(m_writer->Pause(), S_OK);
    EXPECT_TRUE(std::filesystem::exists(m_path));
    // The name cannot change while the filter is paused.
    EXPECT_EQ(m_sink->SetFileName(U16(m_dir / "other.bin").c_str(), nullptr), VFW_E_NOT_STOPPED);
    LPOLESTR name = nullptr;
    AM_MEDIA_TYPE mt;
    ASSERT_EQ(m_sink->GetCurFile(&name, &mt), S_OK);
    EXPECT_EQ(std::u16string(name), U16(m_path));
    EXPECT_EQ(mt.majortype, MEDIATYPE_Stream);
    CoTaskMemFree(name);
    FreeMediaType(mt);
    ASSERT_EQ(m_writer->Stop(), S_OK);
    // Closed: another writer may take the file over at once.
    std::filesystem::remove(m_path);
    EXPECT_FALSE(std::filesystem::exists(m_path));
}

TEST_F(FileWriter, EndOfStreamCompletesWhenRunning) {
    // FakeGraph records the event codes the writer sends to it.
    FakeGraph graph;
    ASSERT_EQ(m_writer->JoinFilterGraph(&graph, u"writer"), S_OK);
    ASSERT_EQ(m_source->Pin()->Connect(m_input.Get(), nullptr), S_OK);
    ASSERT_EQ(m_sink->SetFileName(U16(m_path).c_str(), nullptr), S_OK);

    // Paused: the completion waits for Run.
    ASSERT_EQ(m_writer->Pause(), S_OK);
    ASSERT_EQ(m_input->EndOfStream(), S_OK);
    EXPECT_TRUE(graph.Codes().empty());
    ASSERT_EQ(m_writer->Run(0), S_OK);
    EXPECT_EQ(graph.Codes(), std::vector<LONG>{EC_COMPLETE});

    // Running: at once.
    ASSERT_EQ(m_input->EndOfStream(), S_OK);
    EXPECT_EQ(graph.Codes(), (std::vector<LONG>{EC_COMPLETE, EC_COMPLETE}));

    // Stopping, and flushing, forget a completion that has not been sent.
    for (int path = 0; path < 2; path++) {
        ASSERT_EQ(m_writer->Pause(), S_OK);
        ASSERT_EQ(m_input->EndOfStream(), S_OK);
        if (path == 0) {
            ASSERT_EQ(m_writer->Stop(), S_OK);
        } else {
            ASSERT_EQ(m_input->BeginFlush(), S_OK);
            ASSERT_EQ(m_input->EndFlush(), S_OK);
        }
        ASSERT_EQ(m_writer->Run(0), S_OK);
        EXPECT_EQ(graph.Codes().size(), 2u);
    }
    // Nothing to report while stopped.
    ASSERT_EQ(m_writer->Stop(), S_OK);
    // End of stream while stopped is accepted, but Run does not report it afterwards.
    ASSERT_EQ(m_input->EndOfStream(), S_OK);
    ASSERT_EQ(m_writer->Run(0), S_OK);
    EXPECT_EQ(graph.Codes().size(), 2u);
    m_writer->JoinFilterGraph(nullptr, nullptr);
}

// Parameterised by the size of the file to copy.
class FileCopy : public RuntimeTest, public ::testing::WithParamInterface<size_t> {};

// Source -> pull-to-push adapter -> writer, as a graph would run them.
TEST_P(FileCopy, ComesOutByteForByte) {
    vorn::test::TempDir dir;
    // The sizes are 0, 1, one under the 4096-byte chunk, exactly one chunk, and over 1 MiB with a
    // 7-byte tail, so the last chunk is absent, short or full.
    const std::vector<BYTE> data = Pattern(GetParam(), 7);
    const std::string in = dir / "in.bin", out = dir / "out.bin";
    WriteWholeFile(in, data);

    ComPtr<IBaseFilter> source, writer;
    ComPtr<IFileSourceFilter> load;
    ComPtr<IFileSinkFilter> save;
    ASSERT_EQ(Create(CLSID_AsyncReader, &source), S_OK);
    ASSERT_EQ(Create(CLSID_FileWriter, &writer), S_OK);
    ASSERT_EQ(source.As(&load), S_OK);
    ASSERT_EQ(writer.As(&save), S_OK);
    ASSERT_EQ(load->Load(U16(in).c_str(), nullptr), S_OK);
    ASSERT_EQ(save->SetFileName(U16(out).c_str(), nullptr), S_OK);
    // A raw pointer that owns the reference taken here; it is released only after all four pins
    // are disconnected.
    PullToPush* adapter = new PullToPush;
    adapter->AddRef();
    adapter->Out()->m_cbBuffer = 4096;
    FakeGraph graph;
    ASSERT_EQ(writer->JoinFilterGraph(&graph, u"writer"), S_OK);

    ComPtr<IPin> sourceOut = FindPin(source.Get(), PINDIR_OUTPUT), writerIn = FindPin(writer.Get(), PINDIR_INPUT);
    ASSERT_EQ(sourceOut->Connect(adapter->In(), nullptr), S_OK);
    ASSERT_EQ(adapter->Out()->Connect(writerIn.Get(), nullptr), S_OK);
    // The filters are run from downstream up: writer, then adapter, then source.
    ASSERT_EQ(writer->Run(0), S_OK);
    ASSERT_EQ(adapter->Run(0), S_OK);
    ASSERT_EQ(source->Run(0), S_OK);
    // The adapter pulls 4096-byte chunks from the source and pushes them to the writer; the single
    // EC_COMPLETE afterwards shows the writer got end of stream once.
    EXPECT_EQ(adapter->Copy(4096), S_OK);
    EXPECT_EQ(graph.Codes(), std::vector<LONG>{EC_COMPLETE});
    // Everything is stopped and disconnected on both sides of each connection before the adapter
    // is released and the output file is read.
    source->Stop();
    adapter->Stop();
    writer->Stop();
    writer->JoinFilterGraph(nullptr, nullptr);
    sourceOut->Disconnect();
    adapter->In()->Disconnect();
    adapter->Out()->Disconnect();
    writerIn->Disconnect();
    adapter->Release();

    EXPECT_TRUE(ReadWholeFile(out) == data);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FileCopy,
                         ::testing::Values(size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(1024 * 1024 + 7)));

}  // namespace
