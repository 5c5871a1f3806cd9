// The player's string table, dialog templates and menu.
#pragma once

#include "platform/ui/winui.h"

const AFX_RESOURCES& PlayerResources();
