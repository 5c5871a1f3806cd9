// A media file source made from its component (loaded once, not through
// the registry), with a recording sink on every output pin, driven through
// the filter states without the graph manager, as the graph would: sinks
// before the source on Pause, Run and Stop. A fake graph collects the
// events the filters send.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/atl/comptr.h"
#include "tests/support/fakegraph.h"
#include "tests/support/recordingsink.h"
#include "streams.h"
#include "vornmedia.h"

namespace mediatest {

using vorn::test::ReceivedSample;
using vorn::test::RecordingSink;

// A new media file source from the component's class factory.
HRESULT CreateMediaFileSource(IBaseFilter** ppFilter);

using vorn::test::GraphEvent;

class SourceHarness {
public:
    SourceHarness();
    ~SourceHarness();

    IBaseFilter* Source() const { return m_source; }
    HRESULT Load(const std::string& path);
    std::vector<CComPtr<IPin>> OutputPins();
    // Connects output pin i to a new sink, with the given type or by
    // agreement.
    HRESULT Connect(size_t pin, const AM_MEDIA_TYPE* pmt = nullptr);
    // Connects every output pin that is not connected yet.
    void ConnectAll();
    RecordingSink* Sink(size_t pin) const { return m_sinks.at(pin).get(); }
    size_t SinkCount() const { return m_sinks.size(); }

    // Given to every filter (NULL: none).
    void SetClock(IReferenceClock* pClock);
    HRESULT SetLive(LONG live);
    HRESULT Pause();
    HRESULT Run(REFERENCE_TIME tStart);
    HRESULT Stop();
    // True when every connected sink saw `count` ends of stream within
    // timeout.
    bool WaitForEndOfStream(std::chrono::milliseconds timeout, int count = 1);
    std::vector<GraphEvent> Events() { return m_graph.Events(); }

private:
    struct SinkRelease {
        void operator()(RecordingSink* p) const { p->Release(); }
    };

    vorn::test::FakeGraph m_graph;
    CComPtr<IBaseFilter> m_source;
    // Entry i is the sink of output pin i, or empty.
    std::vector<std::unique_ptr<RecordingSink, SinkRelease>> m_sinks;
};

}  // namespace mediatest
