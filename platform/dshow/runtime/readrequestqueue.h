// CReadRequestQueue: the reading side of the file source's IAsyncReader.
//
// Positions and lengths. A sample asks for the bytes from its start time to
// its stop time, each a byte offset times 10,000,000 (UNITS), stop
// exclusive. Samples without both times give VFW_E_SAMPLE_TIME_NOT_SET; a
// negative start or a stop before the start E_INVALIDARG; more bytes than
// the sample's buffer holds VFW_E_BUFFER_OVERFLOW. The reader needs no
// alignment (1): positions, lengths and buffers are never VFW_E_BADALIGN.
//
// The one rule for the end of the file, for every kind of read:
// - a read that lies inside the file returns all its bytes with S_OK;
// - a read that starts inside the file and runs past its end returns the
//   bytes up to the end with S_FALSE; a sample then has its actual data
//   length set to that count and its stop time moved back to the end;
// - a read of at least one byte that starts at or beyond the end returns
//   HRESULT_FROM_WIN32(ERROR_HANDLE_EOF) and no bytes; a sample then has an
//   actual data length of 0 and its stop time equal to its start time
//   (Request refuses such a sample at once, as documented, and queues
//   nothing);
// - a read of zero bytes returns S_OK wherever it starts.
//
// Requests complete synchronously: Request reads at once and queues the
// sample with the read's result, which WaitForNext hands back in request
// order. Between BeginFlush and EndFlush, Request fails with
// VFW_E_WRONG_STATE and WaitForNext does not wait: it hands back a queued
// sample (with VFW_E_WRONG_STATE) or, when none is left, NULL with
// VFW_E_WRONG_STATE, so that a caller can collect its samples.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "sourcefile.h"
#include "strmif.h"

class CReadRequestQueue {
public:
    explicit CReadRequestQueue(CSourceFile* pFile) : m_pFile(pFile) {}

    HRESULT Request(IMediaSample* pSample, DWORD_PTR dwUser);
    // VFW_E_TIMEOUT, with *ppSample NULL, when nothing completes in time.
    HRESULT WaitForNext(DWORD dwTimeout, IMediaSample** ppSample, DWORD_PTR* pdwUser);
    HRESULT SyncReadAligned(IMediaSample* pSample);
    HRESULT SyncRead(LONGLONG llPosition, LONG lLength, BYTE* pBuffer);
    HRESULT Length(LONGLONG* pTotal, LONGLONG* pAvailable);
    HRESULT BeginFlush();
    HRESULT EndFlush();

private:
    struct Completed {
        IMediaSample* pSample;
        DWORD_PTR dwUser;
        HRESULT hr;
    };

    // The end-of-file rule above, for lLength bytes at llPosition.
    HRESULT ReadAt(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* pcbRead);
    // Checks a sample's request and reads it; S_FALSE and the sample's times
    // and length as described above.
    HRESULT ReadSample(IMediaSample* pSample);

    CSourceFile* const m_pFile;
    // Guards m_completed and m_bFlushing. Request holds it across its read,
    // so that a sample read before BeginFlush is queued before BeginFlush
    // returns. Taken before CSourceFile's lock, after the filter lock.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Completed> m_completed;
    bool m_bFlushing = false;
};
