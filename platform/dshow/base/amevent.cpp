#include "platform/dshow/base/amevent.h"

CAMEvent::CAMEvent(BOOL fManualReset, HRESULT* phr) {
    m_hEvent = CreateEventA(nullptr, fManualReset, FALSE, nullptr);
    if (m_hEvent == nullptr && phr && SUCCEEDED(*phr)) *phr = E_OUTOFMEMORY;
}

CAMEvent::~CAMEvent() {
    if (m_hEvent) CloseHandle(m_hEvent);
}
