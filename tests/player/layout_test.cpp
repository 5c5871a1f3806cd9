// The dialog's layout for the screen's dpi, its minimum size, Original zoom
// following the picture and the Zoom menu's check marks.
#include <QMenu>

#include <iterator>
#include <string>

#include "tests/player/playertest.h"

namespace vorn::test {
namespace {

// Expected pixel values for one dpi. The 120 and 144 rows are the 96 row scaled by dpi/96 and
// truncated: 30 × 120/96 = 37.5 gives 37, and 22 × 120/96 = 27.5 gives 27.
struct DpiCase {
    int dpi;
    int strip, buttonsTop, muteTop, playLeft, fullscreenLeft, muteFromRight, sliderFromRight, minWidth, minHeight;
};

class LayoutTest : public PlayerTest, public ::testing::WithParamInterface<DpiCase> {};

TEST_P(LayoutTest, ControlsStandAtTheScaledPlacesAndTheMinimumSizeHolds) {
    const DpiCase& c = GetParam();
    // Set before StartDialog so the dialog takes this dpi when it lays itself out.
    setenv(VORN_LOGPIXELSX_ENV, std::to_string(c.dpi).c_str(), 1);
    StartDialog();
    for (QSize size : {QSize(800, 600), QSize(1000, 450)}) {
        m_dialog->SetWindowPos(nullptr, 0, 0, size.width(), size.height(), SWP_NOMOVE);
        const CRect rc = ClientRect();
        SCOPED_TRACE(rc.Width());
        // The video fills the full width and all the height above the strip.
        EXPECT_EQ(ControlGeometry(IDC_VIDEO), QRect(0, 0, rc.Width(), rc.Height() - c.strip));
        // Play and Fullscreen keep a fixed distance from the left edge. Mute and the volume slider
        // keep a fixed distance from the right edge, so they move when the width changes. All of
        // them are measured up from the bottom.
        EXPECT_EQ(ControlGeometry(IDC_PLAY).topLeft(), QPoint(c.playLeft, rc.bottom - c.buttonsTop));
        EXPECT_EQ(ControlGeometry(IDC_FULLSCREEN).topLeft(), QPoint(c.fullscreenLeft, rc.bottom - c.buttonsTop));
        EXPECT_EQ(ControlGeometry(IDC_MUTE).topLeft(), QPoint(rc.right - c.muteFromRight, rc.bottom - c.muteTop));
        EXPECT_EQ(ControlGeometry(IDC_VOLUME).topLeft(),
                  QPoint(rc.right - c.sliderFromRight, rc.bottom - c.buttonsTop));
    }
    // Nothing makes it smaller than the minimum tracking size.
    m_dialog->SetWindowPos(nullptr, 0, 0, 50, 40, SWP_NOMOVE);
    EXPECT_EQ(WindowRect().Width(), c.minWidth);
    EXPECT_EQ(WindowRect().Height(), c.minHeight);
}

// The strip as the user sees it: the template gives the controls' sizes,
// the run-time layout their places, and together they must leave every
// control whole inside the client area and clear of the others, from the
// smallest window up. Lengths of the template that grew with a wider font
// than it was drawn for ran the slider past the window's edge and Play under
// Fullscreen.
TEST_P(LayoutTest, StripControlsLieInsideTheClientAreaAndApart) {
    const DpiCase& c = GetParam();
    setenv(VORN_LOGPIXELSX_ENV, std::to_string(c.dpi).c_str(), 1);
    StartDialog();
    const struct {
        int id;
        const char* name;
    } controls[] = {{IDC_VIDEO, "video"},
                    {IDC_PLAY, "Play"},
                    {IDC_FULLSCREEN, "Fullscreen"},
                    {IDC_MUTE, "Mute"},
                    {IDC_VOLUME, "volume"}};
    // The template's size, the smallest the window takes and two larger.
    for (QSize size : {QSize(), QSize(1, 1), QSize(640, 480), QSize(1200, 300)}) {
        // The invalid QSize() skips the resize, so the template's own size is checked first. A 1 ×
        // 1 request is clamped to the minimum.
        if (size.isValid()) m_dialog->SetWindowPos(nullptr, 0, 0, size.width(), size.height(), SWP_NOMOVE);
        const CRect rc = ClientRect();
        // The client rectangle starts at the origin, which is the frame the control geometries
        // use.
        const QRect client(0, 0, rc.Width(), rc.Height());
        SCOPED_TRACE(std::to_string(rc.Width()) + "x" + std::to_string(rc.Height()));
        for (size_t i = 0; i < std::size(controls); ++i) {
            const QRect a = ControlGeometry(controls[i].id);
            EXPECT_FALSE(a.isEmpty()) << controls[i].name;
            EXPECT_TRUE(client.contains(a))
                << controls[i].name << " at " << a.x() << "," << a.y() << " " << a.width() << "x" << a.height();
            // Each pair is checked once, taking only j greater than i.
            for (size_t j = i + 1; j < std::size(controls); ++j)
                EXPECT_FALSE(a.intersects(ControlGeometry(controls[j].id)))
                    << controls[i].name << " overlaps " << controls[j].name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Dpi, LayoutTest,
                         ::testing::Values(DpiCase{96, 30, 27, 22, 4, 60, 150, 100, 320, 100},
                                           DpiCase{120, 37, 33, 27, 5, 75, 187, 125, 400, 125},
                                           DpiCase{144, 45, 40, 33, 6, 90, 225, 150, 480, 150}),
                         [](const ::testing::TestParamInfo<DpiCase>& info) {
                             // Gives instance names such as At96.
                             return "At" + std::to_string(info.param.dpi);
                         });

class ZoomTest : public PlayerTest {
protected:
    // Opens the menu as a user would and reads the two zoom items.
    std::pair<bool, bool> ZoomChecks() {
        // The cast relies on the menu handle being the QMenu itself.
        CMenu* zoom = m_dialog->GetMenu()->GetSubMenu(1);
        auto* menu = reinterpret_cast<QMenu*>(zoom->GetSafeHmenu());
        // RunFor lets the opening finish before the states are read, so any check marks set when
        // the menu opens are seen.
        menu->popup(QPoint(0, 0));
        RunFor(10);
        std::pair<bool, bool> checks{zoom->GetMenuState(ID_ZOOM_ORIGINAL, MF_BYCOMMAND) == MF_CHECKED,
                                     zoom->GetMenuState(ID_ZOOM_CUSTOM, MF_BYCOMMAND) == MF_CHECKED};
        menu->hide();
        return checks;
    }
};

// With Original zoom, Play sizes the client area to the picture plus the strip. At 96 dpi that is
// 480 + 30 = 510 high and 640 wide, with Play at 510 − 27. The window keeps its top-left corner.
TEST_F(ZoomTest, OriginalZoomSizesTheClientAreaToThePictureAndTheStrip) {
    WriteSetting("Connection", "10.0.0.1:8000");
    m_play.picture = QSize(640, 480);
    StartDialog();
    const CRect before = WindowRect();
    m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PLAY, BN_CLICKED), 0);
    EXPECT_EQ(m_play.autoSize, 1);
    EXPECT_EQ(ClientRect().Width(), 640);
    EXPECT_EQ(ClientRect().Height(), 510);
    EXPECT_EQ(ControlGeometry(IDC_VIDEO), QRect(0, 0, 640, 480));
    EXPECT_EQ(WindowRect().left, before.left);
    EXPECT_EQ(WindowRect().top, before.top);
    EXPECT_EQ(ControlGeometry(IDC_PLAY).topLeft(), QPoint(4, 510 - 27));
}

TEST_F(ZoomTest, ZoomMenuShowsExactlyOneCheckAndTheMediaMenuNone) {
    StartDialog();
    // On a fresh start, Original is checked and Custom is not.
    EXPECT_EQ(ZoomChecks(), std::make_pair(true, false));
    m_dialog->SendMessage(WM_COMMAND, ID_ZOOM_CUSTOM, 0);
    EXPECT_EQ(ZoomChecks(), std::make_pair(false, true));
    m_dialog->SendMessage(WM_COMMAND, ID_ZOOM_ORIGINAL, 0);
    EXPECT_EQ(ZoomChecks(), std::make_pair(true, false));

    auto* media = reinterpret_cast<QMenu*>(m_dialog->GetMenu()->GetSubMenu(0)->GetSafeHmenu());
    media->popup(QPoint(0, 0));
    RunFor(10);
    // No item in the Media menu may carry a check mark.
    for (QAction* action : media->actions()) EXPECT_FALSE(action->isChecked()) << action->text().toStdString();
    media->hide();
}

// Custom zoom resizes to the stored 600 × 400, not to the 900 × 700 just set. It turns auto-size
// off and leaves playback alone.
TEST_F(ZoomTest, CustomZoomTakesTheStoredSizeNotTheCurrentOne) {
    StartDialog();
    m_dialog->SetWindowPos(nullptr, 0, 0, 900, 700, SWP_NOMOVE);
    m_dialog->SendMessage(WM_COMMAND, ID_ZOOM_CUSTOM, 0);
    EXPECT_EQ(WindowRect().Width(), 600);
    EXPECT_EQ(WindowRect().Height(), 400);
    EXPECT_EQ(m_play.autoSize, 0);
    EXPECT_EQ(m_play.Count("PlayUrl"), 0) << "playback is not touched";
}

TEST_F(ZoomTest, OriginalZoomReplaysTheRememberedStreamAndIsSilentWithoutOne) {
    struct {
        const char* connection;
        int plays;
    } cases[] = {{"", 0}, {"myhost:80", 0}, {"10.0.0.3:8000", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection);
        WriteSetting("Connection", c.connection);
        // CustomZoom is written on every round, so switching to Original is a real change each
        // time.
        WriteSetting("CustomZoom", 1);
        m_play.urls.clear();
        StartDialog();
        m_dialog->SendMessage(WM_COMMAND, ID_ZOOM_ORIGINAL, 0);
        EXPECT_FALSE(m_dialog->IsCustomZoom());
        EXPECT_EQ(static_cast<int>(m_play.urls.size()), c.plays);
        EndDialog();
    }
    EXPECT_TRUE(m_boxes->Asked().empty());
}

}  // namespace
}  // namespace vorn::test

