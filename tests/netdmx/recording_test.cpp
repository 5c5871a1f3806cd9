// Recording the received stream into a stored stream file while the filter
// runs, and the file name property that controls it.
#include <fstream>
#include <iterator>

#include "tests/netdmx/dmxtest.h"
#include "netdmx/netdmx.h"
#include "tests/support/testsupport.h"

namespace dmxtest {
namespace {

constexpr int64_t kSecond = 10000000;
const HRESULT kStorageFacility = (HRESULT)0x80030000;

Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

BSTR Bstr(const std::string& text) {
    std::u16string wide(text.begin(), text.end());
    return SysAllocStringLen(wide.data(), (UINT)wide.size());
}

class Recording : public DmxTest {
protected:
    // A live source: the header phase reads `first`; after Run the stream
    // goes on with a message, bytes that are no packet and a new header
    // group, from which the recording starts.
    void SetUp() override {
        DmxTest::SetUp();
        StreamWriter w;
        TwoStreams(w, kSecond, 1);
        m_first = w.bytes();
        StreamWriter later(w.nextSequence());
        later.Message(u"before the header: not recorded");
        later.Raw({1, 2, 3, 'Z', 'K', 'S', 'F', 9});
        m_recordedFrom = later.bytes().size();
        TwoStreams(later, kSecond, 2, 1);
        m_cutAt = later.bytes().size();
        for (int n = 3; n < 5; n++) {
            const int64_t start = kSecond + n * 400000;
            later.Sample(0, kTimes, start, 400000, SampleData(0, n, 300 + (size_t)n * 13));
            later.Sample(1, kSync | kTimes, start, 400000, SampleData(1, n, 40 + (size_t)n));
        }
        later.Message(u"recorded");
        later.EndOfStream();
        m_later = later.bytes();
    }

    std::unique_ptr<DmxChain> LiveChain(const std::string& file) {
        ReaderScript script;
        script.live = true;
        script.bytes = m_first;
        Append(script.bytes, m_later);
        script.arrived = m_first.size();
        script.total = (LONGLONG)1 << 36;
        auto chain = std::make_unique<DmxChain>(script);
        EXPECT_EQ(chain->ConnectInput(), S_OK);
        EXPECT_EQ(chain->ConnectAllOutputs(), S_OK);
        // The reader no longer holds `first` once the header phase has read
        // it: the pull starts at the live edge, before `later`.
        chain->source->SetWindowStart((LONGLONG)m_first.size());
        Ref<IQVNetDmx> automation;
        chain->dmx->QueryInterface(IID_IQVNetDmx, (void**)automation.Out());
        BSTR name = Bstr(file);
        EXPECT_EQ(automation->put_OutputFileName(name), S_OK);
        SysFreeString(name);
        return chain;
    }

    Bytes Recorded() const { return Bytes(m_later.begin() + (long)m_recordedFrom, m_later.end()); }

