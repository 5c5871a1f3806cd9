// The DirectShow base classes as one include, for filter components that
// link vorn_dshowbase (whose include path holds this header alone): the
// interfaces and identifiers, the format records, and every base class.
#pragma once

#include "strmif.h"
#include "uuids.h"
#include "vfwmsgs.h"
#include "evcode.h"
#include "amvideo.h"
#include "mmreg.h"
#include "filterabort.h"

#include "platform/dshow/base/critsec.h"
#include "platform/dshow/base/amevent.h"
#include "platform/dshow/base/reftime.h"
#include "platform/dshow/base/muldiv.h"
#include "platform/dshow/base/unknown.h"
#include "platform/dshow/base/mediatype.h"
#include "platform/dshow/base/mediasample.h"
#include "platform/dshow/base/baseallocator.h"
#include "platform/dshow/base/memallocator.h"
#include "platform/dshow/base/basefilter.h"
#include "platform/dshow/base/basepin.h"
#include "platform/dshow/base/enumpins.h"
#include "platform/dshow/base/enummediatypes.h"
#include "platform/dshow/base/baseinputpin.h"
#include "platform/dshow/base/baseoutputpin.h"
#include "platform/dshow/base/outputqueue.h"
#include "platform/dshow/base/mediaposition.h"
#include "platform/dshow/base/pospassthru.h"
#include "platform/dshow/base/dllsetup.h"
#include "platform/dshow/base/factorytemplate.h"
#include "platform/dshow/base/classfactory.h"
