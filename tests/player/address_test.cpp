// Which addresses the player accepts, and the URL it plays for them.
#include "player/openstream.h"
#include "tests/player/playertest.h"

namespace vorn::test {
namespace {

// One row of the table: the text, and whether IsAcceptedAddress takes it.
struct AddressCase {
    const char* address;
    bool accepted;
};

class AddressTable : public ::testing::TestWithParam<AddressCase> {};

// Each row runs as its own test. The address is streamed into the failure message so a failing row
// can be identified.
TEST_P(AddressTable, AcceptedOnlyWithADottedQuadHostOrTheStreamScheme) {
    const AddressCase& c = GetParam();
    EXPECT_EQ(IsAcceptedAddress(CString(c.address)), c.accepted) << c.address;
}

// The rows pin down the rule. The text is accepted when it is a dotted quad (each number up to
// 255, leading zeros allowed) followed by a colon and any port, even an empty one. It is also
// accepted when it contains the lower-case scheme anywhere. A missing colon, 256, three or five
// parts, a four-digit part, a sign, an upper-case scheme or a non-space before the colon is
// refused. White space between the quad and the colon is allowed.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressTable,
    ::testing::Values(AddressCase{"192.168.1.20:8000", true}, AddressCase{"255.255.255.255:1", true},
                      AddressCase{"1.2.3.4:", true}, AddressCase{"01.002.003.4:80", true},
                      AddressCase{"zksf://myhost:80", true}, AddressCase{"any text zksf:// anywhere", true},
                      AddressCase{"1.2.3.4", false}, AddressCase{"1.2.3.256:80", false}, AddressCase{"1.2.3:80", false},
                      AddressCase{"1.2.3.4.5:80", false}, AddressCase{"1234.1.1.1:80", false},
                      AddressCase{"myhost:80", false}, AddressCase{"ZKSF://1.2.3.4:80", false}, AddressCase{"", false},
                      AddressCase{":80", false}, AddressCase{"1.2.3.4 x:80", false}, AddressCase{"1.2.3.4 :80", true},
                      AddressCase{"-1.2.3.4:80", false}, AddressCase{"1.2.3.4:port holds anything", true}));

// IsDottedQuad returns 1 or 0. Text of 16 characters or more is refused outright, even when only
// spaces follow the quad. At 15 characters the scan decides, so trailing spaces pass and other
// trailing text fails.
TEST(DottedQuad, LengthIsCheckedBeforeTheScanSoNoTextOverrunsIt) {
    // 16 characters and more are refused before scanning, however long.
    EXPECT_EQ(IsDottedQuad("1.2.3.4         "), 0);
    // 4096 characters are refused by the length check alone, without being scanned.
    EXPECT_EQ(IsDottedQuad(std::string(4096, '1').c_str()), 0);
    EXPECT_EQ(IsDottedQuad("1.2.3.4xxxxxxxx"), 0);  // 15: the whole rest fits the scan buffer
    EXPECT_EQ(IsDottedQuad("1.2.3.4        "), 1);  // only white space after the fourth number
    EXPECT_EQ(IsDottedQuad("1.2.3."), 0);
}

class PlayStreamTest : public PlayerTest {};

// With or without the scheme, the URL played is the same. A doubled scheme collapses to one. A
// host without a port returns 1 and plays nothing.
TEST_F(PlayStreamTest, PlaysTheSameUrlWithOrWithoutTheSchemeAndRefusesAHostWithoutPort) {
    StartDialog();
    struct {
        const char* address;
        int result;
        const char* url;
    } cases[] = {
        {"zksf://10.0.0.1:8000", S_OK, "zksf://10.0.0.1:8000"},
        {"10.0.0.1:8000", S_OK, "zksf://10.0.0.1:8000"},
        {"zksf://zksf://10.0.0.1:8000", S_OK, "zksf://10.0.0.1:8000"},
        {"10.0.0.1", 1, nullptr},
    };
    for (const auto& c : cases) {
        // Cleared on every round, so the size check counts only this case's plays.
        m_play.urls.clear();
        EXPECT_EQ(m_dialog->PlayStream(c.address, FALSE), c.result) << c.address;
        if (c.url) {
            ASSERT_EQ(m_play.urls.size(), 1u) << c.address;
            EXPECT_EQ(m_play.urls[0], c.url);
        } else {
            EXPECT_TRUE(m_play.urls.empty()) << c.address;
        }
    }
    // With showErrors FALSE, even the refused case shows no message box.
    EXPECT_TRUE(m_boxes->Asked().empty()) << "no message without showErrors";
}

// A refused address with showErrors TRUE shows exactly one box. It leaves the Connection setting
// unwritten and calls neither Stop nor PlayUrl, so any current playback is untouched.
TEST_F(PlayStreamTest, RefusedAddressWithErrorsShowsTheMessageAndNeitherSavesNorStops) {
    StartDialog();
    EXPECT_EQ(m_dialog->PlayStream("myhost:80", TRUE), 1);
    ASSERT_EQ(m_boxes->Asked().size(), 1u);
    EXPECT_EQ(m_boxes->Asked()[0], "Please enter a valid address.");
    std::string connection;
    EXPECT_FALSE(ReadSetting("Connection", &connection));
    EXPECT_EQ(m_play.Count("Stop"), 0);
    EXPECT_EQ(m_play.Count("PlayUrl"), 0);
}

// ID_MEDIA_PLAYSTREAM opens a modal dialog, and the callback drives it from inside. OK with empty
// text shows the message and keeps the dialog open. OK with a valid address then closes it and
// plays.
TEST_F(PlayStreamTest, OkWithAnEmptyAddressKeepsTheDialogOpenAfterTheMessage) {
    StartDialog();
    bool sawEmpty = false;
    OnNextModalDialog([&](CWnd* dialog) {
        // Clears control 104 and presses OK.
        dialog->SetDlgItemText(104, "");
        dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        // The message box has come and gone in its own loop.
        sawEmpty = dialog->IsWindowVisible();
        dialog->SetDlgItemText(104, "10.1.2.3:9000");
        dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    });
    // Returns only once the modal dialog has ended, so the checks below see the final state.
    m_dialog->SendMessage(WM_COMMAND, ID_MEDIA_PLAYSTREAM, 0);
    EXPECT_TRUE(sawEmpty);
    ASSERT_EQ(m_boxes->Asked().size(), 1u);
    EXPECT_EQ(m_boxes->Asked()[0], "Please enter a valid address.");
    ASSERT_EQ(m_play.urls.size(), 1u);
    EXPECT_EQ(m_play.urls[0], "zksf://10.1.2.3:9000");
}

TEST_F(PlayStreamTest, PlayWithAnEmptyAddressOpensThePlayStreamDialogAndWithARefusedOneDoesNothing) {
    StartDialog();
    bool opened = false;
    OnNextModalDialog([&](CWnd* dialog) {
        opened = true;
        dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
    // With no remembered connection, Play opens the play-stream dialog. Cancelling it starts
    // nothing.
    m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PLAY, BN_CLICKED), 0);
    EXPECT_TRUE(opened);
    EXPECT_EQ(m_play.Count("PlayUrl"), 0);

    // Restarts the dialog so it reads a saved address that will be refused.
    EndDialog();
    WriteSetting("Connection", "myhost:80");
    StartDialog();
    m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(IDC_PLAY, BN_CLICKED), 0);
    // Gives queued and timed work a chance to run before checking that nothing was played and no
    // box appeared.
    RunFor(50);
    EXPECT_EQ(m_play.Count("PlayUrl"), 0);
    EXPECT_TRUE(m_boxes->Asked().empty());
}

}  // namespace
}  // namespace vorn::test
