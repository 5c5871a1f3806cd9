// CPipeline: the graph that vorn-graph builds and runs. Neighbours on the
// command line are connected output by output, each output to a free input
// pin of the next filter (a multiplexer makes a new one as each connects),
// directly or through registered filters by merit; before `dump` each
// output gets a dump sink of its own. Pins are read afresh after every
// connection, because filters create pins while they connect.
#pragma once

#include <csignal>
#include <string>

#include "tools/vorn-graph/commandline.h"
#include "platform/atl/comptr.h"
#include "strmif.h"

class CPipeline {
public:
    // *pWhat names the step that failed.
    HRESULT Create(std::string* pWhat);
    // Sets the graph's site (before filters are added); for the key callback
    // of --key-file.
    HRESULT SetSite(IUnknown* pSite, std::string* pWhat);
    // Whether dump sinks added from now on print each sample's CRC-32.
    void SetDumpCrc(bool bCrc) { m_bDumpCrc = bCrc; }
    HRESULT Build(const std::vector<CCommandLine::Element>& elements, std::string* pWhat);
    // Renders a file: with bDump every stream that no registered filter
    // takes further ends in a dump sink.
    // Properties: set on the source filter before it loads the file, which
    // then comes from the protocol's "Source Filter" (HKCR\\<scheme>).
    HRESULT BuildRender(const std::string& file, const std::vector<std::pair<std::string, std::string>>& properties,
                        bool bDump, std::string* pWhat);
    // Runs until EC_COMPLETE, an error event, *pStop or the time limit
    // (0: none); prints each event on standard error. Stops the graph.
    HRESULT Run(unsigned seconds, const volatile sig_atomic_t* pStop, std::string* pWhat);

private:
    HRESULT AddProtocolSource(const std::string& file,
                              const std::vector<std::pair<std::string, std::string>>& properties,
                              IBaseFilter** ppSource, std::string* pWhat);
    HRESULT SetProperties(IBaseFilter* pFilter, const std::string& filter,
                          const std::vector<std::pair<std::string, std::string>>& properties, std::string* pWhat);
    HRESULT AddElement(const CCommandLine::Element& element, IBaseFilter** ppFilter, std::string* pWhat);
    HRESULT ConnectNeighbours(IBaseFilter* pUp, const std::string& upName, IBaseFilter* pDown,
                              const std::string& downName, std::string* pWhat);
    HRESULT AddDump(IPin* pOut);
    // *pWhy: which filter refused the stream, when one did.
    HRESULT RenderOrDump(IPin* pOut, int depth, std::string* pWhy);

    CComPtr<IGraphBuilder> m_graph;
    // What a rendered graph plays, for the messages about it.
    std::string m_source;
    bool m_bDumpCrc = true;
};
