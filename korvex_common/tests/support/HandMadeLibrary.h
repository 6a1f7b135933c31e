#pragma once
// Shared libraries made by hand, byte for byte, for the readers of what a library needs
// (platform/LibraryImports.h): the tests' and the fuzz target's.

#include <cstdint>
#include <cstring>
#include <elf.h>
#include <string>
#include <vector>

namespace KorvexTest
{
// A library made by hand as the loader reads it: the ELF header, one segment that loads the
// whole file and the dynamic segment, and no section table.
struct HandMadeLibrary
{
    std::vector<std::string> needed;
    const char* runPath = nullptr;
    const char* rPath = nullptr;
    size_t ignored = 0;               // entries the loader skips (DT_DEBUG) before the needs
    bool ended = true;                // DT_NULL after the entries (else the file ends there)
    bool nameOutsideFile = false;     // one more need whose name lies past the file's end
    uint16_t type = ET_DYN;
    unsigned char elfClass = ELFCLASS64;
    bool dynamicSegment = true;
};

inline std::string MakeLibrary(const HandMadeLibrary& library)
{
    std::string strings(1, '\0');
    const auto add = [&strings](const std::string& text) {
        const uint64_t offset = strings.size();
        strings += text + '\0';
        return offset;
    };
    std::vector<Elf64_Dyn> entries(library.ignored, Elf64_Dyn{DT_DEBUG, {0}});
    const size_t tableAt = sizeof(Elf64_Ehdr) + 2 * sizeof(Elf64_Phdr);
    entries.push_back(Elf64_Dyn{DT_STRTAB, {tableAt}});
    for (const std::string& name : library.needed)
        entries.push_back(Elf64_Dyn{DT_NEEDED, {add(name)}});
    if (library.runPath != nullptr)
        entries.push_back(Elf64_Dyn{DT_RUNPATH, {add(library.runPath)}});
    if (library.rPath != nullptr)
        entries.push_back(Elf64_Dyn{DT_RPATH, {add(library.rPath)}});
    if (library.nameOutsideFile)
        entries.push_back(Elf64_Dyn{DT_NEEDED, {1 << 30}});
    if (library.ended)
        entries.push_back(Elf64_Dyn{DT_NULL, {0}});
    strings.resize((strings.size() + 7) / 8 * 8, '\0');
    const size_t dynamicAt = tableAt + strings.size();
    const size_t size = dynamicAt + entries.size() * sizeof(Elf64_Dyn);

    Elf64_Ehdr header = {};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = library.elfClass;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = library.type;
    header.e_machine = EM_X86_64;
    header.e_version = EV_CURRENT;
    header.e_phoff = sizeof(Elf64_Ehdr);
    header.e_ehsize = sizeof(Elf64_Ehdr);
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 2;
    Elf64_Phdr segments[2] = {};
    segments[0].p_type = PT_LOAD;
    segments[0].p_filesz = segments[0].p_memsz = size;
    segments[1].p_type = library.dynamicSegment ? PT_DYNAMIC : PT_NOTE;
    segments[1].p_offset = segments[1].p_vaddr = dynamicAt;
    segments[1].p_filesz = segments[1].p_memsz = size - dynamicAt;
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
    bytes.append(reinterpret_cast<const char*>(segments), sizeof segments);
    bytes += strings;
    bytes.append(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(Elf64_Dyn));
    return bytes;
}

} // namespace KorvexTest
