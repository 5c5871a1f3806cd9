// CAsyncOutputPin: the file source's output pin "Output", an IAsyncReader
// over the loaded file (CSourceFile); see CAsyncReaderPin for connecting,
// requests and flushing.
//
// The pin offers the one media type the filter chose when it loaded its file
// and accepts only types with that major type and subtype.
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
// The reader needs no alignment (1): positions, lengths and buffers are
// never VFW_E_BADALIGN. Length's total and available are both the file's
// size: the file is whole.
//
// Reads never wait, so Request reads under the pin's queue lock: a sample
// read before the reader's BeginFlush is queued before BeginFlush returns.
// The queue lock is taken before CSourceFile's lock, after the filter lock.
#pragma once

#include "platform/dshow/base/asyncreaderpin.h"
#include "platform/dshow/runtime/sourcefile.h"
#include "streams.h"

class CAsyncFileSource;

class CAsyncOutputPin : public CAsyncReaderPin {
public:
    CAsyncOutputPin(CAsyncFileSource* pFilter, CCritSec* pLock, CSourceFile* pFile, HRESULT* phr);

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;

protected:
    IAsyncReader* AsyncReader() override { return &m_reader; }
    HRESULT ReadRange(LONGLONG llPosition, LONG lLength, BYTE* pBuffer, LONG* pcbRead) override;
    HRESULT ReadLength(LONGLONG* pTotal, LONGLONG* pAvailable) override;

private:
    CAsyncFileSource* const m_pSource;
    CSourceFile* const m_pFile;
    TReader<IAsyncReader> m_reader;
};
