// The retry: a failed start or a lost connection brings the question one
// second later; the dialog's own stops never arm it, and questions never
// stack.
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>

#include <memory>

#include "tests/player/playertest.h"

namespace vorn::test {
namespace {

// Compared with the text the answerer recorded, so any change to the dialog's question text fails
// the first test.
constexpr char kQuestion[] = "Connection not established.\n\nWould you like to try again?";

class RetryTest : public PlayerTest {
protected:
    void StartWithAddress() {
        WriteSetting("Connection", "10.0.0.1:8000");
        StartDialog();
    }
    CString PlayCaption() { return Control(IDC_PLAY)->GetWindowText(); }
};

TEST_F(RetryTest, FailedStartAsksAfterOneSecondAndYesReplays) {
    StartWithAddress();
    // The first PlayUrl reports S_FALSE, a failed start; the replay's call gets S_OK, which the
    // test waits for as a second URL.
    m_play.playResults = {S_FALSE, S_OK};
    m_boxes->Answer(QMessageBox::Yes);
    QElapsedTimer clock;
    clock.start();
    m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PLAY, BN_CLICKED), 0);
    ASSERT_TRUE(RunUntil([&] { return m_play.urls.size() == 2; }));
    // 900 rather than 1000 leaves room for timer coarseness around the one-second delay.
    EXPECT_GE(clock.elapsed(), 900) << "the question waits for the retry timer";
    ASSERT_EQ(m_boxes->Asked().size(), 1u);
    EXPECT_EQ(m_boxes->Asked()[0], kQuestion);
    EXPECT_EQ(m_play.urls[1], "zksf://10.0.0.1:8000");
    // The stream was stopped before the question.
    EXPECT_EQ(m_play.Count("Stop"), 1);
    EXPECT_EQ(PlayCaption(), CString("Stop"));
    // 1300 ms is longer than the one-second retry delay, so a second arming would show up as a
    // second recorded question.
    RunFor(1300);
    EXPECT_EQ(m_boxes->Asked().size(), 1u) << "a started replay asks nothing more";
}

TEST_F(RetryTest, OnlyALostConnectionNotificationArmsTheRetryAndNoLeavesItIdle) {
    StartWithAddress();
    m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PLAY, BN_CLICKED), 0);
    EXPECT_EQ(PlayCaption(), CString("Stop"));
    struct {
        WPARAM wParam;
        LPARAM lParam;
    } ignored[] = {{1, PLAYOBJECT_NOTIFY_CONNECTION_LOST}, {0, (1 << 16) | 3}, {0, 0}, {0, 1}};
    for (const auto& n : ignored) PostWinMessage(m_dialog->Widget(), WM_PLAYER_NOTIFY, n.wParam, n.lParam);
    RunFor(1300);
    EXPECT_TRUE(m_boxes->Asked().empty());

    // Only this notice, with wParam 0 and after the fake reports stopped, is expected to arm the
    // retry.
    m_play.state = PLAYOBJECT_STATE_STOPPED;
    PostWinMessage(m_dialog->Widget(), WM_PLAYER_NOTIFY, 0, PLAYOBJECT_NOTIFY_CONNECTION_LOST);
    // No answer is queued, so the answerer clicks No on this Yes/No box.
    ASSERT_TRUE(RunUntil([&] { return m_boxes->Asked().size() == 1; }));
    EXPECT_EQ(PlayCaption(), CString("Play"));
    RunFor(1300);
    EXPECT_EQ(m_boxes->Asked().size(), 1u) << "No leaves the retry idle";
    EXPECT_EQ(m_play.urls.size(), 1u);
}

TEST_F(RetryTest, FailureReportedDuringTheDialogsOwnStopArmsNothing) {
    // Each pass builds a fresh dialog and ends it, so all three ways the fake reports its stop
    // meet the same answerer.
    for (auto report : {FakePlayObject::StopReport::kSent, FakePlayObject::StopReport::kPosted,
                        FakePlayObject::StopReport::kSentAndPosted}) {
        SCOPED_TRACE(static_cast<int>(report));
        StartWithAddress();
        m_play.stopReport = report;
        m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PLAY, BN_CLICKED), 0);  // plays
        ASSERT_EQ(m_play.state, PLAYOBJECT_STATE_PLAYING);
        m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PLAY, BN_CLICKED), 0);  // stops
        EXPECT_EQ(m_play.Count("Stop"), 1);
        EXPECT_EQ(PlayCaption(), CString("Play"));
        EndDialog();
        // Clearing the calls makes Count("Stop") in the next pass count only that pass.
        m_play.calls.clear();
    }
    RunFor(1300);
    EXPECT_TRUE(m_boxes->Asked().empty());
}

