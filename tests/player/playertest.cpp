/*
 * Sets up the player test program and its fixture. A global environment writes a two-screen
 * offscreen config, points QT_QPA_PLATFORM at it, builds the QApplication once before the first
 * test and deletes it after the last. Each PlayerTest clears the settings key, registers the fake
 * play control, and makes the app and a message-box answerer in SetUp. StartDialog must run before
 * the geometry helpers, which read through m_dialog. A test sends a command that opens a nested
 * modal loop, and a 10 ms timer firing inside that loop finds the modal widget and acts on it.
 */
#include "tests/player/playertest.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "registry.h"
#include "tests/support/testsupport.h"

namespace vorn::test {

namespace {

// Lives under HKEY_CURRENT_USER; SetUp deletes its Software\TWS root before each test, so every
// test starts with no stored settings.
const char kSettingsKey[] = "Software\\TWS\\Vistrel Player\\TWSettings";

// The offscreen platform says so for every window it cannot raise or give
// size hints to; that is no news.
void QuietMessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
    // Drops only the two message kinds matched here; every other Qt message still reaches stderr
    // with its numeric type.
    if (text.contains(QStringLiteral("This plugin does not support")) ||
        text.startsWith(QStringLiteral("QStandardPaths")))
        return;
    std::fprintf(stderr, "qt(%d): %s\n", static_cast<int>(type), text.toLocal8Bit().constData());
}

// The QApplication of the test program, on the offscreen platform with two
// screens, made before the first test.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // Written before QT_QPA_PLATFORM names it, because the platform reads the file when the
        // application is built; TearDown removes it again.
        m_config = TestPrefix() + "-screens.json";
        std::ofstream(m_config) << R"({"synchronousWindowSystemEvents": true, "windowFrameMargins": true,
            "screens": [
              {"name": "left", "x": 0, "y": 0, "width": 1280, "height": 1024, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
              {"name": "right", "x": 1280, "y": 0, "width": 1920, "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}
            ]})";
        const std::string platform = "offscreen:configfile=" + m_config;
        // Must be set before AfxCreateQtApplication builds the application and so selects the
        // platform; the final 1 overwrites any value inherited from the calling shell.
        setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
        unsetenv(VORN_LOGPIXELSX_ENV);
        qInstallMessageHandler(QuietMessages);
        AfxCreateQtApplication(m_argc, m_argv);
    }
    void TearDown() override {
        // Objects queued by deleteLater are destroyed first, while the application they may still
        // use exists.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        delete QCoreApplication::instance();
        std::remove(m_config.c_str());
    }

private:
    std::string m_config;
    // Kept as members, so argc and argv live as long as the environment, past the call that
    // receives them; m_name is a writable array because argv entries are char*.
    int m_argc = 1;
    char m_name[16] = "player_test";
    char* m_argv[2] = {m_name, nullptr};
};

// Registering during static initialisation makes gtest run SetUp before the first test and
// TearDown after the last; gtest owns the environment.
[[maybe_unused]] ::testing::Environment* const g_qt = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

// Checks done() before each round, so an already true condition returns at once without processing
// events. Each round processes events for up to 20 ms and then runs deferred deletes, so a timeout
// can overshoot by about one round.
bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Unlike RunUntil, this leaves deferred deletes for the next round or for TearDown.
void RunFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The 10 ms timer keeps firing inside a message box's own nested loop, which is how answers reach
// boxes opened by a blocking call.
MessageBoxAnswerer::MessageBoxAnswerer() : m_timer(new QTimer) {
    QObject::connect(m_timer, &QTimer::timeout, [this]() { Poll(); });
    m_timer->start(10);
}

MessageBoxAnswerer::~MessageBoxAnswerer() { delete m_timer; }

