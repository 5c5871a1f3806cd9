/*
 * Implements the file source filter. Load opens the file with CMediaReader, builds one output pin
 * per stream that CStreamFormat can describe, up to kMaxPins, and keeps that reader with the
 * file's stat identity. Pause from Stopped calls StartStreaming. StartStreaming reuses the Load
 * reader if the file is unchanged, checks that each connected pin's stream still has its codec,
 * selects those streams, and starts each pin's delivery and a ReaderLoop thread. ReaderLoop routes
 * packets to pins by stream index. Run makes the shared timer follow the clock, and Stop wakes
 * every wait, stops the base class and joins the threads in StopStreaming.
 */
#include "platform/media/source/mediafilesource.h"

#include <sys/stat.h>

#include <cstring>
#include <new>
#include <system_error>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/dshow/base/curfile.h"
#include "platform/media/source/streamformat.h"

namespace {

// These are the output types offered for registration.
const AMOVIESETUP_MEDIATYPE kOutputTypes[] = {
    {&MEDIATYPE_Video, &MEDIASUBTYPE_H264},          {&MEDIATYPE_Audio, &MEDIASUBTYPE_RAW_AAC1},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG_ADTS_AAC}, {&MEDIATYPE_Audio, &MEDIASUBTYPE_MP3},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM},           {&MEDIATYPE_Audio, &MEDIASUBTYPE_IEEE_FLOAT},
};

// One entry stands for all output pins: there may be none or many.
const AMOVIESETUP_PIN kPins[] = {
    {u"Output", FALSE, TRUE, TRUE, TRUE, &CLSID_NULL, u"", sizeof(kOutputTypes) / sizeof(kOutputTypes[0]),
     kOutputTypes},
};

// Applications name it; graph building never picks a source this way.
const AMOVIESETUP_FILTER kSetup = {&CLSID_MediaFileSource, u"Media File Source", MERIT_DO_NOT_USE, 1, kPins};

std::u16string PinName(CStreamFormat::Kind kind, int ordinal) {
    // Video and audio are numbered separately. The first video pin is "Video" and the second
    // "Video 2".
    std::u16string name = kind == CStreamFormat::Kind::Video ? u"Video" : u"Audio";
    if (ordinal > 1) name += u" " + vorn::Utf8ToUtf16(std::to_string(ordinal));
    return name;
}

}  // namespace

CUnknown* WINAPI CMediaFileSource::CreateInstance(LPUNKNOWN pUnk, HRESULT* phr) {
    CMediaFileSource* pFilter = new (std::nothrow) CMediaFileSource(pUnk, phr);
    if (!pFilter && phr) *phr = E_OUTOFMEMORY;
    return pFilter;
}

const AMOVIESETUP_FILTER* CMediaFileSource::SetupData() { return &kSetup; }

CMediaFileSource::CMediaFileSource(LPUNKNOWN pUnk, HRESULT* phr)
    : CBaseFilter(NAME("Media File Source"), pUnk, &m_csFilter, CLSID_MediaFileSource, phr),
      m_bLoaded(false),
      m_lLive(0) {}

CMediaFileSource::~CMediaFileSource() {
    // Stop joins the reader and delivery threads before the pins they use are destroyed.
    Stop();
    m_pins.clear();
}

STDMETHODIMP CMediaFileSource::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    CheckPointer(ppv, E_POINTER);
    if (riid == IID_IFileSourceFilter) return GetInterface(static_cast<IFileSourceFilter*>(this), ppv);
    if (riid == IID_IMediaFileSource) return GetInterface(static_cast<IMediaFileSource*>(this), ppv);
    if (riid == IID_IDispatch) return GetInterface(static_cast<IDispatch*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
}

int CMediaFileSource::GetPinCount() {
    CAutoLock lock(&m_csFilter);
    // m_pins is replaced by Load under the same lock.
    return static_cast<int>(m_pins.size());
}

CBasePin* CMediaFileSource::GetPin(int n) {
    CAutoLock lock(&m_csFilter);
    if (n < 0 || n >= static_cast<int>(m_pins.size())) return nullptr;
    return m_pins[n].get();
}

LPAMOVIESETUP_FILTER CMediaFileSource::GetSetupData() { return const_cast<LPAMOVIESETUP_FILTER>(&kSetup); }

// ---------------------------------------------------------------------------
// IFileSourceFilter

