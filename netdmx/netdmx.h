// CNetDmx: the network demultiplexer, "VORN Network Demultiplexer (2.0)".
// The base demultiplexer with the system's stream format plugged in: its
// input takes the packet stream (MEDIATYPE_Stream, MEDIASUBTYPE_NetMuxStream)
// from an upstream reader, and one output per stream gives back the
// elementary streams with their media types and times.
//
// While the input connects, the header phase reads the start of the stream:
// the first stream header decides how many outputs there are and the base
// time, the descriptors after it give each output its media type and buffer
// size. While streaming, the receive path (on the pull thread) finds packets
// in the bytes pulled, checks their sequence numbers, resynchronises at
// stream headers after a gap, and turns each sample packet into a media
// sample on its stream's output with its start time less the base time. Text
// messages go into a ring that the application empties; the received packets
// can be recorded into a stored stream file.
//
// The CNetParse base is the parse buffer. It is used by one thread at a
// time: the thread that connects the input (header phase), or the pull
// thread; Stop, Pause and disconnection empty it while no pull runs.
//
// Lock order (beside the base's): m_csFilter -> m_csStreaming -> one of
// m_csRecord, m_csMessages, m_csBitRate. Those three are leaves: none is
// held while another is taken or while anything outside this filter is
// called, except the recording file's own calls under m_csRecord.
#pragma once

#include "netdmx/basedmx.h"
#include "filtercommon/filterdispatch.h"
#include "filtercommon/netparse.h"
#include "interfaces/qvnetdmx.h"
#include "wincrypt.h"

class CBaseDmxOutputPin;

class CNetDmx : public CBaseDmx, public CFilterDispatchImpl<IQVNetDmx, &IID_IQVNetDmx>, public CNetParse {
public:
    static CUnknown* WINAPI CreateInstance(LPUNKNOWN pUnk, HRESULT* phr);

    CNetDmx(LPUNKNOWN pUnk, HRESULT* phr);
    ~CNetDmx() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // IQVNetDmx1
    STDMETHODIMP get_BitRate(LONG* pVal) override;
    STDMETHODIMP ReadMessage(BSTR* pMessage) override;
    STDMETHODIMP get_OutputFileName(BSTR* pVal) override;
    STDMETHODIMP put_OutputFileName(BSTR newVal) override;
    STDMETHODIMP ResetToDefaults() override;
    // IQVNetDmx
    STDMETHODIMP get_AutoLiveTolerance(DOUBLE* pVal) override;
    STDMETHODIMP put_AutoLiveTolerance(DOUBLE newVal) override;

