#include "platform/LibraryImports.h"

#include "platform/FileSystem.h"

#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

namespace LibraryImports
{
namespace
{
struct ElfFile
{
    int fd = -1;
    Elf* elf = nullptr;
    ~ElfFile()
    {
        if (elf != nullptr)
            ::elf_end(elf);
        if (fd >= 0)
            ::close(fd);
    }
};

// The needed names of one dynamic section; false when it cannot be read.
bool ReadDynamicSection(Elf* elf, Elf_Scn* section, const GElf_Shdr& header, std::vector<std::string>& names)
{
    Elf_Data* data = ::elf_getdata(section, nullptr);
    if (data == nullptr || header.sh_entsize == 0)
        return false;
    // libelf checks each entry and name against the file's bounds.
    const size_t count = header.sh_size / header.sh_entsize;
    for (size_t i = 0; i < count; ++i)
    {
        GElf_Dyn entry;
        if (::gelf_getdyn(data, static_cast<int>(i), &entry) == nullptr)
            return false;
        if (entry.d_tag == DT_NULL)
            break;
        if (entry.d_tag != DT_NEEDED)
            continue;
        const char* name = ::elf_strptr(elf, header.sh_link, entry.d_un.d_val);
        if (name == nullptr)
            return false;
        names.emplace_back(name);
    }
    return true;
}
} // namespace

bool Read(const std::string& path, std::vector<std::string>& names)
{
    names.clear();
    if (::elf_version(EV_CURRENT) == EV_NONE)
        return false;
    ElfFile file;
    int error = 0;
    file.fd = FileSystem::OpenRegularFile(path, error);
    if (file.fd < 0)
        return false;
    // Read into memory, not mapped: the file may be replaced while it is read.
    file.elf = ::elf_begin(file.fd, ELF_C_READ, nullptr);
    if (file.elf == nullptr || ::elf_kind(file.elf) != ELF_K_ELF)
        return false;
    GElf_Ehdr header;
    if (::gelf_getehdr(file.elf, &header) == nullptr || header.e_type != ET_DYN)
        return false;
    // A library has its dynamic section (the system's loader reads nothing else); a file
    // cut short has lost it with its section table.
    bool dynamic = false;
    for (Elf_Scn* section = ::elf_nextscn(file.elf, nullptr); section != nullptr;
         section = ::elf_nextscn(file.elf, section))
    {
        GElf_Shdr sectionHeader;
        if (::gelf_getshdr(section, &sectionHeader) == nullptr ||
            (sectionHeader.sh_type == SHT_DYNAMIC && !ReadDynamicSection(file.elf, section, sectionHeader, names)))
        {
            names.clear();
            return false;
        }
        dynamic = dynamic || sectionHeader.sh_type == SHT_DYNAMIC;
    }
    return dynamic;
}
} // namespace LibraryImports
