// Reads the dynamic symbol table of a shared object from its file, so that
// `vorn-regsvr --all` can tell components from other libraries without
// loading (and running the constructors of) libraries that are not ours.
#pragma once

#include <string>

namespace vorn::regsvr {

class ElfExports {
public:
    // Whether the 64-bit ELF shared object at `path` defines the function
    // `symbol` in its dynamic symbol table. False for anything unreadable or
    // malformed.
    static bool DefinesFunction(const std::string& path, const std::string& symbol);
};

}  // namespace vorn::regsvr
