// The abort results of this system's filters, kept by the abort operations of
// CBaseFilter and CBaseOutputPin and named by the filter support library's
// HRESULT name table. They are not DirectShow codes; the values are fixed
// because traces and peers print and compare them.
#pragma once

#include "winerror.h"

#define E_ABORTED_BY_THIS_FILTER _HRESULT_TYPEDEF_(0xFEDCBA97)
#define E_ABORTED_BY_DOWNSTREAM_FILTER _HRESULT_TYPEDEF_(0xFEDCBA98)
