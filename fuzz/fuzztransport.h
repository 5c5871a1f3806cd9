// A connection for the fuzz targets: Recv hands out the input in pieces of a
// chosen size, then reports the peer's close (S_OK with no bytes); Send
// takes and forgets everything.
#pragma once

#include <cstring>

#include "interfaces/qvnetcon.h"

class CFuzzTransport final : public IQVNetConnection {
public:
    CFuzzTransport(const BYTE* pb, size_t cb, size_t cbPiece) : m_pb(pb), m_cb(cb), m_cbPiece(cbPiece) {}
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
    STDMETHODIMP_(ULONG) Release() override { return --m_cRef; }
    STDMETHODIMP Send(BYTE*, ULONG cb, ULONG* pcbSent, ULONG, LONGLONG, LONGLONG) override {
        if (pcbSent) *pcbSent = cb;
        return S_OK;
    }
    STDMETHODIMP Recv(BYTE* pb, ULONG cb, ULONG* pcb, ULONG) override {
        size_t n = m_cb < m_cbPiece ? m_cb : m_cbPiece;
        if (n > cb) n = cb;
        if (n > 0) std::memcpy(pb, m_pb, n);
        m_pb += n;
        m_cb -= n;
        *pcb = (ULONG)n;
        ++m_cRecvs;
        return S_OK;
    }
    STDMETHODIMP Disconnect() override { return S_OK; }
    STDMETHODIMP IsConnected() override { return S_OK; }
    STDMETHODIMP GetPeerName(LPWSTR*) override { return E_FAIL; }
    STDMETHODIMP CancelBlockingCall() override { return S_OK; }
    STDMETHODIMP GetQueuedDuration(double* p) override {
        *p = 0;
        return S_OK;
    }
    STDMETHODIMP FlushBuffers() override { return S_OK; }

    ULONG m_cRef = 1;
    size_t m_cRecvs = 0;

private:
    const BYTE* m_pb;
    size_t m_cb;
    size_t m_cbPiece;
};
