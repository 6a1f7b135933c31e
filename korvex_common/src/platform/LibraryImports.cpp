#include "platform/LibraryImports.h"

#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <elf.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace LibraryImports
{
namespace
{
// The loader's own folders (the system's multiarch layout), and the parts of the subfolders
// it tries in every folder of a search before the folder itself: the hardware levels, then
// "tls", the platform and the hardware capability, each there or left out.
#if defined(__x86_64__)
constexpr uint16_t ThisMachine = EM_X86_64;
const char* const SystemFolders[] = {"/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib",
                                     "/usr/lib"};
const char* const HardwareLevels[] = {"glibc-hwcaps/x86-64-v4", "glibc-hwcaps/x86-64-v3",
                                      "glibc-hwcaps/x86-64-v2"};
const char* const Platforms[] = {"haswell", "xeon_phi", "x86_64"};
constexpr const char* HardwareCapability = "x86_64";
#elif defined(__aarch64__)
constexpr uint16_t ThisMachine = EM_AARCH64;
const char* const SystemFolders[] = {"/lib/aarch64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/lib",
                                     "/usr/lib"};
const char* const HardwareLevels[] = {"glibc-hwcaps/aarch64"};
const char* const Platforms[] = {"aarch64"};
constexpr const char* HardwareCapability = "aarch64";
#else
#error "the machine whose libraries the loader loads"
#endif
// The file's records are read into the system's own structures as they stand.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian libraries only");

// Dynamic entries are read in pieces of this many.
constexpr size_t DynamicEntriesPerRead = 64;

class LibraryFile
{
public:
    explicit LibraryFile(int fd) : m_fd(fd) {}
    ~LibraryFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    LibraryFile(const LibraryFile&) = delete;
    LibraryFile& operator=(const LibraryFile&) = delete;

    void SetSize(int64_t size) { m_size = static_cast<uint64_t>(size); }
    uint64_t Size() const { return m_size; }

    // Exactly count bytes at offset; false when the file ends first or the read fails.
    bool ReadAt(uint64_t offset, void* buffer, size_t count) const
    {
        if (offset > m_size || count > m_size - offset)
            return false;
        char* bytes = static_cast<char*>(buffer);
        for (size_t done = 0; done < count;)
        {
            const ssize_t got = ::pread(m_fd, bytes + done, count - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

private:
    int m_fd;
    uint64_t m_size = 0;
};

// Where the loader finds an address of the loaded library in the file: the offset and the
// bytes the file holds from there on in that segment.
struct FileRange
{
    uint64_t offset = 0;
    uint64_t length = 0;
    bool zeroFilled = false; // the segment goes on in memory as zeros past the file's bytes
};

bool FindRange(const std::vector<Elf64_Phdr>& loads, uint64_t address, FileRange& range)
{
    for (const Elf64_Phdr& load : loads)
    {
        if (address < load.p_vaddr || address - load.p_vaddr >= load.p_filesz)
            continue;
        const uint64_t into = address - load.p_vaddr;
        if (load.p_offset > UINT64_MAX - into)
            return false;
        range.offset = load.p_offset + into;
        range.length = load.p_filesz - into;
        range.zeroFilled = load.p_memsz > load.p_filesz;
        return true;
    }
    return false;
}

// A NUL-terminated text of the string table; false when it is not all in the file.
bool ReadString(const LibraryFile& file, const std::vector<Elf64_Phdr>& loads, uint64_t table, uint64_t offset,
                std::string& text)
{
    FileRange range;
    if (table > UINT64_MAX - offset || !FindRange(loads, table + offset, range))
        return false;
    const uint64_t inFile = range.offset < file.Size() ? file.Size() - range.offset : 0;
    const size_t length = static_cast<size_t>(std::min<uint64_t>({MaxNameBytes, range.length, inFile}));
    std::string bytes(length, '\0');
    if (!file.ReadAt(range.offset, bytes.data(), length))
        return false;
    const size_t end = bytes.find('\0');
    if (end == std::string::npos)
        return false;
    text = bytes.substr(0, end);
    return true;
}

// What the dynamic entries say: the string offsets of the needs and search paths, and the
// string table's address.
struct DynamicInfo
{
    std::vector<uint64_t> needed;
    bool hasStringTable = false;
    uint64_t stringTable = 0;
    bool hasRunPath = false;
    uint64_t runPath = 0;
    bool hasRPath = false;
    uint64_t rPath = 0;
    bool hasSoName = false;
    uint64_t soName = 0;
};

// The entries from the dynamic segment's address up to DT_NULL, as the loader walks them.
Outcome ReadDynamic(const LibraryFile& file, const std::vector<Elf64_Phdr>& loads, uint64_t address,
                    DynamicInfo& info)
{
    FileRange range;
    if (!FindRange(loads, address, range))
        return Outcome::Unreadable;
    Elf64_Dyn entries[DynamicEntriesPerRead];
    uint64_t read = 0;
    for (;;)
    {
        if (read + sizeof(Elf64_Dyn) > range.length)
            return range.zeroFilled ? Outcome::Read : Outcome::Unreadable; // zeros end the entries
        if (read >= MaxDynamicBytes)
            return Outcome::Unreadable;
        const uint64_t left = std::min<uint64_t>(range.length - read, MaxDynamicBytes - read);
        const size_t count = static_cast<size_t>(std::min<uint64_t>(DynamicEntriesPerRead, left / sizeof(Elf64_Dyn)));
        if (!file.ReadAt(range.offset + read, entries, count * sizeof(Elf64_Dyn)))
            return Outcome::Unreadable;
        read += count * sizeof(Elf64_Dyn);
        for (size_t i = 0; i < count; ++i)
        {
            const Elf64_Dyn& entry = entries[i];
            switch (entry.d_tag)
            {
            case DT_NULL: return Outcome::Read;
            case DT_NEEDED:
                if (info.needed.size() == MaxNeeded)
                    return Outcome::Unreadable;
                info.needed.push_back(entry.d_un.d_val);
                break;
            case DT_STRTAB:
                info.hasStringTable = true;
                info.stringTable = entry.d_un.d_ptr;
                break;
            // The last of each counts, as with the loader.
            case DT_RUNPATH:
                info.hasRunPath = true;
                info.runPath = entry.d_un.d_val;
                break;
            case DT_RPATH:
                info.hasRPath = true;
                info.rPath = entry.d_un.d_val;
                break;
            case DT_SONAME:
                info.hasSoName = true;
                info.soName = entry.d_un.d_val;
                break;
            default: break;
            }
        }
    }
}

// program: an executable may be read too (the loader starts it, but never loads it as a
// library).
Outcome ReadLibrary(const LibraryFile& file, Imports& imports, bool program)
{
    Elf64_Ehdr header;
    unsigned char ident[EI_NIDENT] = {};
    if (file.Size() < SELFMAG || !file.ReadAt(0, ident, SELFMAG) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return Outcome::NoLibrary;
    if (!file.ReadAt(0, &header, sizeof header))
        return Outcome::Unreadable; // an ELF file cut short
    // What the loader refuses outright loads nothing.
    const bool loadable = header.e_type == ET_DYN || (program && header.e_type == ET_EXEC);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_ident[EI_VERSION] != EV_CURRENT || header.e_machine != ThisMachine || !loadable ||
        header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0)
        return Outcome::NoLibrary;
    if (static_cast<size_t>(header.e_phnum) * sizeof(Elf64_Phdr) > MaxProgramHeaderBytes)
        return Outcome::Unreadable;
    std::vector<Elf64_Phdr> headers(header.e_phnum);
    if (!file.ReadAt(header.e_phoff, headers.data(), headers.size() * sizeof(Elf64_Phdr)))
        return Outcome::Unreadable;
    std::vector<Elf64_Phdr> loads;
    const Elf64_Phdr* dynamic = nullptr;
    for (const Elf64_Phdr& segment : headers)
    {
        // A segment past the file's end: a file cut short (or still being written).
        if (segment.p_type == PT_LOAD &&
            (segment.p_offset > file.Size() || segment.p_filesz > file.Size() - segment.p_offset))
            return Outcome::Unreadable;
        if (segment.p_type == PT_LOAD)
            loads.push_back(segment);
        else if (segment.p_type == PT_DYNAMIC)
            dynamic = &segment; // the last, as with the loader
    }
    if (dynamic == nullptr || loads.empty())
        return Outcome::NoLibrary;

    DynamicInfo info;
    if (ReadDynamic(file, loads, dynamic->p_vaddr, info) != Outcome::Read)
        return Outcome::Unreadable;
    if (!info.hasStringTable && (!info.needed.empty() || info.hasRunPath || info.hasRPath || info.hasSoName))
        return Outcome::Unreadable;
    for (const uint64_t offset : info.needed)
    {
        std::string name;
        if (!ReadString(file, loads, info.stringTable, offset, name))
            return Outcome::Unreadable;
        imports.needed.push_back(name);
    }
    // With DT_RUNPATH the loader ignores DT_RPATH.
    imports.hasRunPath = info.hasRunPath;
    imports.hasRPath = info.hasRPath && !info.hasRunPath;
    if ((imports.hasRunPath && !ReadString(file, loads, info.stringTable, info.runPath, imports.runPath)) ||
        (imports.hasRPath && !ReadString(file, loads, info.stringTable, info.rPath, imports.rPath)) ||
        (info.hasSoName && !ReadString(file, loads, info.stringTable, info.soName, imports.soName)))
        return Outcome::Unreadable;
    return Outcome::Read;
}

// ---- Paths as the loader takes them ------------------------------------------------------

// The path with empty and "." parts dropped ("..", which depends on links, stays).
std::string Tidy(const std::string& path)
{
    std::string tidy;
    size_t start = 0;
    while (start <= path.size())
    {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".")
            tidy += "/" + part;
        start = end + 1;
    }
    return tidy.empty() ? "/" : tidy;
}

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A relative path is the loader's from the process's folder, which a launcher shares with
// the process that starts it.
bool Absolute(const std::string& path, std::string& absolute)
{
    if (!path.empty() && path[0] == '/')
    {
        absolute = Tidy(path);
        return true;
    }
    char folder[PATH_MAX];
    if (::getcwd(folder, sizeof folder) == nullptr)
        return false;
    absolute = Tidy(std::string(folder) + "/" + path);
    return true;
}

bool IsNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The loader's tokens in a name or search path: "$ORIGIN" becomes the library's folder;
// "$LIB" and "$PLATFORM", whose values are the loader's own, cannot be expanded here (false).
bool Expand(const std::string& text, const std::string& origin, std::string& expanded)
{
    expanded.clear();
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '$')
        {
            expanded += text[i];
            continue;
        }
        std::string token;
        size_t end = i + 1;
        if (end < text.size() && text[end] == '{')
        {
            const size_t close = text.find('}', end);
            token = close == std::string::npos ? std::string() : text.substr(end + 1, close - end - 1);
            end = close == std::string::npos ? end : close + 1;
        }
        else
        {
            while (end < text.size() && IsNameCharacter(text[end]))
                ++end;
            token = text.substr(i + 1, end - i - 1);
        }
        if (token == "ORIGIN")
        {
            expanded += origin;
            i = end - 1;
        }
        else if (token == "LIB" || token == "PLATFORM")
        {
            return false;
        }
        else
        {
            expanded += '$'; // no token of the loader's: the text as it stands
        }
    }
    return true;
}

// The folders of a search path (separators between them: ":" for the libraries' own, also
// ";" for LD_LIBRARY_PATH; an empty one is the process's folder).
bool SearchFolders(const std::string& list, const std::string& origin, std::vector<std::string>& folders,
                   const char* separators = ":")
{
    size_t start = 0;
    while (start <= list.size())
    {
        size_t end = list.find_first_of(separators, start);
        if (end == std::string::npos)
            end = list.size();
        std::string expanded, absolute;
        if (!Expand(list.substr(start, end - start), origin, expanded) || !Absolute(expanded, absolute))
            return false;
        folders.push_back(absolute);
        start = end + 1;
    }
    return true;
}

// The subfolders the loader tries in a folder of a search before the folder itself.
const std::vector<std::string>& HardwareSubfolders()
{
    static const std::vector<std::string> subfolders = [] {
        std::vector<std::string> made(std::begin(HardwareLevels), std::end(HardwareLevels));
        std::vector<std::string> platforms(std::begin(Platforms), std::end(Platforms));
        platforms.push_back("");
        for (const char* tls : {"tls", ""})
            for (const std::string& platform : platforms)
                for (const char* capability : {HardwareCapability, ""})
                {
                    std::string subfolder;
                    for (const std::string& part : {std::string(tls), platform, std::string(capability)})
                        if (!part.empty())
                            subfolder += (subfolder.empty() ? "" : "/") + part;
                    if (!subfolder.empty())
                        made.push_back(subfolder);
                }
        return made;
    }();
    return subfolders;
}

// ---- The loader's cache ----------------------------------------------------------------

// The cache as ldconfig writes it: this header, the entries, then their names and paths.
// An earlier layout may come first, with this one after it.
constexpr char CacheMagic[] = "glibc-ld.so.cache1.1";
constexpr char OldCacheMagic[] = "ld.so-1.7.0";
struct CacheHeader
{
    char magic[sizeof CacheMagic - 1];
    uint32_t entryCount;
    uint32_t stringsLength;
    uint8_t flags;
    uint8_t padding[3];
    uint32_t extensionOffset;
    uint32_t unused[3];
};
static_assert(sizeof(CacheHeader) == 48, "the cache's header as ldconfig writes it");
struct CacheEntry
{
    int32_t flags;
    uint32_t key;   // the library's name, from the header on
    uint32_t value; // its path, from the header on
    uint32_t osVersion;
    uint64_t hardwareCapabilities;
};
static_assert(sizeof(CacheEntry) == 24, "a cache entry as ldconfig writes it");
struct OldCacheHeader
{
    char magic[sizeof OldCacheMagic - 1];
    uint32_t entryCount;
};
constexpr size_t OldCacheEntryBytes = 12;
constexpr size_t CacheAlignment = 8;
// The byte order the header's flags give; a cache of another order is one the loader ignores.
constexpr uint8_t CacheOrderMask = 3;
constexpr uint8_t CacheOrderUnset = 0;
constexpr uint8_t CacheOrderLittle = 2;

// A text of the cache: NUL-terminated, not empty, within the bound; false otherwise.
bool CacheText(const std::string& bytes, size_t at, std::string& text)
{
    if (at >= bytes.size())
        return false;
    const size_t length = std::min(MaxNameBytes, bytes.size() - at);
    const void* end = std::memchr(bytes.data() + at, '\0', length);
    if (end == nullptr || end == bytes.data() + at)
        return false;
    text.assign(bytes.data() + at, static_cast<const char*>(end));
    return true;
}

// The entries of the cache (a library's name, its path), in the cache's order. False when
// the cache is there but cannot be read (no cache: the loader has none either; one of another
// byte order it ignores).
bool ReadCache(const std::string& path, std::vector<std::pair<std::string, std::string>>& entries)
{
    int error = 0;
    FileSystem::Status status;
    LibraryFile file(FileSystem::OpenRegularFile(path, error, &status));
    if (error != 0)
        return error == ENOENT;
    if (static_cast<uint64_t>(status.size) > MaxCacheBytes)
        return false;
    file.SetSize(status.size);
    std::string bytes(static_cast<size_t>(file.Size()), '\0');
    if (!file.ReadAt(0, bytes.data(), bytes.size()))
        return false;
    size_t start = 0;
    OldCacheHeader old;
    if (bytes.size() >= sizeof old && bytes.compare(0, sizeof old.magic, OldCacheMagic) == 0)
    {
        std::memcpy(&old, bytes.data(), sizeof old);
        if (old.entryCount > (bytes.size() - sizeof old) / OldCacheEntryBytes)
            return false;
        start = (sizeof old + old.entryCount * OldCacheEntryBytes + CacheAlignment - 1) / CacheAlignment *
                CacheAlignment;
    }
    CacheHeader header;
    if (start > bytes.size() || bytes.size() - start < sizeof header ||
        bytes.compare(start, sizeof header.magic, CacheMagic) != 0)
        return false;
    std::memcpy(&header, bytes.data() + start, sizeof header);
    const uint8_t order = header.flags & CacheOrderMask;
    if (order != CacheOrderUnset && order != CacheOrderLittle)
        return true;
    const size_t entriesAt = start + sizeof header;
    if (header.entryCount > (bytes.size() - entriesAt) / sizeof(CacheEntry))
        return false;
    for (uint32_t i = 0; i < header.entryCount; ++i)
    {
        CacheEntry entry;
        std::memcpy(&entry, bytes.data() + entriesAt + i * sizeof entry, sizeof entry);
        std::string name, library;
        if (!CacheText(bytes, start + entry.key, name) || !CacheText(bytes, start + entry.value, library) ||
            library[0] != '/')
            return false;
        entries.emplace_back(name, Tidy(library));
    }
    return true;
}

// The libraries a program loads at its start, as the loader finds them: the needs of the
// program and of those libraries in turn, each name once (a later need of a name the loaded
// libraries answer to takes the loaded one), each found as the first loadable library of the
// search (DT_RPATH of those that led to it, LD_LIBRARY_PATH, its DT_RUNPATH, the cache's
// entries of the name, the system folders). False when a search path holds what only the
// loader expands.
bool FindProgramLibraries(const std::string& program, const Imports& imports,
                          const std::vector<std::pair<std::string, std::string>>& cache, LoaderSearch& search)
{
    struct Node
    {
        std::string path;
        Imports imports;
        std::vector<std::string> rPaths; // its own DT_RPATH, then those of the libraries that led to it
    };
    std::deque<Node> pending = {Node{program, imports, search.programRPaths}};
    std::set<std::string> seen = {program};
    size_t steps = MaxProgramSteps;
    while (!pending.empty() && steps > 0)
    {
        const Node node = std::move(pending.front());
        pending.pop_front();
        --steps;
        const std::string origin = DirectoryOf(node.path);
        for (const std::string& name : node.imports.needed)
        {
            if (name.find('/') != std::string::npos || search.loaded.count(name) != 0)
                continue;
            std::vector<std::string> folders;
            if (!node.imports.hasRunPath)
                folders = node.rPaths;
            folders.insert(folders.end(), search.libraryPath.begin(), search.libraryPath.end());
            if (node.imports.hasRunPath && !SearchFolders(node.imports.runPath, origin, folders))
                return false;
            std::vector<std::string> paths;
            for (const std::string& folder : folders)
                paths.push_back(Tidy(folder + "/" + name));
            for (const auto& entry : cache)
                if (entry.first == name)
                    paths.push_back(entry.second);
            for (const char* folder : SystemFolders)
                paths.push_back(Tidy(std::string(folder) + "/" + name));
            std::vector<std::string> tried;
            Imports found;
            for (const std::string& path : paths)
            {
                if (steps == 0)
                    return true;
                --steps;
                tried.push_back(path);
                if (Read(path, found) != Outcome::Read)
                    continue;
                if (!found.soName.empty())
                    search.loaded.emplace(found.soName, tried);
                if (seen.insert(path).second)
                {
                    std::vector<std::string> rPaths;
                    if (found.hasRPath && !SearchFolders(found.rPath, DirectoryOf(path), rPaths))
                        return false;
                    rPaths.insert(rPaths.end(), node.rPaths.begin(), node.rPaths.end());
                    pending.push_back(Node{path, std::move(found), std::move(rPaths)});
                }
                break;
            }
            search.loaded.emplace(name, std::move(tried));
        }
    }
    return true;
}
} // namespace

LoaderSearch LoaderSearch::OfProgram(const std::string& program, const char* libraryPath,
                                     const std::string& cache)
{
    LoaderSearch search;
    const auto unknown = [](const std::string& reason) {
        LoaderSearch none;
        none.known = false;
        none.unknownReason = reason;
        return none;
    };
    // The program's "$ORIGIN" is the folder the system started it from, links resolved.
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(program.c_str(), nullptr), &std::free);
    Imports imports;
    if (!real || ReadProgram(real.get(), imports) != Outcome::Read)
        return unknown("the program \"" + program + "\" cannot be read");
    const std::string origin = DirectoryOf(real.get());
    if (imports.hasRPath && !SearchFolders(imports.rPath, origin, search.programRPaths))
        return unknown("the search path of \"" + program + "\" holds what only the loader expands");
    if (libraryPath != nullptr && *libraryPath != '\0' &&
        !SearchFolders(libraryPath, origin, search.libraryPath, ":;"))
        return unknown("LD_LIBRARY_PATH holds what only the loader expands");
    std::vector<std::pair<std::string, std::string>> cached;
    if (!ReadCache(cache, cached))
        return unknown("the loader's cache \"" + cache + "\" cannot be read");
    std::set<std::string> seen;
    for (const auto& entry : cached)
        if (seen.insert(DirectoryOf(entry.second)).second)
            search.systemFolders.push_back(DirectoryOf(entry.second));
    search.systemFolders.insert(search.systemFolders.end(), std::begin(SystemFolders),
                                std::end(SystemFolders));
    if (!FindProgramLibraries(real.get(), imports, cached, search))
        return unknown("the libraries of \"" + program + "\" have search paths only the loader expands");
    return search;
}

