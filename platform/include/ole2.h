// COM and automation as one include.
#pragma once

#include "unknwn.h"
#include "objbase.h"
#include "oleauto.h"
#include "ocidl.h"
