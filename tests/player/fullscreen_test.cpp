// Full screen: the popup covers the monitor that holds most of the dialog,
// takes the video, and gives it back on Escape or a double-click; Alt+F4
// and Alt+Enter do nothing there.
#include <QtTest/QTest>

#include "tests/player/playertest.h"

namespace vorn::test {
namespace {

// One placement: where the dialog is moved, and the monitor rectangle the popup must cover.
struct MonitorCase {
    const char* name;
    QPoint dialogAt;  // the dialog is 600 x 400 (Custom zoom)
    QRect monitor;
};

class FullscreenTest : public PlayerTest, public ::testing::WithParamInterface<MonitorCase> {
protected:
    // The setting is written before StartDialog, so the dialog reads it when it starts.
    void StartCustom() {
        WriteSetting("CustomZoom", 1);
        StartDialog();
    }
    CFullscreenWnd& Popup() { return m_dialog->FullscreenWindow(); }
    void PressFullscreen() { m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_FULLSCREEN, BN_CLICKED), 0); }
    // The video counts as in the dialog when the handle from the control's latest SetVideoWindow
    // call is the dialog's video window.
    bool VideoInDialog() const { return m_play.videoWindow == m_dialog->VideoWindow().m_hWnd; }
};

// Moves the dialog, then goes full screen. The popup must cover exactly the chosen monitor and
// take the video with auto-size off, while the dialog stays visible.
TEST_P(FullscreenTest, CoversTheMonitorWithTheLargerPartOfTheDialog) {
    const MonitorCase& c = GetParam();
    StartCustom();
    m_dialog->SetWindowPos(nullptr, c.dialogAt.x(), c.dialogAt.y(), 0, 0, SWP_NOSIZE);
    PressFullscreen();
    ASSERT_TRUE(Popup().IsWindowVisible());
    CRect rect;
    Popup().GetWindowRect(&rect);
    EXPECT_EQ(QRect(rect.left, rect.top, rect.Width(), rect.Height()), c.monitor);
    EXPECT_EQ(m_play.videoWindow, Popup().m_hWnd);
    EXPECT_EQ(m_play.autoSize, 0);
    EXPECT_TRUE(m_dialog->IsWindowVisible()) << "the dialog stays open behind it";
}

// With the 600-wide dialog and the monitor boundary at x=1280: at 900 the dialog spans 900 to
// 1500, with 380 pixels on the left and 220 on the right, so the left monitor wins. At 1000 it is
// 280 against 320, so the right wins. At (3400,1200) it touches no monitor, and the nearest one is
// used.
INSTANTIATE_TEST_SUITE_P(
    Monitors, FullscreenTest,
    ::testing::Values(MonitorCase{"Left", QPoint(100, 100), QRect(0, 0, 1280, 1024)},
                      MonitorCase{"Right", QPoint(1500, 200), QRect(1280, 0, 1920, 1080)},
                      MonitorCase{"StraddlingMostlyLeft", QPoint(900, 100), QRect(0, 0, 1280, 1024)},
                      MonitorCase{"StraddlingMostlyRight", QPoint(1000, 100), QRect(1280, 0, 1920, 1080)},
                      MonitorCase{"OffEveryMonitorNearestRight", QPoint(3400, 1200), QRect(1280, 0, 1920, 1080)}),
    [](const ::testing::TestParamInfo<MonitorCase>& info) { return std::string(info.param.name); });

