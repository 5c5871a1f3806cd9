// CMediaFileSourcePin: the output pin of one stream of the media file
// source. It offers the stream's media types (CStreamFormat) and, while the
// filter runs, delivers the packets that the filter's reader thread queues
// for it on a thread of its own: one compressed frame per sample, with the
// frame's start and stop times, key frames (and every audio frame) as sync
// points and a discontinuity on the first sample of each run. In live mode
// a sample leaves no earlier than its start time on the run's stream timer.
//
// Each pin has its own queue and thread so that a downstream filter that
// holds one pin back does not starve the others beyond the queue's bound.
//
// Buffers come from the allocator agreed at connection, sized for the
// largest frame the file announces. A larger frame is delivered whole in a
// sample of a private allocator of the pin that grows as needed: the input
// pins of this system take samples from any allocator.
//
// Locking: the filter lock (m_pLock) for connection and state changes, as
// in the base classes; the delivery thread takes none of the filter's
// locks, only the queue's, the stream timer's and m_csLarge.
#pragma once

#include <thread>

#include "platform/media/source/packetqueue.h"
#include "platform/media/source/streamformat.h"
#include "streams.h"
#include "annotatedmutex.h"

class CStreamTimer;

class CMediaFileSourcePin : public CBaseOutputPin {
public:
    CMediaFileSourcePin(CBaseFilter* pFilter, CCritSec* pLock, HRESULT* phr, LPCWSTR pName, int iStream,
                        const CStreamFormat& format);
    ~CMediaFileSourcePin() override;

    // Exactly one of the types the pin proposes.
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pRequest) override;
    // Also decommits the private allocator, which wakes a delivery thread
    // waiting for one of its buffers.
    HRESULT Inactive() override;

    int StreamIndex() const { return m_iStream; }
    const CStreamFormat& Format() const { return m_format; }

    // The run's delivery, for a connected pin after Active: starts the
    // thread. Called under the filter lock.
    HRESULT StartDelivery(CStreamTimer* pTimer, bool bLive);
    // The reader's side: false when the pin takes no more packets.
    bool QueuePacket(MediaPacket&& packet) { return m_queue.Push(std::move(packet)); }
    void QueueEnd() { m_queue.PushEnd(); }
    // Stops taking packets and wakes a delivery thread waiting for one.
    void AbortDelivery() { m_queue.Close(); }
    // Waits for the delivery thread to end; for a stopping filter, after
    // AbortDelivery and Inactive have woken it.
    void JoinDelivery();

    // The largest sample this pin sends, whatever the allocators say.
    static constexpr LONG kMaxSampleBytes = 64 * 1024 * 1024;

private:
    void DeliveryLoop();
    // *pbOwn tells a failure of this pin (EC_ERRORABORT) from one of the
    // connection (downstream refuses, the allocator was decommitted).
    HRESULT DeliverPacket(const MediaPacket& packet, bool bFirst, bool* pbOwn);
    HRESULT GetBuffer(LONG cb, IMediaSample** ppSample, bool* pbOwn);
    void DropLargeAllocator();

    const int m_iStream;
    const CStreamFormat m_format;
    CPacketQueue m_queue;
    std::thread m_thread;
    // Set by StartDelivery before the thread starts; read only by it.
    CStreamTimer* m_pTimer;
    bool m_bLive;
    LONG m_cbBuffer;
    // Guards the private allocator and whether one may be made. Taken by
    // the delivery thread with no other lock held and by Inactive under the
    // filter lock; the allocator's own lock comes after it.
    vorn::Mutex m_csLarge;
    IMemAllocator* m_pLargeAllocator VORN_GUARDED_BY(m_csLarge);
    LONG m_cbLarge VORN_GUARDED_BY(m_csLarge);
    bool m_bLargeAllowed VORN_GUARDED_BY(m_csLarge);
};
