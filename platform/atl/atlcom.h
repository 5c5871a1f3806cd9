// The object framework: object roots and COM maps, creatable objects,
// aggregation, class factories, co-classes and registrar tables.
#pragma once

#include "aggobject.h"
#include "atlbase.h"
#include "classfactory.h"
#include "coclass.h"
#include "comobject.h"
#include "comobjectroot.h"
#include "creator.h"
#include "registrar.h"
