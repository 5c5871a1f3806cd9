// CNetDmx::FindLiveSyncPoint: where the pull of a live source starts.
//
// A live reader holds everything received since the input connected (or, for
// a reader with a bounded window, the newest part of it). The pull should
// start close to the live edge, at a stream header, so that decoding can
// begin at once. The scan walks back from the end of the available data in
// overlapping windows until one holds a stream header, then reads forward
// from that header to the end of the available data to make sure no packet
// was lost in between. Only then does the filter start in sync, with a base
// time just before the newest timed sample, so that what the viewer sees
// first plays at once instead of waiting out the stream's age.
//
// The scan runs on the graph thread inside Run, before the pull thread
// exists, and borrows the parse buffer; it leaves it empty.
#include <algorithm>

#include "filtercommon/codenames.h"
#include "netdmx/netdmx.h"
#include "interfaces/netrecords.h"
#include "interfaces/streamingasyncreader.h"
#include "filtercommon/trace.h"

namespace {

// A stream header packet is at most 78 bytes (encrypted); stepping back by
// less than a window by more than that keeps a header that one window cuts at
// its start whole in the next window back.
constexpr LONG kLiveWindowBytes = 1024;
constexpr LONG kLiveWindowStep = 928;

// A read of at most cb bytes whose count the reader (outside code) could get
// wrong: a count outside 0..cb would run past the buffer.
HRESULT ReadWindow(IStreamingAsyncReader* pReader, LONGLONG llPos, LONG cb, BYTE* pb, LONG* pcbRead) {
    *pcbRead = 0;
    LONG cbRead = 0;
    HRESULT hr = pReader->ReadAvailable(llPos, cb, pb, &cbRead);
    if (FAILED(hr)) return hr;
    if (cbRead < 0 || cbRead > cb) return E_UNEXPECTED;
    *pcbRead = cbRead;
    return S_OK;
}

}  // namespace

REFERENCE_TIME CNetDmx::LiveBaseTime(REFERENCE_TIME rtNewest) {
    return std::max<REFERENCE_TIME>(0, rtNewest - kLiveBaseTimeMargin);
}