namespace vorn::test {
namespace {

TEST_F(ZoomTest, SystemMenuAndHelpMenuOpenTheAboutBox) {
    StartDialog();
    CMenu* system = m_dialog->GetSystemMenu(FALSE);
    ASSERT_NE(system, nullptr);
    const int count = system->GetMenuItemCount();
    ASSERT_GE(count, 2);
    // The system menu ends with a separator (id 0) followed by the about item.
    EXPECT_EQ(system->GetMenuItemID(count - 2), 0u) << "a separator before the item";
    EXPECT_EQ(system->GetMenuItemID(count - 1), static_cast<UINT>(IDM_ABOUTBOX));
    std::vector<std::string> captions;
    // Records the about box's caption, then presses Return to close it.
    auto closeAbout = [&](CWnd* about) {
        captions.push_back(about->GetWindowText().ToUtf8());
        QTest::keyClick(about->Widget(), Qt::Key_Return);  // the default button, OK
    };
    // Each registration covers only the next modal dialog, so it is set again before each of the
    // two sends.
    OnNextModalDialog(closeAbout);
    m_dialog->SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    OnNextModalDialog(closeAbout);
    m_dialog->SendMessage(WM_COMMAND, ID_HELP_ABOUT, 0);
    EXPECT_EQ(captions, (std::vector<std::string>{"Info über Vistrel Player", "Info über Vistrel Player"}));
    // Closing the about box leaves the main dialog open.
    EXPECT_TRUE(m_dialog->IsWindowVisible());
}

}  // namespace
}  // namespace vorn::test
