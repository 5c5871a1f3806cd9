// The object framework: object roots and COM maps, creatable objects,
// aggregation, class factories, co-classes and registrar tables.
#pragma once

#include "platform/atl/aggobject.h"
#include "platform/atl/atlbase.h"
#include "platform/atl/classfactory.h"
#include "platform/atl/coclass.h"
#include "platform/atl/comobject.h"
#include "platform/atl/comobjectroot.h"
#include "platform/atl/creator.h"
#include "platform/atl/registrar.h"