HRESULT CNetDmx::FindLiveSyncPoint(IStreamingAsyncReader* pReader, LONGLONG* pHeaderPos, LONGLONG* pTime) {
    if (!pReader || !pHeaderPos || !pTime) return E_POINTER;
    // Until a header to start at is found, the pull's first header takes
    // the base time (see m_bBaseTimeAtNextHeader).
    m_bBaseTimeAtNextHeader = TRUE;
    HRESULT hr = pReader->PrepareLiveRead();
    if (FAILED(hr)) return hr;
    LONGLONG llTotal = 0, llAvailable = 0;
    hr = pReader->Length(&llTotal, &llAvailable);
    if (FAILED(hr)) return hr;
    // Room for one window; each window read replaces what the buffer held.
    if (!Reserve(kLiveWindowBytes)) return E_OUTOFMEMORY;

    TracePrint("\nCNetDmx::FindLiveSyncPoint: scanning back from %s", FormatSize64(llAvailable));

    // Backward scan: the newest window that holds a stream header.
    LONGLONG llPos = llAvailable;
    LONG cbRead = 0;
    BYTE headerSequence = 0;
    BYTE expected = 0;
    bool bFound = false;
    // The last window read began at the oldest byte the reader still holds.
    bool bOldest = false;
    while (!bFound) {
        if (llPos <= 0 || bOldest) {
            hr = S_FALSE;
            break;
        }
        const LONGLONG llNewer = llPos;
        llPos = std::max<LONGLONG>(0, llPos - kLiveWindowStep);
        // Each window replaces the buffer's contents: emptied first, so the
        // parse buffer's running checksums start afresh with the new bytes.
        Empty();
        BYTE* pbWindow = ReserveTail(kLiveWindowBytes);
        if (pbWindow == NULL) {
            hr = E_OUTOFMEMORY;
            break;
        }
        hr = ReadWindow(pReader, llPos, kLiveWindowBytes, pbWindow, &cbRead);
        if (FAILED(hr)) {
            // A reader that keeps only a window of the newest bytes fails
            // reads that start before its window: what lay there is gone.
            // The bytes it still holds between here and the newer window
            // are scanned from the oldest of them, found by halving.
            TracePrint("\nCNetDmx::FindLiveSyncPoint: no data at %s (%s)", FormatSize64(llPos), TraceHResultName(hr));
            LONGLONG llGone = llPos, llHeld = llNewer;
            while (llHeld - llGone > 1) {
                const LONGLONG llMid = llGone + (llHeld - llGone) / 2;
                LONG cbProbe = 0;
                BYTE probe = 0;
                if (SUCCEEDED(ReadWindow(pReader, llMid, 1, &probe, &cbProbe)) && cbProbe == 1) {
                    llHeld = llMid;
                } else {
                    llGone = llMid;
                }
            }
            bOldest = true;
            llPos = llHeld;
            hr = llPos < llNewer ? ReadWindow(pReader, llPos, kLiveWindowBytes, pbWindow, &cbRead) : E_FAIL;
            if (FAILED(hr)) {
                hr = S_FALSE;
                break;
            }
        }
        m_cbUsed += cbRead;
        while (!bFound && FindPacket() == 0) {
            const NetPacketType type = (NetPacketType)PacketType();
            if (type == NetPacketType::StreamHeader || type == NetPacketType::EncryptedStreamHeader) {
                BYTE* pbRecord = nullptr;
                ULONG cbRecord = 0;
                hr = GetPacketPayload(&pbRecord, &cbRecord);
                if (FAILED(hr)) break;
                // A record too short to hold its base time is no header to
                // start at; the receive path drops it too.
                if (hr == S_OK && cbRecord >= (ULONG)StreamHeaderSize) {
                    *pHeaderPos = llPos + cbRead - m_cbUsed;
                    headerSequence = PacketSequence();
                    expected = (BYTE)(headerSequence + 1);
                    *pTime = NetRecordReadLE64(pbRecord + StreamHeaderBaseTimeOffset);
                    bFound = true;
                }
                hr = S_OK;
            }
            RemovePacket();
        }
        if (FAILED(hr)) break;
    }

    // Forward check: every packet from the header to the live edge in
    // sequence, noting the newest sample time on the way.
    if (bFound) {
        LONGLONG llNext = llPos + cbRead;
        bool bGap = false;
        for (;;) {
            while (FindPacket() == 0) {
                const BYTE sequence = PacketSequence();
                if (sequence != expected) {
                    TracePrint("\nCNetDmx::FindLiveSyncPoint: packets missing after the stream header at %s",
                               FormatSize64(*pHeaderPos));
                    bGap = true;
                    break;
                }
                expected = (BYTE)(sequence + 1);
                const NetPacketType type = (NetPacketType)PacketType();
                BYTE* pbRecord = nullptr;
                ULONG cbRecord = 0;
                // Every packet is decoded, also those whose record is not
                // used, to keep an encrypted stream's cipher chain in step.
                hr = GetPacketPayload(&pbRecord, &cbRecord);
                if (FAILED(hr)) break;
                if ((type == NetPacketType::SamplePacket || type == NetPacketType::EncryptedSamplePacket) &&
                    hr == S_OK && cbRecord >= (ULONG)SampleHeaderSize &&
                    (pbRecord[SampleHeaderFlagsOffset] & SampleFlagStartTime)) {
                    *pTime = NetRecordReadLE64(pbRecord + SampleHeaderStartTimeOffset);
                }
                hr = S_OK;
                RemovePacket();
            }
            if (bGap || FAILED(hr)) break;
            if (llNext >= llAvailable) break;
            BYTE* pbTail = ReserveTail(kLiveWindowBytes);
            LONG cbMore = 0;
            HRESULT hrRead = pbTail ? ReadWindow(pReader, llNext, kLiveWindowBytes, pbTail, &cbMore) : E_OUTOFMEMORY;
            // Nothing where the reader said data had arrived is a failed
            // read as well (and would otherwise loop here for ever).
            if (SUCCEEDED(hrRead) && cbMore == 0) hrRead = E_UNEXPECTED;
            if (FAILED(hrRead)) {
                // The pull starts at the header, which synchronises the
                // receive path as after a gap.
                TracePrint("\nCNetDmx::FindLiveSyncPoint: forward read at %s failed (%s)", FormatSize64(llNext),
                           TraceHResultName(hrRead));
                bGap = true;
                break;
            }
            m_cbUsed += cbMore;
            llNext += cbMore;
        }
        if (SUCCEEDED(hr) && !bGap) {
            // The pull restarts at the header: it is the next packet the
            // receive path sees.
            m_expectedSequence = headerSequence;
            m_insync = TRUE;
            m_baseTime = LiveBaseTime(*pTime);
            TracePrint("\nCNetDmx::FindLiveSyncPoint: starting at the stream header at %s", FormatSize64(*pHeaderPos));
        }
        if (SUCCEEDED(hr)) hr = S_OK;
        // The pull restarts at the header found: the base time is settled
        // (after a gap as the header phase left it).
        if (hr == S_OK) m_bBaseTimeAtNextHeader = FALSE;
    }

    if (hr != S_OK) m_insync = FALSE;
    Empty();
    return hr;
}