LoaderSearch LoaderSearch::OfStartedProgram(const std::string& program)
{
    // A program this process starts gets its environment (Process::Start).
    return OfProgram(program, std::getenv("LD_LIBRARY_PATH"));
}

namespace
{
Outcome ReadFile(const std::string& path, Imports& imports, bool program)
{
    imports = Imports();
    int error = 0;
    FileSystem::Status status;
    LibraryFile file(FileSystem::OpenRegularFile(path, error, &status));
    if (error != 0)
    {
        // What is not there, or is no file, the loader does not load.
        const bool none = error == ENOENT || error == ENOTDIR || error == ELOOP || error == EISDIR ||
                          error == FileSystem::NotRegularFileError;
        return none ? Outcome::NoLibrary : Outcome::Unreadable;
    }
    file.SetSize(status.size);
    const Outcome outcome = ReadLibrary(file, imports, program);
    if (outcome != Outcome::Read)
        imports = Imports();
    return outcome;
}
} // namespace

Outcome Read(const std::string& path, Imports& imports)
{
    return ReadFile(path, imports, false);
}

Outcome ReadProgram(const std::string& path, Imports& imports)
{
    return ReadFile(path, imports, true);
}

// ---- The loader's walk through a folder ----------------------------------------------------

FolderWalk::FolderWalk(const std::string& folder, size_t maxSteps, LoaderSearch search)
    : m_search(std::move(search)), m_stepsLeft(maxSteps)
{
    std::string absolute;
    m_folderFound = Absolute(folder, absolute);
    m_folder = absolute;
}

