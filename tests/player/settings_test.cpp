// The settings: defaults at first start, what the dialog reads and writes
// back, and the restored size saved from a minimised or maximised window.
#include "tests/player/playertest.h"

namespace vorn::test {
namespace {

class SettingsTest : public PlayerTest {
protected:
    DWORD Dword(const char* name) {
        DWORD value = 0xDEADBEEF;
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value; a missing setting fails the test and returns the initial value.
        EXPECT_TRUE(ReadSetting(name, &value)) << name;
        return value;
    }
    std::string Text(const char* name) {
        std::string value;
        EXPECT_TRUE(ReadSetting(name, &value)) << name;
        return value;
    }
    // Compared directly with the stored Volume value, which the slider holds unchanged (40 stays
    // 40).
    int SliderPos() { return static_cast<CSliderCtrl*>(Control(IDC_VOLUME))->GetPos(); }
};

TEST_F(SettingsTest, FirstStartUsesTheDefaultsAndTheTemplateSize) {
    StartDialog();
    EXPECT_EQ(static_cast<CButton*>(Control(IDC_MUTE))->GetCheck(), 0);
    EXPECT_EQ(SliderPos(), 100);
    EXPECT_FALSE(m_dialog->IsCustomZoom());
    // The template's 320 x 200 dialog units, in pixels of the dialog font.
    CRect templateSize(0, 0, 320, 200);
    // MapDialogRect converts dialog units through the dialog font, so the expected size follows
    // the font rather than fixed pixels.
    m_dialog->MapDialogRect(templateSize);
    EXPECT_EQ(ClientRect().Width(), templateSize.Width());
    EXPECT_EQ(ClientRect().Height(), templateSize.Height());
    // Slider 100 sends 0 to the control, and the later test's 40 sends -6000; both fit (position -
    // 100) * 100.
    EXPECT_EQ(m_play.volume, 0);
    EXPECT_EQ(m_play.mute, 0);
    // Creation order and arguments of the control's set-up.
    std::vector<std::string> setup(m_play.calls.begin(), m_play.calls.begin() + 4);
    EXPECT_EQ(setup, (std::vector<std::string>{"SetVideoWindow", "SetNotifyWindow", "SetStartupFlagA 0",
                                               "SetStartupFlagB -1 -1"}));
    EXPECT_EQ(WidgetFromHwnd(m_play.videoWindow), Control(IDC_VIDEO)->Widget());
    EXPECT_EQ(m_play.notifyMessage, static_cast<UINT>(WM_USER + 1000));
    EXPECT_EQ(m_play.Count("PlayUrl"), 0) << "start-up never plays";

    // WM_CLOSE is what saves the settings, so each one is read back after it.
    m_dialog->SendMessage(WM_CLOSE);
    EXPECT_EQ(Text("Connection"), "");
    EXPECT_EQ(Dword("Mute"), 0u);
    EXPECT_EQ(Dword("Volume"), 100u);
    EXPECT_EQ(Dword("CustomZoom"), 0u);
    DWORD unused = 0;
    EXPECT_FALSE(ReadSetting("Width", &unused)) << "no size is saved in Original zoom";
    EXPECT_FALSE(m_dialog->IsWindowVisible()) << "closing ends the dialog";
}

TEST_F(SettingsTest, CustomZoomWithoutASizeStartsAt600By400AndKeepsItsValue) {
    // Stored as 5, not 1: the test checks that a non-zero value turns on custom zoom and is
    // written back unchanged.
    WriteSetting("CustomZoom", 5);
    StartDialog();
    EXPECT_EQ(WindowRect().Width(), 600);
    EXPECT_EQ(WindowRect().Height(), 400);
    EXPECT_EQ(WindowRect().left, 100) << "resized in place";
    m_dialog->SendMessage(WM_COMMAND, ID_MEDIA_EXIT, 0);
    EXPECT_EQ(Dword("CustomZoom"), 5u);
    EXPECT_EQ(Dword("Width"), 600u);
    EXPECT_EQ(Dword("Height"), 400u);
}

TEST_F(SettingsTest, StoredValuesComeBackAndAreWrittenBack) {
    WriteSetting("Connection", "zksf://10.0.0.7:9000");
    WriteSetting("Mute", 1);
    WriteSetting("Volume", 40);
    WriteSetting("CustomZoom", 1);
    WriteSetting("Width", 700);
    WriteSetting("Height", 500);
    StartDialog();
    EXPECT_EQ(static_cast<CButton*>(Control(IDC_MUTE))->GetCheck(), 1);
    EXPECT_EQ(SliderPos(), 40);
    // 40 on the slider reaches the control as -6000, the same scale as 100 to 0 at first start.
    EXPECT_EQ(m_play.volume, -6000);
    EXPECT_EQ(m_play.mute, 1);
    EXPECT_EQ(WindowRect().Width(), 700);
    EXPECT_EQ(WindowRect().Height(), 500);

    // The Play button plays the remembered address.
    m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PLAY, BN_CLICKED), 0);
    ASSERT_EQ(m_play.urls.size(), 1u);
    EXPECT_EQ(m_play.urls[0], "zksf://10.0.0.7:9000");
    EXPECT_EQ(m_play.autoSize, 0) << "Custom zoom";

