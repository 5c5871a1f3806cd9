// A reference clock on the monotonic counter, for runs without the graph
// manager: only GetTime is served (advises are refused, as a source must
// cope with). Lives on the stack of a test.
#pragma once

#include "tests/support/manualclock.h"

namespace mediatest {

class TestClock : public vorn::test::ManualClock {
public:
    STDMETHODIMP AdviseTime(REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*) override { return E_NOTIMPL; }
    REFERENCE_TIME Now() override;
};

}  // namespace mediatest
