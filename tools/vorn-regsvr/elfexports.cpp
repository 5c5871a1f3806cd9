#include "tools/vorn-regsvr/elfexports.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace vorn::regsvr {

namespace {

// Shared objects of ours are a few megabytes; this keeps a hostile file
// from making us read gigabytes.
constexpr uint64_t kMaxTableBytes = 64u * 1024 * 1024;

bool ReadAt(std::ifstream& file, uint64_t offset, void* data, uint64_t size) {
    file.clear();
    file.seekg(std::streamoff(offset));
    file.read(static_cast<char*>(data), std::streamsize(size));
    return bool(file);
}

bool ReadTable(std::ifstream& file, const Elf64_Shdr& section, std::vector<char>* out) {
    if (section.sh_size > kMaxTableBytes) return false;
    out->resize(section.sh_size);
    return section.sh_size == 0 || ReadAt(file, section.sh_offset, out->data(), section.sh_size);
}

}  // namespace

bool ElfExports::DefinesFunction(const std::string& path, const std::string& symbol) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    Elf64_Ehdr header;
    if (!ReadAt(file, 0, &header, sizeof(header))) return false;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_type != ET_DYN || header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0)
        return false;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!ReadAt(file, header.e_shoff, sections.data(), uint64_t(header.e_shnum) * sizeof(Elf64_Shdr))) return false;
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type != SHT_DYNSYM || section.sh_entsize != sizeof(Elf64_Sym)) continue;
        if (section.sh_link >= sections.size()) return false;
        std::vector<char> symbols;
        std::vector<char> names;
        if (!ReadTable(file, section, &symbols) || !ReadTable(file, sections[section.sh_link], &names)) return false;
        const size_t count = symbols.size() / sizeof(Elf64_Sym);
        for (size_t i = 0; i < count; ++i) {
            Elf64_Sym sym;
            std::memcpy(&sym, symbols.data() + i * sizeof(Elf64_Sym), sizeof(sym));
            if (sym.st_shndx == SHN_UNDEF || ELF64_ST_TYPE(sym.st_info) != STT_FUNC) continue;
            if (sym.st_name >= names.size()) continue;
            const char* name = names.data() + sym.st_name;
            const size_t maxLength = names.size() - sym.st_name;
            if (strnlen(name, maxLength) == symbol.size() && symbol.compare(0, symbol.size(), name, symbol.size()) == 0)
                return true;
        }
    }
    return false;
}

}  // namespace vorn::regsvr