    // A resize after start, so the exit must store 720 by 530, not the 700 by 500 read at start.
    m_dialog->SetWindowPos(nullptr, 0, 0, 720, 530, SWP_NOMOVE);
    m_dialog->SendMessage(WM_COMMAND, ID_MEDIA_EXIT, 0);
    EXPECT_EQ(Text("Connection"), "zksf://10.0.0.7:9000");
    EXPECT_EQ(Dword("Mute"), 1u);
    EXPECT_EQ(Dword("Volume"), 40u);
    EXPECT_EQ(Dword("CustomZoom"), 1u);
    EXPECT_EQ(Dword("Width"), 720u);
    EXPECT_EQ(Dword("Height"), 530u);
}

TEST_F(SettingsTest, MinimisedOrMaximisedWindowSavesItsRestoredSize) {
    // The settings are rewritten in each pass so every pass starts from 700 by 500, whatever the
    // previous exit saved.
    for (int show : {SW_MAXIMIZE, SW_MINIMIZE}) {
        SCOPED_TRACE(show);
        WriteSetting("CustomZoom", 1);
        WriteSetting("Width", 700);
        WriteSetting("Height", 500);
        StartDialog();
        m_dialog->ShowWindow(show);
        // Lets the show-state change be processed before the exit reads the size.
        RunFor(20);
        m_dialog->SendMessage(WM_COMMAND, ID_MEDIA_EXIT, 0);
        // A maximised or minimised window has another size, so 700 by 500 shows that the restored
        // size was stored.
        EXPECT_EQ(Dword("Width"), 700u);
        EXPECT_EQ(Dword("Height"), 500u);
        EndDialog();
    }
}

// The address typed into Play Stream is used at once but reaches the registry only when WM_CLOSE
// saves.
TEST_F(SettingsTest, NewAddressIsSavedOnlyAtTheNextSave) {
    WriteSetting("Connection", "10.0.0.1:8000");
    StartDialog();
    OnNextModalDialog([](CWnd* dialog) {
        dialog->SetDlgItemText(IDC_ADDRESS, "10.0.0.2:8000");
        dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    });
    m_dialog->SendMessage(WM_COMMAND, ID_MEDIA_PLAYSTREAM, 0);
    ASSERT_EQ(m_play.urls.size(), 1u);
    EXPECT_EQ(m_play.urls[0], "zksf://10.0.0.2:8000");
    EXPECT_EQ(Text("Connection"), "10.0.0.1:8000");
    m_dialog->SendMessage(WM_CLOSE);
    EXPECT_EQ(Text("Connection"), "10.0.0.2:8000");
}

// The stored 660 by 480 survives an Original-zoom session resized to 800 by 600, and switching
// back to custom zoom uses it again.
TEST_F(SettingsTest, OriginalZoomKeepsTheStoredSizeForTheNextCustomZoom) {
    WriteSetting("CustomZoom", 1);
    WriteSetting("Width", 660);
    WriteSetting("Height", 480);
    StartDialog();
    m_dialog->SendMessage(WM_COMMAND, ID_ZOOM_ORIGINAL, 0);
    m_dialog->SetWindowPos(nullptr, 0, 0, 800, 600, SWP_NOMOVE);
    m_dialog->SendMessage(WM_CLOSE);
    EXPECT_EQ(Dword("CustomZoom"), 0u);
    EXPECT_EQ(Dword("Width"), 660u);
    EndDialog();

    StartDialog();
    m_dialog->SendMessage(WM_COMMAND, ID_ZOOM_CUSTOM, 0);
    EXPECT_EQ(WindowRect().Width(), 660);
    EXPECT_EQ(WindowRect().Height(), 480);
    EXPECT_EQ(m_play.autoSize, 0);
}

}  // namespace
}  // namespace vorn::test