STDMETHODIMP CMediaFileSource::Load(LPCOLESTR pszFileName, const AM_MEDIA_TYPE* pmt) {
    CheckPointer(pszFileName, E_POINTER);
    CAutoLock lock(&m_csFilter);
    // A filter loads one file in its life; a second Load fails whatever its name.
    if (m_bLoaded) return E_UNEXPECTED;
    if (m_State != State_Stopped) return VFW_E_WRONG_STATE;

    const std::string path = vorn::Utf16ToUtf8(pszFileName);
    // Taken before the file is opened: a file that changes while it is
    // analysed is then never taken for the one that was analysed.
    FileIdentity identity;
    const bool bIdentified = IdentifyFile(path, &identity);
    // Opened as the first run will read it, so that the run can go on from
    // this analysis instead of repeating it.
    auto pReader = std::make_unique<CMediaReader>();
    CMediaReader& reader = *pReader;
    HRESULT hr = reader.Open(path, true);
    if (FAILED(hr)) return hr;

    std::vector<std::unique_ptr<CMediaFileSourcePin>> pins;
    int videos = 0;
    int audios = 0;
    // Streams that FromStream cannot describe get no pin, and the loop ends once kMaxPins pins
    // exist. Each pin keeps the file's stream index i.
    for (int i = 0; i < reader.StreamCount() && static_cast<int>(pins.size()) < kMaxPins; ++i) {
        CStreamFormat format;
        if (FAILED(CStreamFormat::FromStream(reader.Context(), reader.Stream(i), &format))) continue;
        // For example, streams video, audio and audio give the pins Video, Audio and Audio 2.
        const int ordinal = format.GetKind() == CStreamFormat::Kind::Video ? ++videos : ++audios;
        const std::u16string name = PinName(format.GetKind(), ordinal);
        hr = S_OK;
        auto pin = std::unique_ptr<CMediaFileSourcePin>(
            new (std::nothrow) CMediaFileSourcePin(this, &m_csFilter, &hr, name.c_str(), i, format));
        // Every failure returns before m_pins is touched, so a failed Load leaves the filter
        // unloaded, and the pins built so far go with the local vector.
        if (!pin) return E_OUTOFMEMORY;
        if (FAILED(hr)) return hr;
        pins.push_back(std::move(pin));
    }
    // A file without any usable stream does not load.
    if (pins.empty()) return VFW_E_UNSUPPORTED_STREAM;

    if (pmt) {
        hr = m_mtLoad.Set(*pmt);
        if (FAILED(hr)) return hr;
    }
    m_pins = std::move(pins);
    m_fileName = pszFileName;
    m_path = path;
    // The Load reader is kept only when the file was identified, because StartStreaming reuses it
    // only after that identity matches.
    if (bIdentified) {
        m_pLoadReader = std::move(pReader);
        m_loadIdentity = identity;
    }
    m_bLoaded = true;
    // The set of pins has changed.
    IncrementPinVersion();
    return S_OK;
}

STDMETHODIMP CMediaFileSource::GetCurFile(LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt) {
    CheckPointer(ppszFileName, E_POINTER);
    *ppszFileName = nullptr;
    CAutoLock lock(&m_csFilter);
    if (pmt) std::memset(pmt, 0, sizeof(*pmt));
    // While nothing is loaded, the call succeeds with a null name and a zeroed type.
    if (!m_bLoaded) return S_OK;
    return CopyCurFile(m_fileName, m_mtLoad.IsValid() ? &m_mtLoad : nullptr, ppszFileName, pmt);
}

// ---------------------------------------------------------------------------
// State changes

STDMETHODIMP CMediaFileSource::Pause() {
    CAutoLock lock(&m_csFilter);
    const bool bFromStopped = m_State == State_Stopped;
    // Only a running filter's timer is paused; from Stopped, StartStreaming starts it.
    if (m_State == State_Running) m_timer.Pause();
    HRESULT hr = CBaseFilter::Pause();
    if (FAILED(hr)) return hr;
    if (bFromStopped) {
        hr = StartStreaming();
        if (FAILED(hr)) {
            // Stop undoes a failed start, waking and joining whatever threads did start.
            Stop();
            return hr;
        }
    }
    // A live source reports that it cannot cue data while paused, here and in GetState.
    return m_lLive ? VFW_S_CANT_CUE : S_OK;
}

STDMETHODIMP CMediaFileSource::Run(REFERENCE_TIME tStart) {
    CAutoLock lock(&m_csFilter);
    HRESULT hr = CBaseFilter::Run(tStart);
    if (FAILED(hr)) return hr;
    m_timer.Run(m_pClock, tStart);
    return S_OK;
}

STDMETHODIMP CMediaFileSource::Stop() {
    CAutoLock lock(&m_csFilter);
    // Wake every wait of the streaming threads first; the base class then
    // decommits the allocators, which fails a GetDeliveryBuffer in progress.
    m_timer.Stop();
    if (m_pReader) m_pReader->Interrupt();
    for (CMediaFileSourcePin* pPin : m_delivering) pPin->AbortDelivery();
    HRESULT hr = CBaseFilter::Stop();
    // The threads are joined after the base Stop, with the filter lock still held.
    StopStreaming();
    return hr;
}

STDMETHODIMP CMediaFileSource::GetState(DWORD /*dwMSecs*/, FILTER_STATE* State) {
    CheckPointer(State, E_POINTER);
    *State = m_State;
    return (*State == State_Paused && m_lLive) ? VFW_S_CANT_CUE : S_OK;
}

