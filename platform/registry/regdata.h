// Value data as callers see it: the UTF-8 form of string values for the A
// calls, the copy-out rules that every query shares (sizes, ERROR_MORE_DATA),
// and RegGetValue's type restrictions, terminators and expansion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "registry.h"

namespace vorn::reg {

using Bytes = std::vector<BYTE>;

inline bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// String data is stored as UTF-16LE, as Windows keeps it. The A calls convert
// the whole byte count the caller gives, so a terminating NUL is kept exactly
// when the caller counted it; a trailing odd byte of stored data is dropped.
Bytes StoredFromAnsi(const BYTE* data, size_t size);
Bytes AnsiFromStored(const Bytes& stored);
std::u16string TextFromStored(const Bytes& stored);
Bytes StoredFromText(std::u16string_view text);

// Copies data out as RegQueryValueEx does: with a buffer, ERROR_MORE_DATA and
// the needed size when it is too small; without one, just the size. A buffer
// without a size is ERROR_INVALID_PARAMETER.
LSTATUS CopyData(const Bytes& data, LPBYTE out, LPDWORD size);

// Copies a name with its terminating NUL into a buffer of *count characters;
// on success *count is the length without the NUL. A buffer too small for the
// name and its NUL gives ERROR_MORE_DATA and leaves *count alone.
LSTATUS CopyName(std::u16string_view name, LPWSTR out, LPDWORD count);
LSTATUS CopyName(std::string_view name, LPSTR out, LPDWORD count);

// RegGetValue's processing of a value read from the store: expands
// REG_EXPAND_SZ (reported as REG_SZ) unless RRF_NOEXPAND, applies the RRF_RT_*
// restriction (ERROR_UNSUPPORTED_TYPE, or ERROR_DATATYPE_MISMATCH for REG_BINARY
// of the wrong size under RRF_RT_DWORD/RRF_RT_QWORD) and makes sure string
// data ends with its terminator(s).
LSTATUS ShapeForGetValue(DWORD flags, DWORD* type, Bytes* data);

// %NAME% replaced by the environment variable's value; unknown names and
// lone percent signs stay as written, as ExpandEnvironmentStrings leaves them.
std::u16string ExpandEnvironment(std::u16string_view text);

}  // namespace vorn::reg