// For each way out, the test enters full screen, checks that the keys are ignored, leaves, and
// checks that the video has returned.
TEST_F(FullscreenTest, EscapeAndDoubleClickReturnAndAltKeysDoNothing) {
    StartCustom();
    struct {
        const char* how;
        std::function<void(QWidget*)> leave;
    } ways[] = {
        {"Escape", [](QWidget* popup) { QTest::keyClick(popup, Qt::Key_Escape); }},
        {"double-click", [](QWidget* popup) { QTest::mouseDClick(popup, Qt::LeftButton); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.how);
        PressFullscreen();
        ASSERT_TRUE(Popup().IsWindowVisible());
        QWidget* popup = Popup().Widget();
        // Alt+F4, Alt+Enter and a plain Enter all have to leave the popup open and the video in
        // it.
        QTest::keyClick(popup, Qt::Key_F4, Qt::AltModifier);
        QTest::keyClick(popup, Qt::Key_Return, Qt::AltModifier);
        QTest::keyClick(popup, Qt::Key_Return);
        RunFor(20);
        EXPECT_TRUE(Popup().IsWindowVisible());
        EXPECT_TRUE(m_dialog->IsWindowVisible());
        EXPECT_FALSE(VideoInDialog());
        way.leave(popup);
        RunFor(20);
        EXPECT_FALSE(Popup().IsWindowVisible());
        EXPECT_TRUE(VideoInDialog());
        EXPECT_EQ(m_play.autoSize, 0) << "auto-size waits for the next stream";
    }
    // Alt+F4 on the dialog itself does close it: the popup is what ignores it.
    QTest::keyClick(m_dialog->Widget(), Qt::Key_F4, Qt::AltModifier);
    RunFor(20);
    EXPECT_FALSE(m_dialog->IsWindowVisible());
}

TEST_F(FullscreenTest, DoubleClickInTheVideoGoesFullScreenAndStartingAStreamComesBack) {
    WriteSetting("Connection", "10.0.0.1:8000");
    StartDialog();
    QTest::mouseDClick(m_dialog->VideoWindow().Widget(), Qt::LeftButton);
    ASSERT_TRUE(Popup().IsWindowVisible());
    m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PLAY, BN_CLICKED), 0);
    EXPECT_FALSE(Popup().IsWindowVisible());
    // The video came back before the stream started, with auto-size on again.
    auto play = std::find(m_play.calls.begin(), m_play.calls.end(), "PlayUrl zksf://10.0.0.1:8000");
    ASSERT_NE(play, m_play.calls.end());
    auto back = std::find(m_play.calls.rbegin(), m_play.calls.rend(), "SetVideoWindow");
    // back.base() points one past the element found, so the left side is the SetVideoWindow index
    // plus 1. The check therefore means SetVideoWindow came before PlayUrl. For example, indices 3
    // and 5 give 4 < 6.
    EXPECT_LT(std::distance(m_play.calls.begin(), back.base()), std::distance(m_play.calls.begin(), play) + 1);
    EXPECT_TRUE(VideoInDialog());
    EXPECT_EQ(m_play.autoSize, 1);
}

class NoControlTest : public PlayerTest {
protected:
    void SetUp() override {
        PlayerTest::SetUp();
        // Dropping the registration means creating CLSID_PlayObject fails when the dialog starts.
        m_registration.reset();  // CLSID_PlayObject is registered nowhere
    }
};

TEST_F(NoControlTest, SaysSoAndWorksWithoutPlayback) {
    WriteSetting("Connection", "10.0.0.1:8000");
    StartDialog();
    // The one failure box appears during StartDialog.
    ASSERT_EQ(m_boxes->Asked().size(), 1u);
    EXPECT_EQ(m_boxes->Asked()[0], "Can't instantiate play object");
    m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PLAY, BN_CLICKED), 0);
    m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_FULLSCREEN, BN_CLICKED), 0);
    EXPECT_TRUE(m_dialog->FullscreenWindow().IsWindowVisible());
    m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_FULLSCREEN, BN_CLICKED), 0);
    EXPECT_FALSE(m_dialog->FullscreenWindow().IsWindowVisible());
    m_dialog->SendMessage(WM_COMMAND, ID_ZOOM_CUSTOM, 0);
    m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_MUTE, BN_CLICKED), 0);
    // Long enough for any timed work to run. Still only one box, and the control received no
    // calls.
    RunFor(1300);
    EXPECT_EQ(m_boxes->Asked().size(), 1u) << "nothing to retry without a control";
    EXPECT_EQ(m_play.calls.size(), 0u);
}

}  // namespace
}  // namespace vorn::test
