// The connection server as other components meet it: registered with
// vorn-regsvr in this test program's prefix and created through COM by its
// class identifier, every connection made from a qvtcpip URL on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/atl/comptr.h"
#include "interfaces/qvnetcon.h"

namespace netcontest {

// Runs a program to its end within timeoutMs; its exit code, or -1.
int RunProgram(const std::vector<std::string>& argv, int timeoutMs, std::string* output = nullptr);

class RegisteredComponent : public testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;

    CComPtr<IQVNetProtocolManager> m_manager;
};

// A listening point and a connection from a client to it, both made by the
// component from the same URL, and the server's end of it.
struct ConnectedPair {
    CComPtr<IQVNetConnectionPoint> point;
    CComPtr<IQVNetConnection> client;
    CComPtr<IQVNetConnection> server;
};
::testing::AssertionResult MakePair(IQVNetProtocolManager* manager, uint16_t port, ConnectedPair* pair);

}  // namespace netcontest