bool FolderWalk::Step()
{
    if (m_stepsLeft == 0)
        return false;
    --m_stepsLeft;
    return true;
}

FolderWalk::Place FolderWalk::PlaceOf(const std::string& directory)
{
    const auto known = m_places.find(directory);
    if (known != m_places.end())
        return known->second;
    Place place = Place::Outside;
    FileSystem::FileIdentity identity, folder;
    if (m_folderFound && FileSystem::GetIdentity(m_folder, folder) == 0 &&
        FileSystem::GetIdentity(directory, identity) == 0)
        place = identity == folder ? Place::Folder : FileSystem::IsInside(directory, folder) ? Place::Below
                                                                                                : Place::Outside;
    m_places.emplace(directory, place);
    return place;
}

const std::pair<Outcome, Imports>& FolderWalk::ReadOnce(const std::string& path)
{
    auto found = m_read.find(path);
    if (found == m_read.end())
    {
        Imports imports;
        const Outcome outcome = Read(path, imports);
        found = m_read.emplace(path, std::make_pair(outcome, std::move(imports))).first;
    }
    return found->second;
}

void FolderWalk::FollowLinks(const std::string& path, Loads& loads)
{
    // The link and every file it leads to in the folder: replacing any of them changes
    // what is loaded.
    std::string current = path;
    for (int hop = 0; hop <= MaxLinkHops; ++hop)
    {
        if (PlaceOf(DirectoryOf(current)) == Place::Folder)
            loads.names.insert(NameOf(current));
        struct stat info = {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode))
            return;
        std::string target(MaxNameBytes, '\0');
        const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size())
            return;
        target.resize(static_cast<size_t>(length));
        current = Tidy(target[0] == '/' ? target : DirectoryOf(current) + "/" + target);
    }
}

