// CDumpInputPin: the dump sink's input. It accepts every media type and
// prints one line per sample on standard output:
//   <upstream pin name> start=<t> stop=<t> mstart=<t> mstop=<t> sync=<0|1>
//   disc=<0|1> len=<n> crc=<8 lower-case hex digits>
// (times in 100 ns units, "-" where the sample has none; the CRC-32 is
// zlib's over the sample's bytes; "crc=-" when the sink was made without
// checksums), and "<upstream pin name> eos" at the end of the stream.
//
// Connected to a pull output (IAsyncReader), it reads the stream itself on
// a thread of its own while active, in 64 KiB requests; those samples carry
// their byte range as times (byte offset x 10^7, as pulled samples are
// stamped), no media times, the sync flag, and the discontinuity flag on
// the first one.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "streams.h"

class CDumpSink;

class CDumpInputPin : public CBaseInputPin {
public:
    CDumpInputPin(CDumpSink* pFilter, CCritSec* pLock, HRESULT* phr);
    ~CDumpInputPin() override;

    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT CompleteConnect(IPin* pReceivePin) override;
    HRESULT BreakConnect() override;
    HRESULT Active() override;
    HRESULT Inactive() override;

    STDMETHODIMP Receive(IMediaSample* pSample) override;
    STDMETHODIMP EndOfStream() override;

    // The line for one sample (without the line break); bCrc false leaves
    // the bytes unread and prints crc=-.
    static std::string FormatLine(const std::string& pin, bool hasTimes, REFERENCE_TIME start, bool hasStop,
                                  REFERENCE_TIME stop, bool hasMediaTimes, LONGLONG mstart, LONGLONG mstop, bool sync,
                                  bool disc, const BYTE* pData, LONG cbData, bool bCrc = true);
    // Set before the pin is active (the sink's creator does it).
    void SetCrc(bool bCrc) { m_bCrc = bCrc; }

private:
    void PullLoop();
    void StopPulling();

    CDumpSink* m_pSink;
    std::string m_upstream;
    IAsyncReader* m_pReader;
    std::thread m_puller;
    std::atomic<bool> m_bStopPulling;
    bool m_bCrc = true;
};
