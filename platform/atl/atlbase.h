// The object framework's basics: thread models, smart pointers, the module.
#pragma once

#include "commodule.h"
#include "comptr.h"
#include "threadmodel.h"