bool FolderWalk::Candidates(const std::string& name, const std::string& origin, const Imports& imports,
                            const std::vector<std::string>& rPaths,
                            std::vector<std::pair<std::string, bool>>& candidates)
{
    if (name.find('/') != std::string::npos)
    {
        std::string expanded, absolute;
        if (!Expand(name, origin, expanded) || !Absolute(expanded, absolute))
            return false;
        candidates.emplace_back(absolute, false);
        return true;
    }
    if (name.empty() || name == "." || name == "..")
        return true; // no file: nothing loads
    // A name a library of the program answers to is that library's, wherever else one lies:
    // what may change it are the paths the program's own search tried.
    const auto loaded = m_search.loaded.find(name);
    if (loaded != m_search.loaded.end())
    {
        for (const std::string& path : loaded->second)
            candidates.emplace_back(path, false);
        return true;
    }
    // The loader's order: DT_RPATH of the library, of those that led to it and of the
    // program, unless the library has DT_RUNPATH; LD_LIBRARY_PATH; the library's DT_RUNPATH;
    // the cache and the system folders. Any folder of the search takes the name once it is
    // there. A search not known may lead anywhere, the folder walked too.
    std::vector<std::string> folders;
    if (!imports.hasRunPath)
    {
        folders = rPaths;
        folders.insert(folders.end(), m_search.programRPaths.begin(), m_search.programRPaths.end());
    }
    folders.insert(folders.end(), m_search.libraryPath.begin(), m_search.libraryPath.end());
    if (imports.hasRunPath && !SearchFolders(imports.runPath, origin, folders))
        return false;
    folders.insert(folders.end(), m_search.systemFolders.begin(), m_search.systemFolders.end());
    if (!m_search.known)
        folders.push_back(m_folder);
    for (const std::string& folder : folders)
    {
        // What the subfolders for the hardware hold comes first: those that are there in the
        // folder walked (no package makes a folder).
        if (PlaceOf(Tidy(folder)) != Place::Outside)
            for (const std::string& subfolder : HardwareSubfolders())
                if (PlaceOf(Tidy(folder + "/" + subfolder)) != Place::Outside)
                    candidates.emplace_back(Tidy(folder + "/" + subfolder + "/" + name), true);
        candidates.emplace_back(Tidy(folder + "/" + name), false);
    }
    return true;
}