void MessageBoxAnswerer::Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // The "answered" property marks a box once, so repeated ticks while it stays open (m_delayMs
    // can be long) neither record it nor answer it twice.
    if (!box || !box->isVisible() || box->property("answered").isValid()) return;
    box->setProperty("answered", true);
    m_asked.push_back(box->text().toStdString());
    // Queued answers are used first, in order. With none left and m_useDefault set, No is chosen
    // if the box has it, else Ok. Otherwise answer stays NoButton, button() finds nothing, and the
    // box stays open.
    QMessageBox::StandardButton answer = QMessageBox::NoButton;
    if (!m_answers.empty()) {
        answer = m_answers.front();
        m_answers.erase(m_answers.begin());
    } else if (m_useDefault) {
        answer = box->button(QMessageBox::No) ? QMessageBox::No : QMessageBox::Ok;
    }
    // The click is deferred through singleShot so it runs after Poll returns. A queued answer the
    // box has no button for is used up without a click.
    if (QAbstractButton* button = box->button(answer)) QTimer::singleShot(m_delayMs, button, &QAbstractButton::click);
}

// The timer is owned by its own lambda. The first tick that finds a visible modal framework window
// stops the timer, schedules its deletion and runs action, so each call acts on at most one
// dialog.
void OnNextModalDialog(std::function<void(CWnd* dialog)> action) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, action]() {
        QWidget* modal = QApplication::activeModalWidget();
        CWnd* wnd = modal ? CWnd::FromHandle(HwndFromWidget(modal)) : nullptr;
        if (!wnd || !modal->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        action(wnd);
    });
    timer->start(10);
}

void WriteSetting(const char* name, DWORD value) {
    HKEY key = nullptr;
    // ASSERT_EQ returns from this void helper on failure, so nothing is written to an unopened
    // key.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
}

void WriteSetting(const char* name, const char* value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts the terminating NUL, as REG_SZ data includes it.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), static_cast<DWORD>(strlen(value) + 1));
    RegCloseKey(key);
}

bool ReadSetting(const char* name, DWORD* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    // size goes in as the buffer's capacity and comes out as the bytes written; a value stored
    // with another type still yields false.
    DWORD size = sizeof(*value);
    LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD;
}

bool ReadSetting(const char* name, std::string* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    char buffer[1024] = {};
    // One byte short of the buffer, so the zero-initialised last byte always ends the string, even
    // when stored data fills the rest.
    DWORD size = sizeof(buffer) - 1;
    LSTATUS status = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    *value = buffer;
    return status == ERROR_SUCCESS && type == REG_SZ;
}

void PlayerTest::SetUp() {
    // Removes the whole TWS tree, settings key included, so values from an earlier test never
    // reach this one.
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\TWS");
    unsetenv(VORN_LOGPIXELSX_ENV);
    // The registration holds a pointer to the member m_play, which outlives it; TearDown resets
    // the registration last.
    m_registration = std::make_unique<FakePlayObjectRegistration>(&m_play);
    m_app = std::make_unique<CVistrelPlayerApp>("Vistrel Player");
    m_app->SetRegistryKey("TWS");
    m_boxes = std::make_unique<MessageBoxAnswerer>();
}

// Runs in reverse order of SetUp: the dialog goes first because the app points at it as
// m_pMainWnd, then the answerer, the app and the registration.
void PlayerTest::TearDown() {
    EndDialog();
    m_boxes.reset();
    m_app.reset();
    m_registration.reset();
    unsetenv(VORN_LOGPIXELSX_ENV);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void PlayerTest::StartDialog() {
    m_dialog = std::make_unique<CVistrelPlayerDlg>();
    m_app->m_pMainWnd = m_dialog.get();
    ASSERT_TRUE(m_dialog->Create());
    // SWP_NOSIZE keeps the size chosen during creation and only moves the window to 100,100,
    // inside the left 1280-wide screen.
    m_dialog->SetWindowPos(nullptr, 100, 100, 0, 0, SWP_NOSIZE);
    ASSERT_TRUE(m_dialog->IsWindowVisible());
}

void PlayerTest::EndDialog() {
    // Returns early when no dialog exists, so a test can end the dialog itself and TearDown still
    // calls this.
    if (!m_dialog) return;
    m_dialog->DestroyWindow();
    m_dialog.reset();
    m_app->m_pMainWnd = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QRect PlayerTest::ControlGeometry(int id) const { return Control(id)->Widget()->geometry(); }

CRect PlayerTest::WindowRect() const {
    CRect rect;
    m_dialog->GetWindowRect(&rect);
    return rect;
}

CRect PlayerTest::ClientRect() const {
    CRect rect;
    m_dialog->GetClientRect(&rect);
    return rect;
}

}  // namespace vorn::test
