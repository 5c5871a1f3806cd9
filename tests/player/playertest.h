// The player's test fixture: a QApplication on Qt's offscreen platform with
// two screens side by side (1280x1024 at 0,0 and 1920x1080 at 1280,0), a
// fresh settings key, the fake play control registered, and helpers that
// answer message boxes and modal dialogs from inside their nested loops.
#pragma once

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QtTest/QTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/player/fakeplayobject.h"
#include "player/resource.h"
#include "player/vistrelplayerapp.h"
#include "player/vistrelplayerdlg.h"

namespace vorn::test {

// Processes events until done() holds or the time is up; returns done().
bool RunUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Processes events for a while.
void RunFor(int ms);

// Answers message boxes as they open (in their own loops): each answer is
// taken in turn; the texts asked are kept.
class MessageBoxAnswerer {
public:
    MessageBoxAnswerer();
    ~MessageBoxAnswerer();
    void Answer(QMessageBox::StandardButton button) { m_answers.push_back(button); }
    const std::vector<std::string>& Asked() const { return m_asked; }
    // When no answer is left: the default (Ok/No).
    bool m_useDefault = true;
    // How long a question stays open before it is answered.
    int m_delayMs = 0;

private:
    void Poll();
    std::vector<QMessageBox::StandardButton> m_answers;
    std::vector<std::string> m_asked;
    class QTimer* m_timer;
};

// Runs action on the next modal framework dialog that opens (in its loop).
void OnNextModalDialog(std::function<void(CWnd* dialog)> action);

// Registry helpers on HKCU\Software\TWS\Vistrel Player\TWSettings.
void WriteSetting(const char* name, DWORD value);
void WriteSetting(const char* name, const char* value);
bool ReadSetting(const char* name, DWORD* value);
bool ReadSetting(const char* name, std::string* value);

class PlayerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Builds and shows the main dialog (modeless, as the program's modal
    // loop would show it) at a place on the first screen.
    void StartDialog();
    void EndDialog();
    CWnd* Control(int id) const { return m_dialog->GetDlgItem(id); }
    QRect ControlGeometry(int id) const;  // in client coordinates
    CRect WindowRect() const;
    CRect ClientRect() const;

    FakePlayObject m_play;
    std::unique_ptr<FakePlayObjectRegistration> m_registration;
    std::unique_ptr<CVistrelPlayerApp> m_app;
    std::unique_ptr<CVistrelPlayerDlg> m_dialog;
    std::unique_ptr<MessageBoxAnswerer> m_boxes;
};

}  // namespace vorn::test
