// Where the filter categories live in the registry, shared by the filter
// mapper, the system device enumerator and the device monikers:
//   HKCR\CLSID\{category}\Instance\{instance}   one entry (a device moniker)
//       "FriendlyName" REG_SZ, "CLSID" REG_SZ (braced), "FilterData" REG_BINARY
//   HKCR\CLSID\{CLSID_ActiveMovieCategories}\Instance\{category}
//       "FriendlyName" REG_SZ, "CLSID" REG_SZ, "Merit" REG_DWORD
#pragma once

#include <string>

#include "platform/dshow/runtime/regkey.h"
#include "strmif.h"
#include "uuids.h"

namespace filtercategory {

inline constexpr const WCHAR* kFriendlyName = u"FriendlyName";
inline constexpr const WCHAR* kClsid = u"CLSID";
inline constexpr const WCHAR* kFilterData = u"FilterData";
inline constexpr const WCHAR* kMerit = u"Merit";

// The merit of the filter category when it has no entry of its own among the
// categories: graph building always searches it.
inline constexpr DWORD kLegacyCategoryMerit = MERIT_NORMAL;

inline std::u16string InstancesPath(REFCLSID category) { return ClassKeyPath(category) + u"\\Instance"; }

inline std::u16string EntryPath(REFCLSID category, const std::u16string& instance) {
    return InstancesPath(category) + u"\\" + instance;
}

}  // namespace filtercategory