bool FolderWalk::Walk(const std::string& library, Loads& loads)
{
    std::string start;
    if (!m_folderFound || !Absolute(library, start))
        return false;
    std::set<std::string> seen = {start};
    std::vector<Node> pending = {Node{start, {}}};
    while (!pending.empty())
    {
        const Node node = std::move(pending.back());
        pending.pop_back();
        if (!Step())
            return false;
        FollowLinks(node.path, loads);
        const std::pair<Outcome, Imports>& read = ReadOnce(node.path);
        if (read.first == Outcome::NoLibrary)
            continue;
        const std::string origin = DirectoryOf(node.path);
        // Its own DT_RPATH first, then those of the libraries that led to it.
        std::vector<std::string> rPaths;
        const bool expanded = !read.second.hasRPath || SearchFolders(read.second.rPath, origin, rPaths);
        if (read.first == Outcome::Unreadable || !expanded)
        {
            if (loads.unreadable.empty())
                loads.unreadable = node.path;
            continue;
        }
        rPaths.insert(rPaths.end(), node.rPaths.begin(), node.rPaths.end());
        for (const std::string& name : read.second.needed)
        {
            std::vector<std::pair<std::string, bool>> candidates;
            if (!Candidates(name, origin, read.second, rPaths, candidates))
            {
                if (loads.unreadable.empty())
                    loads.unreadable = node.path;
                continue;
            }
            for (const auto& candidate : candidates)
            {
                if (!Step())
                    return false;
                const Place place = PlaceOf(DirectoryOf(candidate.first));
                if (place == Place::Outside)
                    continue;
                struct stat info = {};
                const bool there = ::lstat(candidate.first.c_str(), &info) == 0;
                if (place == Place::Folder && (there || !candidate.second))
                    loads.names.insert(NameOf(candidate.first));
                if (there && seen.insert(candidate.first).second)
                    pending.push_back(Node{candidate.first, rPaths});
            }
        }
    }
    return true;
}
} // namespace LibraryImports
