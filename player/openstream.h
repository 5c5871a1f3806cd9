// The Play Stream dialog, and the check of stream addresses that both it and
// the main dialog apply.
#pragma once

#include "platform/ui/winui.h"

// 1 when the address's host part (the text before the first colon) is a
// dotted quad; the port is not checked.
int IsValidStreamAddress(CString address);
// 1 when text is four numbers of at most 255, with up to three digits each,
// separated by dots and followed by nothing but white space.
int IsDottedQuad(const char* text);
// What the player accepts: a valid stream address, or any text that holds
// the stream scheme (compared with case).
bool IsAcceptedAddress(const CString& address);

class COpenStream : public CDialogEx {
public:
    explicit COpenStream(CWnd* parent = nullptr);

    CEdit m_editAddress;
    CString m_strAddress;

protected:
    void DoDataExchange(CDataExchange* dx) override;
    void OnBnClickedOk();
    DECLARE_MESSAGE_MAP()
};
