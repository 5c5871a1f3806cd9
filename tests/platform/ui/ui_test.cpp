// The UI framework's own rules: messages sent from other threads are handled
// on the window's thread, posted ones arrive in order, message maps fall
// back to their base class and then to the default handling, and profile
// values of the wrong type read as their defaults.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/ui/winui.h"

namespace {

// Global test environment that creates the one Qt application object before any test runs and
// deletes it after all of them have finished.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Uses the offscreen platform so windows can be created without a display. It has to be
        // set before the application object exists.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // The argument count and array are members rather than locals, so what is passed here
        // stays valid for as long as the environment object lives.
        AfxCreateQtApplication(m_argc, m_argv);
    }
    void TearDown() override {
        // Runs pending deleteLater deletions first, so no widget that was scheduled for deletion
        // outlives the application.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete QCoreApplication::instance();
    }

private:
    int m_argc = 1;
    // A writable buffer, because argv entries are char* and a string literal cannot be bound to
    // one.
    char m_name[16] = "ui_test";
    char* m_argv[2] = {m_name, nullptr};
};

// Registered during static initialisation so that it runs before any test. Google Test takes
// ownership of the environment and deletes it.
[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Message numbers from WM_USER upward are free for a window's own use, so these cannot collide
// with system messages.
constexpr UINT kRecord = WM_USER + 1;
constexpr UINT kBaseOnly = WM_USER + 2;

class CBaseWnd : public CWnd {
public:
    std::vector<std::string> m_log;

protected:
    LRESULT OnRecordBase(WPARAM, LPARAM) {
        m_log.push_back("base record");
        return 1;
    }
    LRESULT OnBaseOnly(WPARAM wParam, LPARAM) {
        m_log.push_back("base only " + std::to_string(wParam));
        return 2;
    }
    DECLARE_MESSAGE_MAP()
};

// The base map handles both messages. The derived map below overrides only kRecord, so kBaseOnly
// can only be answered from here.
BEGIN_MESSAGE_MAP(CBaseWnd, CWnd)
ON_MESSAGE(kRecord, &CBaseWnd::OnRecordBase)
ON_MESSAGE(kBaseOnly, &CBaseWnd::OnBaseOnly)
END_MESSAGE_MAP()

class CDerivedWnd : public CBaseWnd {
public:
    std::vector<LPARAM> m_order;
    std::vector<bool> m_onUiThread;

protected:
    // Returns twice lParam, so a test can tell from the result which handler answered. For
    // example, 21 gives 42.
    LRESULT OnRecord(WPARAM, LPARAM lParam) {
        m_order.push_back(lParam);
        // Records whether the handler ran on the application's thread, whichever thread sent or
        // posted the message.
        m_onUiThread.push_back(QThread::currentThread() == qApp->thread());
        return lParam * 2;
    }
    DECLARE_MESSAGE_MAP()
};

// Chains to CBaseWnd's map, so a message missing here is looked up there next.
BEGIN_MESSAGE_MAP(CDerivedWnd, CBaseWnd)
ON_MESSAGE(kRecord, &CDerivedWnd::OnRecord)
END_MESSAGE_MAP()

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The rectangle from (10,20) to (110,70) gives a popup 100 wide and 50 high.
        ASSERT_TRUE(m_wnd.CreateEx(0, AfxRegisterWndClass(0), "test", WS_POPUP, CRect(10, 20, 110, 70), nullptr, 0));
    }
    void TearDown() override {
        // Destroys the window and then flushes deferred deletions, so no widget from this test is
        // left for the next one.
        m_wnd.DestroyWindow();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    CDerivedWnd m_wnd;
};

// Three lookups are checked. kRecord is found in the derived map (21 → 42) and the base handler is
// never logged. kBaseOnly falls through to the base handler, which returns 2 and logs "base only
// 7". WM_USER+99 is in neither map and gets the default result, 0.
TEST_F(WindowTest, DerivedMapFirstThenBaseMapThenDefault) {
    EXPECT_EQ(m_wnd.SendMessage(kRecord, 0, 21), 42);
    EXPECT_EQ(m_wnd.SendMessage(kBaseOnly, 7, 0), 2);
    EXPECT_EQ(m_wnd.SendMessage(WM_USER + 99, 0, 0), 0);
    EXPECT_EQ(m_wnd.m_log, (std::vector<std::string>{"base only 7"}));
    // A plain window's default for WM_CLOSE destroys it.
    m_wnd.SendMessage(WM_CLOSE);
    // After the window is destroyed, its handle is reset to null.
    EXPECT_EQ(m_wnd.m_hWnd, nullptr);
}

