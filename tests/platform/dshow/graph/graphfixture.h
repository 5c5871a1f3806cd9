// The graph manager under test, created through COM after its component is
// registered in this test program's prefix, with the test filters of
// graphtestfilters.h registered by merit in the filter mapper: the
// platform's mapper once it is registered (vorn-regsvr --all), else the
// fake of fakemapper.h.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/atl/comptr.h"
#include "tests/platform/dshow/graph/graphtestfilters.h"

namespace graphtest {

// Class identifiers of the test filters.
extern const CLSID CLSID_Src, CLSID_SinkA, CLSID_SinkB, CLSID_TransHigh, CLSID_TransLow, CLSID_TransDead,
    CLSID_TransNever, CLSID_SrcD, CLSID_Splitter, CLSID_FileSrcExt, CLSID_FileSrcBytes;

const FilterDesc& DescOf(REFCLSID clsid);

class GraphTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // Registers (again) a test filter in the mapper with this merit.
    static void SetMerit(REFCLSID clsid, DWORD merit);

    // A new test filter added to the graph under its described name.
    TestFilter* Add(REFCLSID clsid);
    static IPin* PinOf(TestFilter* pFilter, int n);
    // Class identifiers of the graph's filters, in the graph's order.
    std::vector<CLSID> ClassesInGraph();
    // The graph's filters of one class, as test filters (no references).
    std::vector<TestFilter*> FiltersOf(REFCLSID clsid);

    CComPtr<IGraphBuilder> m_graph;
    std::vector<CComPtr<IBaseFilter>> m_added;
};

}  // namespace graphtest