TEST_F(RetryTest, FailureReportedWhileTheRetryStopsNeverStacksQuestions) {
    StartWithAddress();
    m_play.playResults = {S_FALSE};
    m_play.stopReport = FakePlayObject::StopReport::kSentAndPosted;
    m_play.stopReportsLeft = 3;  // a stacking dialog asks a bounded number of times
    // The question stays open longer than the retry timer.
    m_boxes->m_delayMs = 1500;
    m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PLAY, BN_CLICKED), 0);
    ASSERT_TRUE(RunUntil([&] { return m_boxes->Asked().size() == 1; }));
    // 2500 ms spans more than two retry periods while the first question stays open for 1500 ms,
    // so a stacked second question would be recorded.
    RunFor(2500);
    EXPECT_EQ(m_boxes->Asked().size(), 1u);
    EXPECT_EQ(m_play.Count("Stop"), 1);
}

TEST_F(RetryTest, EnterAndEscapeNeitherEndTheDialogNorPressAButton) {
    StartWithAddress();
    // Space is skipped on the two buttons, where a Qt button takes it as a click; on the slider it
    // must press nothing.
    for (int id : {IDC_PLAY, IDC_VOLUME, IDC_MUTE}) {
        Control(id)->SetFocus();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape, Qt::Key_Space}) {
            if (key == Qt::Key_Space && id != IDC_VOLUME) continue;
            QTest::keyClick(Control(id)->Widget(), key);
        }
    }
    RunFor(50);
    EXPECT_TRUE(m_dialog->IsWindowVisible());
    EXPECT_EQ(m_play.Count("PlayUrl"), 0);
    EXPECT_TRUE(m_boxes->Asked().empty());
    // The framework's own dialog rules still hold in the Play Stream dialog:
    // Escape cancels it (else the fallback ends it after two seconds).
    auto fallbackUsed = std::make_shared<bool>(false);
    // The action runs inside the Play Stream dialog's modal loop, so the SendMessage below returns
    // only after that dialog closes.
    OnNextModalDialog([fallbackUsed](CWnd* dialog) {
        QTest::keyClick(dialog->GetDlgItem(IDC_ADDRESS)->Widget(), Qt::Key_Escape);
        QPointer<QWidget> window = dialog->Widget();
        // The QPointer clears itself if the window is deleted, so the fallback does nothing for a
        // dialog already gone.
        QTimer::singleShot(2000, [window, fallbackUsed]() {
            if (!window || !window->isVisible()) return;
            *fallbackUsed = true;
            CWnd::FromHandle(HwndFromWidget(window))->SendMessage(WM_COMMAND, IDCANCEL, 0);
        });
    });
    m_dialog->SendMessage(WM_COMMAND, ID_MEDIA_PLAYSTREAM, 0);
    EXPECT_FALSE(*fallbackUsed);
    EXPECT_EQ(m_play.Count("PlayUrl"), 0);
    OnNextModalDialog([&](CWnd* dialog) {
        dialog->SetDlgItemText(IDC_ADDRESS, "10.9.9.9:1");
        QTest::keyClick(dialog->GetDlgItem(IDC_ADDRESS)->Widget(), Qt::Key_Return);
    });
    m_dialog->SendMessage(WM_COMMAND, ID_MEDIA_PLAYSTREAM, 0);
    ASSERT_EQ(m_play.urls.size(), 1u);
    EXPECT_EQ(m_play.urls[0], "zksf://10.9.9.9:1");
}

TEST_F(RetryTest, ClosingStopsAndReleasesTheControlWhileItsWindowsExist) {
    StartWithAddress();
    m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PLAY, BN_CLICKED), 0);
    ASSERT_EQ(m_play.state, PLAYOBJECT_STATE_PLAYING);
    // The fake's stop report is posted, so it is handled only after EndDialog; the final wait
    // checks that this late report asks nothing.
    m_play.stopReport = FakePlayObject::StopReport::kPosted;
    m_dialog->SendMessage(WM_CLOSE);
    EndDialog();
    EXPECT_EQ(m_play.m_refs, 1u) << "the dialog let its reference go";
    EXPECT_TRUE(m_play.stoppedBeforeRelease);
    EXPECT_TRUE(m_play.releasedWithWindowsAlive);
    RunFor(1300);
    EXPECT_TRUE(m_boxes->Asked().empty());
}

}  // namespace
}  // namespace vorn::test