    HRESULT OnStartStreaming() override;
    HRESULT OnStopStreaming() override;
    HRESULT CheckMediaType(int pin, const CMediaType* pmt) override;
    HRESULT GetMediaType(int pin, int position, CMediaType* pmt) override;
    HRESULT DecideBufferSize(int pin, IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;
    // A CBlockAllocator for each output: its samples point into the parse
    // buffer's blocks instead of receiving a copy of the payload.
    HRESULT CreateOutputAllocator(int pin, IMemAllocator** ppAlloc) override;
    // For the input: the header phase, whose result is the connection's.
    HRESULT CompleteConnect(int pin, IPin* pPeer) override;
    HRESULT BreakConnect(int pin) override;
    // The receive path, on the pull thread under m_csStreaming.
    HRESULT Receive(int pin, IMediaSample* pSample) override;
    // A stored stream is read into the parse buffer's free tail and parsed
    // there, never copied out of a sample: TRUE once the input pulls on
    // Pause (a live reader's pull goes through samples).
    BOOL ReadsInPlace(int pin) override;
    // Under m_csStreaming on the pull thread, as Receive.
    BYTE* GetReadTarget(int pin, LONG cb) override;
    HRESULT ReceiveRead(int pin, LONG cb) override;
    // The end of the pulled data, on the pull thread under m_csStreaming.
    HRESULT EndOfStream(int pin) override;
    HRESULT DeliverEndOfStream() override;
    // The live edge: the newest stream header with every packet after it in
    // sequence up to the available data. Starts the filter in sync there,
    // with a base time 0.1 s before the newest timed sample.
    HRESULT FindLiveSyncPoint(IStreamingAsyncReader* pReader, LONGLONG* pHeaderPos, LONGLONG* pTime) override;

    // Replaces the clock that BitRate measures with (by default the
    // filter's own system clock; NULL: BitRate is 0).
    void SetRateClock(IReferenceClock* pClock);
    // What the header phase took from the first stream header.
    REFERENCE_TIME BaseTime() const { return m_baseTime; }

    // The message ring's size.
    static constexpr int kMessageSlots = 32;
    // How long the header phase may read without completing.
    static constexpr DWORD kHeaderPhaseTimeoutMs = 15000;
    // Bytes the header phase reads at a time.
    static constexpr LONG kHeaderReadSize = 1024;
    // Longest single wait of the header phase for bytes from a live reader
    // that has none yet; the phase's own limit is checked between waits.
    static constexpr DWORD kHeaderWaitMs = 1000;
    // The output allocators are sized for about this many bytes each, and
    // for about kAllOutputsPoolBytes together: a stream of more than two
    // outputs shares the whole evenly among them. Each output still gets
    // kMinOutputBuffers, so the most a stream can make a client set aside is
    // 16 outputs x 2 buffers x the largest payload (512 MiB), and only with
    // 16 streams whose formats each announce that large a sample.
    static constexpr LONG kOutputPoolBytes = 134217728;
    static constexpr LONG kAllOutputsPoolBytes = 268435456;
    // A sample size bound below this is raised to it: small formats still
    // get room for what their samples carry beside the frame.
    static constexpr LONG kMinSampleSizeBound = 65536;
    static constexpr LONG kMinOutputBuffers = 2;
    static constexpr LONG kMaxOutputBuffers = 128;

protected:
    // The newest timed sample of a live start plays this long after the
    // start (100 ns units).
    static constexpr REFERENCE_TIME kLiveBaseTimeMargin = 1000000;
    // The base time that makes a sample starting at rtNewest play
    // kLiveBaseTimeMargin after the start, floored at 0.
    static REFERENCE_TIME LiveBaseTime(REFERENCE_TIME rtNewest);

    // The largest buffer an output of this type can need: for video (a
    // VIDEOINFOHEADER, VIDEOINFOHEADER2 or MPEG-2 format) two uncompressed
    // frames of 32 bits a pixel, for audio (a WAVEFORMATEX) one second at
    // 32 bits a sample or at the stated byte rate; at least
    // kMinSampleSizeBound; never above the largest packet payload, which is
    // also the bound of every other kind.
    static LONG SampleSizeBound(const CMediaType& mt);
    // The pool bytes one output of this stream is given.
    LONG OutputPoolShare();

    // Header phase.
    HRESULT ReadStreamHeaders();
    // Handles the packet at the start of the parse buffer; *pbDone when the
    // phase is complete.
    HRESULT HandleHeaderPacket(BOOL* pbDone);
    void SetStreamType(const BYTE* pbRecord, ULONG cbRecord);

    // Receive path: the bytes for the bit rate, then every complete packet
    // in the parse buffer handled.
    void CountReceived(LONG cb);
    HRESULT ParseReceived();
    // At the end of a stored stream's data: tells the graph when the data
    // ends inside a packet.
    void ReportCutPacket();
    // Receive path, for the packet at the start of the parse buffer.
    HRESULT HandlePacket();
    HRESULT RecordIfRunning();
    HRESULT DeliverSamplePacket();
    HRESULT QueueMessage();

    // Recording; each takes m_csRecord.
    HRESULT RecordPacket();
    HRESULT OpenRecording();
    HRESULT CloseRecording();
    // 0x80030000 + the last error, or E_FAIL when the failing call left none.
    static HRESULT RecordingError();

    void ClearMessages();

    // The plain record of the packet at the start of the parse buffer:
    // decrypted in place for the encrypted types. S_FALSE: a record too
    // short for its layout, to be dropped.
    HRESULT GetPacketPayload(BYTE** ppPayload, ULONG* pcbPayload);
    void ReleaseDecryption();
    HRESULT OpenCryptProvider();
    HRESULT DeriveStreamKey(const BYTE* pbPrefix);
    // S_FALSE: a payload that is no whole number of cipher blocks, or whose
    // pad byte exceeds the block length; the packet is to be dropped.
    HRESULT DecryptPayload(BYTE* pb, ULONG* pcb);
    // The key text from the application's key callback, for the caller to
    // wipe and free with CoTaskMemFree.
    HRESULT GetKeyText(LPWSTR* ppKey);
    HRESULT CallGetKey(IQVNetDmxSecurity* pSecurity, LPWSTR* ppKey);

    BYTE PacketType() const { return m_pData[PacketHeaderTypeOffset]; }
    BYTE PacketSequence() const { return m_pData[PacketHeaderSequenceOffset]; }

    // Written by the header phase and by the pull thread, never both at
    // once (see the class comment).
    BOOL m_insync;
    BYTE m_expectedSequence;
    // Set by the header phase (or a live start); read by the pull thread.
    REFERENCE_TIME m_baseTime;
    // A live start that found no stream header to start at leaves the base
    // time of the connection's first header, which may be long past: the
    // first stream header the pull then takes sets it instead, as a live
    // start would have. Set by the live start (graph thread, before the pull
    // exists), read and cleared by the pull thread.
    BOOL m_bBaseTimeAtNextHeader = FALSE;

    // Guards m_cbReceived. A leaf lock.
    CCritSec m_csBitRate;
    LONGLONG m_cbReceived VORN_GUARDED_BY(m_csBitRate);
    // Set at construction or by SetRateClock while stopped.
    IReferenceClock* m_pRateClock;
    // Written by OnStartStreaming before any pull runs.
    REFERENCE_TIME m_rtRateStart;

    // Guards the message ring. A leaf lock.
    CCritSec m_csMessages;
    BSTR* m_ppMessages VORN_PT_GUARDED_BY(m_csMessages);
    int m_cMessageSlots VORN_GUARDED_BY(m_csMessages);
    int m_cMessages VORN_GUARDED_BY(m_csMessages);
    int m_iMessageWrite VORN_GUARDED_BY(m_csMessages);
    int m_iMessageRead VORN_GUARDED_BY(m_csMessages);

    // Guards the recording members. A leaf lock, taken by the pull thread
    // for each packet and by application threads that set the file name.
    CCritSec m_csRecord;
    BSTR m_bstrOutputFileName VORN_GUARDED_BY(m_csRecord);
    HANDLE m_hRecordFile VORN_GUARDED_BY(m_csRecord);
    BOOL m_bRecordingStarted VORN_GUARDED_BY(m_csRecord);

    // Decryption state, used by whichever thread owns the parse buffer.
    // The key-text hash lives across stream headers so that the application
    // is asked once as long as its text proves right.
    BYTE m_encryptionMode;
    int m_cbCipherBlock;
    HCRYPTPROV m_hCryptProv;
    HCRYPTHASH m_hKeyTextHash;
    HCRYPTKEY m_hStreamKey;
};
