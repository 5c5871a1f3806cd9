// Key and value names: case folding, path splitting and the size limits that
// Windows documents for registry elements.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "wintypes.h"

namespace vorn::reg {

// Windows limits: a key name component holds at most 255 characters, a value
// name at most 16383, and a key sits at most 512 levels deep. Value data has
// no documented ceiling; ours keeps one bad size argument from filling memory
// or the database.
inline constexpr size_t kMaxKeyNameChars = 255;
inline constexpr size_t kMaxValueNameChars = 16383;
inline constexpr size_t kMaxPathDepth = 512;
inline constexpr size_t kMaxValueBytes = 16u * 1024 * 1024;

// A name as the database keeps it: the caller's spelling and the folded form
// that lookups and the uniqueness constraints compare, both UTF-8.
struct Name {
    std::string spelled;
    std::string folded;
};

// Folds ASCII and Latin-1 letters to lower case (and U+0178 to U+00FF, the
// one Latin-1 letter whose upper case lies outside Latin-1), which is all of
// Windows' case-insensitive comparison that our names need.
std::u16string FoldCase(std::u16string_view text);

Name MakeName(std::u16string_view text);

// Splits a subkey path into its components. A single trailing backslash is
// accepted, as Windows does; a leading one gives ERROR_BAD_PATHNAME, and so
// does an empty component between two backslashes. A component longer than
// kMaxKeyNameChars, or more than kMaxPathDepth of them, gives
// ERROR_INVALID_PARAMETER.
LSTATUS SplitPath(std::u16string_view path, std::vector<Name>* parts);

// Length in UTF-16 code units of well-formed UTF-8 text.
size_t Utf16Length(std::string_view utf8);

// The text of a NUL-terminated wide string, empty for NULL.
std::u16string_view WideView(LPCWSTR text);

}  // namespace vorn::reg
