// CFileWriter: the file writer, "File writer" (CLSID_FileWriter). Its one
// input pin "in" takes any media type, from a pin that pushes or from one
// that is read (see below).
//
// Pushed samples: each sample's bytes go to the byte offset that the
// sample's start time gives (the time stamps are byte offsets, not times); a
// sample without times goes to the current end (the furthest byte written or
// found in the file). Offsets are 64-bit.
//
// A pulled stream: when the upstream pin answers IAsyncReader while
// connecting, the pin reads it instead (CFileWriterPuller) and refuses pushed
// samples and EndOfStream (E_UNEXPECTED). Whenever the filter leaves
// Stopped, a worker thread copies the whole stream into the file, each chunk
// at the offset it was read from, and then ends it as EndOfStream does. The
// file is then the stream and nothing else: it is emptied when opened,
// whatever the mode (a pulled stream has no offsets of its own that could
// leave other bytes in place), and again when a flush ends, after which the
// copy starts over from offset 0 (a flush drops what was being written, and
// the stream has no later part to continue with). Stop and BeginFlush end a
// copy between two chunks and flush the reader, so that a read that waits
// for data returns. A failure of the reader or of a write is reported as
// EC_ERRORABORT and ends the copy, without EC_COMPLETE.
//
// The file is named with IFileSinkFilter::SetFileName while stopped, and is
// opened when the filter leaves Stopped and closed when it stops again. As
// IFileSinkFilter2::SetMode documents, mode 0 (the default) leaves an
// existing file alone: its bytes stay where no sample overwrites them; mode
// AM_FILE_OVERWRITE destroys it (truncates it to 0) when it is opened.
// Pausing without a file name fails with E_FAIL; a file that cannot be
// opened fails the pause with the platform's error.
//
// End of stream: when the input pin gets EndOfStream, or a pulled copy ends,
// the file is flushed and EC_COMPLETE goes to the graph, at once when
// running, otherwise when the filter next runs (as renderers do); stopping
// or flushing forgets it.
//
// A sample that cannot be written (a negative offset, a write error) is
// refused with that error, and a write error is also reported to the graph as
// EC_ERRORABORT.
//
// Locking, outermost first:
// - m_csFilter, the filter lock (also the pin's): state changes, connection
//   and flush calls, and the pull worker's start and stop, which waits for
//   the worker; the worker therefore never takes it;
// - m_csReceive: the file handle and the end position, and serialises the
//   writes of the streaming thread or the pull worker;
// - m_csEnd: the completion that waits for Run; nothing is called with it
//   held.
// Receive and the pull worker take only the two inner locks, never both at
// once.
#pragma once

#include <string>

#include "platform/dshow/runtime/filewriterinputpin.h"
#include "platform/dshow/runtime/filewriterpuller.h"
#include "streams.h"

class CFileWriter : public CBaseFilter, public IFileSinkFilter2 {
public:
    CFileWriter(LPUNKNOWN pUnk, HRESULT* phr);
    ~CFileWriter() override;

    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
    // What DllRegisterServer enters in the filter category.
    static const AMOVIESETUP_FILTER kSetup;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override { return 1; }
    CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }
    LPAMOVIESETUP_FILTER GetSetupData() override;

    STDMETHODIMP Stop() override;
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;

    // IFileSinkFilter. SetFileName: E_POINTER / E_INVALIDARG for no or an
    // empty name, VFW_E_NOT_STOPPED unless stopped. GetCurFile: E_FAIL with
    // *ppszFileName NULL before a name is set; pmt receives the type given
    // with the name (zeroed when none was).
    STDMETHODIMP SetFileName(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;
    // IFileSinkFilter2. E_INVALIDARG for flags other than AM_FILE_OVERWRITE.
    STDMETHODIMP SetMode(DWORD dwFlags) override;
    STDMETHODIMP GetMode(DWORD* pdwFlags) override;

    // The input pin's calls, on the streaming thread.
    HRESULT Write(IMediaSample* pSample);
    HRESULT EndOfStream();
    // The input pin's flush, under the filter lock: a pulled copy stops at
    // the start of a flush and starts over at its end.
    void BeginFlush();
    void EndFlush();

    // The pull worker's calls, on its thread.
    // Empties the file for a copy that starts at offset 0.
    HRESULT BeginPulledFile();
    // Writes a chunk at its offset; VFW_E_WRONG_STATE when no file is open.
    HRESULT WritePulled(LONGLONG llOffset, const BYTE* pData, LONG cb);
    // The end of a pushed or pulled stream: flushes the file and completes.
    void StreamEnded();
    // Reports a failed copy to the graph (EC_ERRORABORT).
    void PullFailed(HRESULT hr);

private:
    HRESULT OpenFile();
    void CloseFile();
    // Writes cb bytes at llOffset and moves m_llEnd; m_csReceive held, the
    // file open.
    HRESULT WriteLocked(LONGLONG llOffset, const BYTE* pData, LONG cb);
    void ForgetEndOfStream();

    // The filter lock, shared with the pin: state, connection, flushes, the
    // file name and mode, the worker's start and stop. Outermost.
    CCritSec m_csFilter;
    // The file handle and m_llEnd; the writes. After m_csFilter.
    CCritSec m_csReceive;
    // m_bEndOfStream. After m_csFilter and m_csReceive; innermost.
    CCritSec m_csEnd;
    // Declared before the pin, which calls it, and so destroyed after it.
    CFileWriterPuller m_puller;
    CFileWriterInputPin m_pin;

    // Under m_csFilter.
    std::u16string m_fileName;
    CMediaType m_mtFile;
    bool m_bHasType = false;
    DWORD m_dwMode = 0;

    // Under m_csEnd: a stream ended while paused; EC_COMPLETE waits for Run.
    bool m_bEndOfStream = false;

    // Under m_csReceive. m_llPosition is the handle's file pointer, -1 when
    // unknown (after a failed write): consecutive samples are written
    // without moving it first.
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    LONGLONG m_llEnd = 0;
    LONGLONG m_llPosition = -1;
};