    vorn::test::TempDir m_dir;
    Bytes m_first;
    Bytes m_later;
    size_t m_recordedFrom = 0;
    // Where the first part of `later` (the header group and two samples of
    // each stream) ends.
    size_t m_cutAt = 0;
};

TEST_F(Recording, WhileRunningEveryPacketFromTheFirstHeaderOnIsWritten) {
    const std::string file = m_dir / "recorded.zks";
    auto chain = LiveChain(file);
    ASSERT_EQ(chain->Pause(), S_OK);
    ASSERT_EQ(chain->Run(), S_OK);
    chain->source->Arrive(m_later.size());
    chain->source->EndLive();
    ASSERT_TRUE(chain->Sink(0)->WaitForEndOfStream(kWaitMs));
    ASSERT_TRUE(chain->Sink(1)->WaitForEndOfStream(kWaitMs));
    const auto video = chain->Sink(0)->Samples();
    const auto audio = chain->Sink(1)->Samples();
    ASSERT_EQ(chain->Stop(), S_OK);
    EXPECT_EQ(ReadFile(file), Recorded());

    // The recording plays back to the same samples.
    ReaderScript script;
    script.bytes = ReadFile(file);
    DmxChain playback(script);
    ASSERT_EQ(playback.ConnectInput(), S_OK);
    ASSERT_EQ(playback.ConnectAllOutputs(), S_OK);
    ASSERT_EQ(playback.Run(), S_OK);
    ASSERT_TRUE(playback.Sink(0)->WaitForEndOfStream(kWaitMs));
    ASSERT_TRUE(playback.Sink(1)->WaitForEndOfStream(kWaitMs));
    playback.Stop();
    // Live, the pull met no header before `later`'s: that one set the base
    // time, 0.1 s before its own, as a live start does; stored, the header
    // phase takes the header's base time as it is.
    std::vector<ExpectedSample> liveVideo = TwoStreamsExpected(0, 4, 1);
    for (ExpectedSample& sample : liveVideo) {
        sample.start += 1000000;
        sample.stop += 1000000;
    }
    ExpectSamples(video, liveVideo, "live video");
    ExpectSamples(playback.Sink(0)->Samples(), TwoStreamsExpected(0, 4, 1), "recorded video");
    ExpectSamples(playback.Sink(1)->Samples(), TwoStreamsExpected(1, 4, 1), "recorded audio");
    EXPECT_EQ(audio.size(), playback.Sink(1)->Samples().size());
}

TEST_F(Recording, NothingIsRecordedWhilePaused) {
    const std::string file = m_dir / "paused.zks";
    StreamWriter w;
    TwoStreams(w, 0, 3);
    ReaderScript script;
    script.bytes = w.bytes();
    DmxChain chain(script);
    ASSERT_EQ(chain.ConnectInput(), S_OK);
    ASSERT_EQ(chain.ConnectAllOutputs(), S_OK);
    Ref<IQVNetDmx> automation;
    ASSERT_EQ(chain.dmx->QueryInterface(IID_IQVNetDmx, (void**)automation.Out()), S_OK);
    BSTR name = Bstr(file);
    ASSERT_EQ(automation->put_OutputFileName(name), S_OK);
    SysFreeString(name);
    // A stored file is pulled from Pause on: all of it passes while paused.
    ASSERT_EQ(chain.Pause(), S_OK);
    ASSERT_TRUE(chain.Sink(0)->WaitForEndOfStream(kWaitMs));
    ASSERT_EQ(chain.Stop(), S_OK);
    std::ifstream in(file);
    EXPECT_FALSE(in.good());
}

TEST_F(Recording, AFileThatCannotBeWrittenAbortsThePull) {
    struct FailCase {
        const char* name;
        std::string file;
        HRESULT hr;
    };
    const FailCase cases[] = {
        {"a folder that does not exist", m_dir / "missing/recorded.zks", kStorageFacility + ERROR_PATH_NOT_FOUND},
        {"a full medium", "/dev/full", kStorageFacility + ERROR_DISK_FULL},
    };
    for (const FailCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto chain = LiveChain(c.file);
        ASSERT_EQ(chain->Run(), S_OK);
        chain->source->Arrive(m_later.size());
        chain->source->EndLive();
        Event event = {};
        ASSERT_TRUE(chain->graph.WaitForEvent(EC_ERRORABORT, kWaitMs, &event));
        EXPECT_EQ((HRESULT)event.p1, c.hr);
        // The pull ended at the header: nothing was delivered after it, the
        // outputs' streams end, and the failure is reported once, though it
        // both failed the write and ended the pull.
        EXPECT_TRUE(chain->Sink(0)->WaitForEndOfStream(kWaitMs));
        EXPECT_TRUE(chain->Sink(0)->Samples().empty());
        EXPECT_EQ(chain->Sink(0)->EndOfStreamCount(), 1);
        size_t aborts = 0;
        for (const Event& e : chain->graph.Events()) aborts += e.code == EC_ERRORABORT;
        EXPECT_EQ(aborts, 1u);
        chain->Stop();
    }
}

TEST_F(Recording, WithoutANameNothingIsRecorded) {
    auto chain = LiveChain(m_dir / "first.zks");
    Ref<IQVNetDmx> automation;
    ASSERT_EQ(chain->dmx->QueryInterface(IID_IQVNetDmx, (void**)automation.Out()), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(automation->get_OutputFileName(&name), S_OK);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name, SysStringLen(name)).size(), (m_dir / "first.zks").size());
    SysFreeString(name);
    EXPECT_EQ(automation->ResetToDefaults(), S_OK);
    ASSERT_EQ(automation->get_OutputFileName(&name), S_OK);
    EXPECT_EQ(name, nullptr);
    BSTR empty = SysAllocString(u"");
    EXPECT_EQ(automation->put_OutputFileName(empty), S_OK);
    SysFreeString(empty);
    ASSERT_EQ(automation->get_OutputFileName(&name), S_OK);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(automation->get_OutputFileName(nullptr), E_POINTER);

    ASSERT_EQ(chain->Run(), S_OK);
    chain->source->Arrive(m_later.size());
    chain->source->EndLive();
    ASSERT_TRUE(chain->Sink(0)->WaitForEndOfStream(kWaitMs));
    chain->Stop();
    std::ifstream in(m_dir / "first.zks");
    EXPECT_FALSE(in.good());
}

TEST_F(Recording, AfterResetToDefaultsTheOpenFileReceivesNothingMore) {
    const std::string file = m_dir / "reset.zks";
    auto chain = LiveChain(file);
    Ref<IQVNetDmx> automation;
    ASSERT_EQ(chain->dmx->QueryInterface(IID_IQVNetDmx, (void**)automation.Out()), S_OK);
    ASSERT_EQ(chain->Run(), S_OK);
    chain->source->Arrive(m_cutAt);
    ASSERT_TRUE(chain->Sink(1)->WaitForSamples(2, kWaitMs));
    EXPECT_EQ(automation->ResetToDefaults(), S_OK);
    chain->source->Arrive(m_later.size());
    chain->source->EndLive();
    ASSERT_TRUE(chain->Sink(1)->WaitForEndOfStream(kWaitMs));
    ASSERT_EQ(chain->Stop(), S_OK);
    EXPECT_EQ(ReadFile(file), Bytes(m_later.begin() + (long)m_recordedFrom, m_later.begin() + (long)m_cutAt));
}

// Reaches the error mapping of the recording calls.
class RecordingNetDmx : public CNetDmx {
public:
    RecordingNetDmx() : CNetDmx(nullptr, &m_hr) {}
    using CNetDmx::RecordingError;

private:
    HRESULT m_hr = S_OK;
};

TEST_F(Recording, AFailureWithoutALastErrorIsStillAFailure) {
    SetLastError(0);
    EXPECT_EQ(RecordingNetDmx::RecordingError(), E_FAIL);
    SetLastError(ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(RecordingNetDmx::RecordingError(), kStorageFacility + ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace dmxtest
