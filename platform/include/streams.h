// The DirectShow base classes as one include, for filter components that
// link vorn_dshowbase (which provides the include path of the class
// headers): the interfaces and identifiers, the format records, and every
// base class.
#pragma once

#include "strmif.h"
#include "uuids.h"
#include "vfwmsgs.h"
#include "evcode.h"
#include "amvideo.h"
#include "mmreg.h"
#include "filterabort.h"

#include "critsec.h"
#include "amevent.h"
#include "reftime.h"
#include "muldiv.h"
#include "unknown.h"
#include "mediatype.h"
#include "mediasample.h"
#include "baseallocator.h"
#include "memallocator.h"
#include "basefilter.h"
#include "basepin.h"
#include "enumpins.h"
#include "enummediatypes.h"
#include "baseinputpin.h"
#include "baseoutputpin.h"
#include "outputqueue.h"
#include "mediaposition.h"
#include "pospassthru.h"
#include "dllsetup.h"
#include "factorytemplate.h"
#include "classfactory.h"
