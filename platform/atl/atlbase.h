// The object framework's basics: thread models, smart pointers, the module.
#pragma once

#include "platform/atl/commodule.h"
#include "platform/atl/comptr.h"
#include "platform/atl/threadmodel.h"
