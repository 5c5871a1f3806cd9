// Helpers shared by the VARIANT and SAFEARRAY code: which types exist, how
// large their values are, and deep copies of single values.
#pragma once

#include "oleauto.h"

namespace vorn::com {

// A type a VARIANT may carry: a base type, VT_ARRAY of an element type, or
// VT_BYREF of either.
bool IsValidVariantType(VARTYPE vt);

// Bytes of one value of a base type (also an element of a SAFEARRAY); 0 for
// types that have no fixed-size value here.
size_t ValueSize(VARTYPE vt);

// A deep copy of a variant that is not itself changed: BSTR and array
// duplicated, interface AddRef'ed, references copied as references.
HRESULT DuplicateVariant(const VARIANT& source, VARIANT* copy);

// The value a VT_BYREF variant refers to, as a deep copy. A reference to a
// VARIANT yields that variant's value; one that refers to another reference
// is refused (E_INVALIDARG).
HRESULT DereferenceVariant(const VARIANT& source, VARIANT* value);

// Copies one value of type vt from `from` to `to` (both pointing at a value
// of that type), duplicating what it owns. `to` holds no value yet.
HRESULT DuplicateValue(VARTYPE vt, const void* from, void* to);

// Releases what one value of type vt owns, leaving it zeroed.
void ClearValue(VARTYPE vt, void* value);

}  // namespace vorn::com
