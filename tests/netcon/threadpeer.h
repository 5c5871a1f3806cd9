// A socket thread connected to a peer on the host's own sockets, for the
// tests that watch what the thread writes.
#pragma once

#include <future>
#include <string>

#include "netcon/socketthread.h"
#include "tests/netcon/hostsocket.h"

namespace netcontest {

// Connects the thread to a new loopback listener and returns the peer's
// descriptor (the listener is closed again), or -1 when either end failed.
inline int ConnectThreadToHostPeer(CSocketThread* pThread) {
    uint16_t port = 0;
    const int listener = HostListen(&port);
    if (listener < 0) return -1;
    const std::u16string url = LoopbackUrl(port);
    auto connecting = std::async(std::launch::async, [&] { return pThread->Connect(url.c_str(), 10000); });
    int peer = HostAccept(listener, 10000);
    const HRESULT hr = connecting.get();
    HostClose(listener);
    if (peer >= 0 && hr != S_OK) {
        HostClose(peer);
        peer = -1;
    }
    return peer;
}

}  // namespace netcontest
