// The player's application object: runs the main dialog modally, then the
// program ends.
#pragma once

#include "platform/ui/winui.h"

class CVistrelPlayerApp : public CWinApp {
public:
    // appName: null takes the program file's name ("Vistrel Player").
    explicit CVistrelPlayerApp(const char* appName = nullptr);
    BOOL InitInstance() override;
};