HRESULT CMediaFileSource::StartStreaming() {
    std::vector<CMediaFileSourcePin*> connected;
    for (const auto& pin : m_pins) {
        if (pin->IsConnected()) connected.push_back(pin.get());
    }
    // With no connected pin nothing streams, and Pause still succeeds.
    if (connected.empty()) return S_OK;

    std::unique_ptr<CMediaReader> reader = std::move(m_pLoadReader);
    FileIdentity now;
    // The Load reader is taken, so it is used at most once. It is kept only if stat still reports
    // the same device, inode, size and modification time; otherwise the file is opened again.
    if (reader && !(IdentifyFile(m_path, &now) && now == m_loadIdentity)) reader.reset();
    if (!reader) {
        reader = std::make_unique<CMediaReader>();
        const HRESULT hr = reader->Open(m_path, true);
        if (FAILED(hr)) return hr;
    }
    // The pins were made for the file as it was at Load.
    std::vector<bool> wanted(reader->StreamCount(), false);
    for (CMediaFileSourcePin* pPin : connected) {
        const AVStream* st = reader->Stream(pPin->StreamIndex());
        // A stream at a pin's index that is missing or has another codec fails the start instead
        // of feeding the pin other data.
        if (!st || st->codecpar->codec_id != pPin->Format().CodecId()) return VFW_E_INVALID_FILE_FORMAT;
        wanted[pPin->StreamIndex()] = true;
    }
    HRESULT hr = reader->Select(wanted);
    if (FAILED(hr)) return hr;

    // m_route maps a stream index to its pin, or to null for streams without a connected pin.
    m_route.assign(reader->StreamCount(), nullptr);
    for (CMediaFileSourcePin* pPin : connected) m_route[pPin->StreamIndex()] = pPin;
    m_pReader = std::move(reader);
    // Each pin is added to m_delivering as soon as it starts, so after a later failure Stop aborts
    // and joins exactly the pins that started.
    m_timer.Start();
    for (CMediaFileSourcePin* pPin : connected) {
        hr = pPin->StartDelivery(&m_timer, m_lLive != 0);
        if (FAILED(hr)) return hr;
        m_delivering.push_back(pPin);
    }
    try {
        // std::thread reports a failed start by throwing std::system_error.
        m_reader = std::thread(&CMediaFileSource::ReaderLoop, this);
    } catch (const std::system_error&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

bool CMediaFileSource::IdentifyFile(const std::string& path, FileIdentity* pIdentity) {
    struct stat sb = {};
    // A path that stat cannot reach gives no identity.
    if (stat(path.c_str(), &sb) != 0) return false;
    pIdentity->device = sb.st_dev;
    pIdentity->inode = sb.st_ino;
    pIdentity->size = sb.st_size;
    pIdentity->modifiedSec = sb.st_mtim.tv_sec;
    pIdentity->modifiedNsec = sb.st_mtim.tv_nsec;
    return true;
}

void CMediaFileSource::StopStreaming() {
    // The reader thread is joined before the pins' delivery, since it is the one still queueing
    // packets to them.
    if (m_reader.joinable()) m_reader.join();
    for (CMediaFileSourcePin* pPin : m_delivering) pPin->JoinDelivery();
    m_delivering.clear();
    m_route.clear();
    m_pReader.reset();
}

void CMediaFileSource::ReaderLoop() {
    size_t refusing = 0;
    std::vector<bool> refused(m_route.size(), false);
    HRESULT hr;
    for (;;) {
        MediaPacket packet;
        // Any result other than S_OK ends the loop, and hr keeps it for the report below.
        hr = m_pReader->Read(&packet);
        if (hr != S_OK) break;
        const int stream = packet.stream;
        CMediaFileSourcePin* pPin = m_route[stream];
        // Packets for unrouted streams, or for pins that refused, are discarded while reading goes
        // on for the others.
        if (!pPin || refused[stream]) continue;
        if (!pPin->QueuePacket(std::move(packet))) {
            // A pin that refuses once is never offered another packet.
            refused[stream] = true;
            // Every pin has stopped early: the rest of the file is not needed.
            if (++refusing == m_delivering.size()) break;
        }
    }
    // Each delivering pin gets an end mark, whether the file ended, reading failed or every pin
    // refused.
    for (CMediaFileSourcePin* pPin : m_delivering) pPin->QueueEnd();
    // E_ABORT is not reported; other failures reach the graph as EC_ERRORABORT.
    if (FAILED(hr) && hr != E_ABORT) NotifyEvent(EC_ERRORABORT, hr, 0);
}

// ---------------------------------------------------------------------------
// Automation

STDMETHODIMP CMediaFileSource::get_Live(LONG* pVal) {
    CheckPointer(pVal, E_POINTER);
    *pVal = m_lLive;
    return S_OK;
}

STDMETHODIMP CMediaFileSource::put_Live(LONG newVal) {
    // Only 0 or 1 is accepted, and only while stopped: StartDelivery takes the live flag as each
    // run starts.
    if (newVal != 0 && newVal != 1) return E_INVALIDARG;
    CAutoLock lock(&m_csFilter);
    if (m_State != State_Stopped) return VFW_E_WRONG_STATE;
    m_lLive = newVal;
    return S_OK;
}
