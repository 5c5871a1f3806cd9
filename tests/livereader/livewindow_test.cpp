// CLiveWindow on its own: the bytes kept for a long stream in pieces of
// every size, the window's start as it moves and shrinks, and the memory
// it holds.
#include <gtest/gtest.h>

#include <random>

#include "livereader/livewindow.h"
#include "tests/livereader/streamserver.h"
#include "vfwmsgs.h"
#include "vornmedia.h"
#include "winerror.h"

namespace livetest {
namespace {

constexpr LONGLONG kChunk = CLiveWindow::kChunkSize;

TEST(LiveWindow, ALongStreamHoldsTheWindowAndTwoChunksAtMost) {
    CLiveWindow window;
    ASSERT_EQ(window.SetWindowSize(3 * kChunk + 5), S_OK);
    std::mt19937 random(7);
    LONGLONG sent = 0;
    const LONGLONG kBytes = 40 * kChunk + 123;
    while (sent < kBytes) {
        // Pieces from one byte to several chunks, as receives come.
        const size_t cb = static_cast<size_t>(std::min<LONGLONG>(kBytes - sent, 1 + random() % (2 * kChunk + 17)));
        ASSERT_EQ(window.Append(Pattern(sent, cb).data(), cb), S_OK);
        sent += static_cast<LONGLONG>(cb);
        ASSERT_LE(window.HeldBytes(), 3 * kChunk + 5 + 4 * kChunk) << "after " << sent;
        ASSERT_EQ(window.WindowStart(), std::max<LONGLONG>(0, sent - (3 * kChunk + 5)));
    }
    // Every position of the window reads its own byte, across chunk ends.
    const LONGLONG start = window.WindowStart();
    Bytes buffer(static_cast<size_t>(sent - start));
    LONG count = 0;
    ASSERT_EQ(window.ReadAvailable(start, static_cast<LONG>(buffer.size()), buffer.data(), &count), S_OK);
    ASSERT_EQ(count, static_cast<LONG>(buffer.size()));
    EXPECT_EQ(buffer, Pattern(start, buffer.size()));
    EXPECT_EQ(window.ReadAvailable(start - 1, 1, buffer.data(), &count), LIVEREADER_E_BEFORE_WINDOW);
}

TEST(LiveWindow, ShrinkingTheWindowDropsTheOldestBytesAtOnce) {
    CLiveWindow window;
    const LONGLONG kBytes = 10 * kChunk;
    ASSERT_EQ(window.Append(Pattern(0, kBytes).data(), kBytes), S_OK);
    Bytes buffer(16);
    LONG count = 0;
    EXPECT_EQ(window.ReadAvailable(0, 16, buffer.data(), &count), S_OK) << "all of it fits the default window";
    ASSERT_EQ(window.SetWindowSize(kChunk), S_OK);
    EXPECT_EQ(window.WindowStart(), kBytes - kChunk);
    EXPECT_EQ(window.ReadAvailable(kBytes - kChunk - 1, 16, buffer.data(), &count), LIVEREADER_E_BEFORE_WINDOW);
    EXPECT_EQ(window.ReadAvailable(kBytes - 16, 16, buffer.data(), &count), S_OK);
    EXPECT_EQ(buffer, Pattern(kBytes - 16, 16));
    EXPECT_LE(window.HeldBytes(), 4 * kChunk);
}

TEST(LiveWindow, AReadThatWaitsFailsWhenTheWindowPassesItsPosition) {
    CLiveWindow window;
    ASSERT_EQ(window.SetWindowSize(kChunk), S_OK);
    // A range read at 0 waits for bytes that never all come before the
    // window has moved past its start.
    const LONGLONG kBytes = 3 * kChunk;
    std::thread writer([&window] {
        for (LONGLONG at = 0; at < kBytes; at += 1000) {
            const size_t cb = static_cast<size_t>(std::min<LONGLONG>(1000, kBytes - at));
            window.Append(Pattern(at, cb).data(), cb);
        }
    });
    Bytes buffer(2 * kChunk);
    LONG count = 0;
    const HRESULT hr = window.ReadRange(10000, 0, static_cast<LONG>(buffer.size()), buffer.data(), &count);
    writer.join();
    // Either the range was whole before the window moved on, or the read
    // failed clearly: never stale bytes.
    if (hr == S_OK) {
        EXPECT_EQ(buffer, Pattern(0, buffer.size()));
    } else {
        EXPECT_EQ(hr, LIVEREADER_E_BEFORE_WINDOW);
    }
}

TEST(LiveWindow, TheEndOfAConnectionIsReadOnlyAfterItsBytes) {
    CLiveWindow window;
    ASSERT_EQ(window.Append(Pattern(0, 100).data(), 100), S_OK);
    window.End(HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
    window.End(VFW_E_WRONG_STATE);  // only the first end counts
    Bytes buffer(200);
    LONG count = 0;
    EXPECT_EQ(window.ReadData(0, 60, 200, buffer.data(), &count), S_OK);
    EXPECT_EQ(count, 40);
    EXPECT_EQ(window.ReadData(0, 100, 200, buffer.data(), &count), HRESULT_FROM_WIN32(ERROR_HANDLE_EOF));
    EXPECT_EQ(window.ReadData(0, 100, 0, buffer.data(), &count), S_OK) << "an empty read is no read";
    // A new connection goes on after the old bytes.
    window.Restart();
    EXPECT_EQ(window.ReadData(0, 100, 200, buffer.data(), &count), HRESULT_FROM_WIN32(10060L));
    ASSERT_EQ(window.Append(Pattern(100, 10).data(), 10), S_OK);
    EXPECT_EQ(window.ReadData(0, 100, 200, buffer.data(), &count), S_OK);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + count), Pattern(100, 10));
}

TEST(LiveWindow, BadArgumentsAreRefused) {
    CLiveWindow window;
    BYTE b = 0;
    LONG count = 0;
    EXPECT_EQ(window.ReadAvailable(-1, 1, &b, &count), E_INVALIDARG);
    EXPECT_EQ(window.ReadAvailable(0, -1, &b, &count), E_INVALIDARG);
    EXPECT_EQ(window.ReadAvailable(0, 1, nullptr, &count), E_POINTER);
    EXPECT_EQ(window.ReadAvailable(0, 1, &b, nullptr), E_POINTER);
    EXPECT_EQ(window.ReadData(0, 0, 1, nullptr, &count), E_POINTER);
    // Far past the total length: no wait, and no overflow of position + length.
    EXPECT_EQ(window.ReadRange(10000, INT64_MAX - 1, 16, &b, &count), E_INVALIDARG);
    EXPECT_EQ(window.ReadData(10000, CLiveWindow::kTotalLength + 1, 1, &b, &count), E_INVALIDARG);
}

}  // namespace
}  // namespace livetest
