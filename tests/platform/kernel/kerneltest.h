// Helpers shared by the kernel tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>

#include "kernel.h"

namespace vorn::test {

// Closes its handle when it goes.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : m_h(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : m_h(std::exchange(o.m_h, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        std::swap(m_h, o.m_h);
        return *this;
    }
    ~UniqueHandle() {
        if (m_h && m_h != INVALID_HANDLE_VALUE) CloseHandle(m_h);
    }
    HANDLE get() const { return m_h; }
    HANDLE release() { return std::exchange(m_h, nullptr); }
    explicit operator bool() const { return m_h && m_h != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_h = nullptr;
};

inline UniqueHandle NewEvent(bool manual, bool initial) {
    return UniqueHandle(CreateEventA(nullptr, manual, initial, nullptr));
}

// Polls `done` every millisecond until it holds or `limit` passes.
template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Generous bound for "should happen soon" waits; tests never assert speed.
constexpr DWORD kLongWait = 5000;

}  // namespace vorn::test
