// The answer of a loaded source's or sink's IFileSourceFilter::GetCurFile
// or IFileSinkFilter::GetCurFile, for the filters that keep their file name
// and, possibly, a media type.
#pragma once

#include <string_view>

#include "strmif.h"

// *ppszFileName a task-memory copy of name and, when pmt is given, *pmt a
// copy of *pmtKept (zeroed when the filter keeps no type: pmtKept NULL). On
// a failure *ppszFileName is NULL and nothing is left allocated.
HRESULT CopyCurFile(std::u16string_view name, const AM_MEDIA_TYPE* pmtKept, LPOLESTR* ppszFileName, AM_MEDIA_TYPE* pmt);
