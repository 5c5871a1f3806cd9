// CMediaFileSource: the media file source ("Media File Source",
// CLSID_MediaFileSource). IFileSourceFilter::Load opens a media file with
// libavformat and gives every H.264, AAC, MP3 and PCM stream an output pin
// ("Video", "Audio", "Video 2", ...; see CStreamFormat for the types).
//
// Streaming: leaving Stopped reads the file from its start. The first run
// reads through the demuxer that Load opened (and analysed) when the file
// is still the one Load saw (device, inode, size and modification time);
// every later run, and a run of a file that has changed, opens it anew. One
// reader thread reads the packets of the connected pins' streams in file
// order and queues each on its pin; every connected pin delivers from its
// queue on its own thread (CMediaFileSourcePin) and ends with EndOfStream.
// A file that cannot be read on ends every pin's stream and is reported
// with EC_ERRORABORT.
//
// Live (IMediaFileSource, also through IDispatch from the component's type
// library): pins deliver each sample at its start time on the graph's
// clock (stream time from the Run start time) or, without a clock, on the
// monotonic counter from Run; nothing is delivered while paused, and Pause
// and GetState then return VFW_S_CANT_CUE, as for a live source.
//
// Locking, in order: m_csFilter (the filter lock, shared with the pins;
// state changes, Load, the pins and the Live property) -> the stream
// timer's lock -> a pin's queue lock and private-allocator lock -> the
// allocators' locks. The reader and delivery threads take no filter lock,
// so Stop can wait for them while holding it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/common/mediadispatch.h"
#include "platform/media/source/mediafilesourcepin.h"
#include "platform/media/source/mediareader.h"
#include "streams.h"
#include "platform/media/source/streamtimer.h"
#include "vornmedia.h"

class CMediaFileSource : public CBaseFilter,
                         public IFileSourceFilter,
                         public CMediaDispatch<IMediaFileSource, &IID_IMediaFileSource> {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);
    static const AMOVIESETUP_FILTER* SetupData();

    ~CMediaFileSource() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    int GetPinCount() override;
    CBasePin* GetPin(int n) override;
    LPAMOVIESETUP_FILTER GetSetupData() override;

    // Leaving Stopped starts the streaming threads (and fails when the file
    // can no longer be read as it was at Load).
    STDMETHODIMP Pause() override;
    STDMETHODIMP Run(REFERENCE_TIME tStart) override;
    // Ends the run's waits, decommits the pins' allocators, then waits for
    // the streaming threads.
    STDMETHODIMP Stop() override;
    STDMETHODIMP GetState(DWORD dwMSecs, FILTER_STATE* State) override;

    // IFileSourceFilter. Load once per filter (E_UNEXPECTED after that);
    // the media type is kept for GetCurFile and not otherwise used.
    // VFW_E_UNSUPPORTED_STREAM for a file without a stream this filter
    // offers; the errors of CMediaReader::Open otherwise.
    STDMETHODIMP Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) override;
    // S_OK with a NULL name before Load.
    STDMETHODIMP GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) override;

    // IMediaFileSource
    STDMETHODIMP get_Live(LONG* pVal) override;
    STDMETHODIMP put_Live(LONG newVal) override;

    // At most this many streams get a pin; the file's later ones are not
    // offered.
    static constexpr int kMaxPins = 16;

private:
    CMediaFileSource(LPUNKNOWN pUnk, HRESULT* phr);

    HRESULT StartStreaming() VORN_REQUIRES(m_csFilter);
    void StopStreaming() VORN_REQUIRES(m_csFilter);
    void ReaderLoop();

    // The filter lock: see the class comment.
    CCritSec m_csFilter;
    std::vector<std::unique_ptr<CMediaFileSourcePin>> m_pins VORN_GUARDED_BY(m_csFilter);
    std::u16string m_fileName VORN_GUARDED_BY(m_csFilter);
    std::string m_path VORN_GUARDED_BY(m_csFilter);
    CMediaType m_mtLoad VORN_GUARDED_BY(m_csFilter);
    bool m_bLoaded VORN_GUARDED_BY(m_csFilter);
    // Written under m_csFilter while stopped; read without it.
    std::atomic<LONG> m_lLive;
    CStreamTimer m_timer;

    // The demuxer that Load opened, kept for the first run, and what the file
    // was then. Under m_csFilter.
    std::unique_ptr<CMediaReader> m_pLoadReader VORN_GUARDED_BY(m_csFilter);
    struct FileIdentity {
        unsigned long long device = 0, inode = 0;
        long long size = 0, modifiedSec = 0, modifiedNsec = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    FileIdentity m_loadIdentity VORN_GUARDED_BY(m_csFilter);
    // The file's identity now; false when it cannot be told.
    static bool IdentifyFile(const std::string& path, FileIdentity* pIdentity);

    // The run's streaming state, set up and torn down under m_csFilter
    // while the reader thread is not running; the reader thread reads it.
    std::unique_ptr<CMediaReader> m_pReader;
    // Per stream of the file: the connected pin that takes its packets.
    std::vector<CMediaFileSourcePin*> m_route;
    std::vector<CMediaFileSourcePin*> m_delivering;
    std::thread m_reader;
};