TEST_F(WindowTest, SentFromAnotherThreadRunsOnTheWindowsThreadAndPostedKeepOrder) {
    std::atomic<LRESULT> sent{0};
    std::thread worker([&] {
        // All five posts are queued from this thread before the blocking send.
        for (LPARAM i = 1; i <= 5; ++i) m_wnd.PostMessage(kRecord, 0, i);
        sent = m_wnd.SendMessage(kRecord, 0, 100);  // waits for the window's thread
    });
    QElapsedTimer clock;
    clock.start();
    while (sent == 0 && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_EQ(sent.load(), 200);
    // Posts queued earlier from the same thread are handled before the send: first 1 to 5, then
    // 100.
    EXPECT_EQ(m_wnd.m_order, (std::vector<LPARAM>{1, 2, 3, 4, 5, 100}));
    for (bool onUi : m_wnd.m_onUiThread) EXPECT_TRUE(onUi);
}

// For a frameless popup, the client size equals the window size given to CreateEx, 100 by 50. With
// SWP_NOMOVE only the size changes, so left stays 10.
TEST_F(WindowTest, RectanglesOfAPopupAreItsScreenRectangle) {
    CRect window;
    CRect client;
    m_wnd.GetWindowRect(&window);
    m_wnd.GetClientRect(&client);
    EXPECT_EQ(window.left, 10);
    EXPECT_EQ(window.top, 20);
    EXPECT_EQ(client.Width(), 100);
    EXPECT_EQ(client.Height(), 50);
    m_wnd.SetWindowPos(nullptr, 0, 0, 300, 200, SWP_NOMOVE);
    m_wnd.GetWindowRect(&window);
    EXPECT_EQ(window.left, 10);
    EXPECT_EQ(window.Width(), 300);
}

TEST(Profile, MissingOrMistypedValuesReadAsDefaultsAndWritesRoundTrip) {
    CWinApp app("ui_test_app");
    app.SetRegistryKey("VornUiTest");
    // A missing value gives back the default. GetProfileInt returns an unsigned value, so the -5
    // below is compared through a cast to int.
    EXPECT_EQ(app.GetProfileInt("S", "Missing", 17), 17u);
    EXPECT_EQ(app.GetProfileString("S", "Missing", "fallback"), CString("fallback"));
    ASSERT_TRUE(app.WriteProfileString("S", "Text", "grüße"));
    ASSERT_TRUE(app.WriteProfileInt("S", "Number", -5));
    EXPECT_EQ(app.GetProfileString("S", "Text"), CString("grüße"));
    EXPECT_EQ(static_cast<int>(app.GetProfileInt("S", "Number", 0)), -5);
    // A string where a number is expected, and the other way round.
    EXPECT_EQ(app.GetProfileInt("S", "Text", 3), 3u);
    EXPECT_EQ(app.GetProfileString("S", "Number", "d"), CString("d"));
    HKEY key = nullptr;
    // Writes land under HKEY_CURRENT_USER\Software\<registry key>\<application name>\<section>.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\VornUiTest\\ui_test_app\\S", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(Strings, ReplaceFindAndFormat) {
    CString text("zksf://zksf://1.2.3.4:5");
    EXPECT_EQ(text.Replace("zksf://", ""), 2);
    EXPECT_EQ(text, CString("1.2.3.4:5"));
    EXPECT_EQ(text.Find(u':'), 7);
    EXPECT_EQ(text.Find("x"), -1);
    CString url;
    url.Format("zksf://%s", text.ToUtf8().c_str());
    EXPECT_EQ(url, CString("zksf://1.2.3.4:5"));
    BSTR b = url.AllocSysString();
    EXPECT_EQ(SysStringLen(b), 16u);
    SysFreeString(b);
}

}  // namespace
