// IStreamingAsyncReader: what a live network reader upstream of the
// demultiplexer offers beside IAsyncReader. Its presence is what makes the
// demultiplexer treat its source as live: the pull then starts at Run rather
// than at Pause, reads whatever has arrived with a short time-out, and starts
// near the newest data instead of at position 0.
//
// What the demultiplexer relies on:
// - Length's total, times 10^7, is the end of the pull, so it stays at or
//   below 922337203685; its available count is what has arrived so far.
// - After the reader's BeginFlush, ReadData returns at once with a failure
//   other than the time-out code, so that a stop need not wait out the retry
//   window.
// - Request, SyncRead and SyncReadAligned are not used while this interface
//   is present.
#pragma once

#include "strmif.h"
#include "interfaces/vornids.h"

struct IStreamingAsyncReader : public IAsyncReader {
    // Up to lLength bytes from llPosition that have arrived, at once; the
    // count in *plRead.
    STDMETHOD(ReadAvailable)(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead) PURE;
    // Waits up to ulTimeoutMs for data at llPosition.
    // HRESULT_FROM_WIN32(WSAETIMEDOUT): nothing arrived in that time;
    // HRESULT_FROM_WIN32(ERROR_HANDLE_EOF): the stream ended; success:
    // *plRead bytes were written (possibly 0).
    STDMETHOD(ReadData)(ULONG ulTimeoutMs, LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* plRead) PURE;
    // Called once before each scan for the live edge, before Length.
    STDMETHOD(PrepareLiveRead)() PURE;
};
VORN_INTERFACE_IID(IStreamingAsyncReader, IID_IStreamingAsyncReader);
