// The player's string table, dialog templates and menu.
#pragma once

#include "winui.h"

const AFX_RESOURCES& PlayerResources();
