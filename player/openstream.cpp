#include "player/openstream.h"

#include <cstdio>
#include <cstring>

#include "player/resource.h"

namespace {

// The scheme of the system's stream URLs.
const char kStreamScheme[] = "zksf://";

}  // namespace

int IsDottedQuad(const char* text) {
    // The length is checked before the scan, so the rest of the text (at
    // most 15 characters) always fits the buffer of the trailing %s.
    const size_t length = std::strlen(text);
    if (length < 7 || length > 15) return 0;
    unsigned int a = 0, b = 0, c = 0, d = 0;
    char rest[16] = {};
    static_assert(sizeof(rest) > 15, "the scan buffer holds any remaining text");
    if (std::sscanf(text, "%3u.%3u.%3u.%3u%15s", &a, &b, &c, &d, rest) != 4) return 0;
    return a <= 255 && b <= 255 && c <= 255 && d <= 255 ? 1 : 0;
}

int IsValidStreamAddress(CString address) {
    const int colon = address.Find(u':');
    const CString host = colon < 0 ? CString() : address.Left(colon);
    if (host.IsEmpty()) return IsDottedQuad("");
    // The host part in the thread's ANSI code page, as the scan reads it.
    const int bytes = WideCharToMultiByte(CP_THREAD_ACP, 0, host, host.GetLength(), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return 0;
    std::string narrow(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_THREAD_ACP, 0, host, host.GetLength(), narrow.data(), bytes, nullptr, nullptr) != bytes)
        return 0;
    return IsDottedQuad(narrow.c_str());
}

bool IsAcceptedAddress(const CString& address) {
    return IsValidStreamAddress(address) || address.Find(CString(kStreamScheme)) >= 0;
}

BEGIN_MESSAGE_MAP(COpenStream, CDialogEx)
ON_BN_CLICKED(IDOK, &COpenStream::OnBnClickedOk)
END_MESSAGE_MAP()

COpenStream::COpenStream(CWnd* parent) : CDialogEx(IDD_OPENSTREAM, parent) {}

void COpenStream::DoDataExchange(CDataExchange* dx) {
    CDialogEx::DoDataExchange(dx);
    DDX_Control(dx, IDC_ADDRESS, m_editAddress);
    DDX_Text(dx, IDC_ADDRESS, m_strAddress);
}

void COpenStream::OnBnClickedOk() {
    UpdateData(TRUE);
    if (IsAcceptedAddress(m_strAddress)) {
        CDialog::OnOK();
        return;
    }
    CString text;
    text.LoadString(IDS_INVALID_ADDRESS);
    MessageBox(text, CString(), MB_ICONERROR);
}
