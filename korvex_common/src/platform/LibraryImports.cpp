#include "platform/LibraryImports.h"

#include "platform/FileSystem.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LibraryImports
{
namespace
{
#if defined(__x86_64__)
constexpr uint16_t ThisMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t ThisMachine = EM_AARCH64;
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
            default: break;
            }
        }
    }
}

Outcome ReadLibrary(const LibraryFile& file, Imports& imports)
{
    Elf64_Ehdr header;
    unsigned char ident[EI_NIDENT] = {};
    if (file.Size() < SELFMAG || !file.ReadAt(0, ident, SELFMAG) || std::memcmp(ident, ELFMAG, SELFMAG) != 0)
        return Outcome::NoLibrary;
    if (!file.ReadAt(0, &header, sizeof header))
        return Outcome::Unreadable; // an ELF file cut short
    // What the loader refuses outright loads nothing.
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_ident[EI_VERSION] != EV_CURRENT || header.e_machine != ThisMachine || header.e_type != ET_DYN ||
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
    if (!info.hasStringTable && (!info.needed.empty() || info.hasRunPath || info.hasRPath))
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
        (imports.hasRPath && !ReadString(file, loads, info.stringTable, info.rPath, imports.rPath)))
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

// The folders of a search path (":" between them; an empty one is the process's folder).
bool SearchFolders(const std::string& list, const std::string& origin, std::vector<std::string>& folders)
{
    size_t start = 0;
    while (start <= list.size())
    {
        size_t end = list.find(':', start);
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
} // namespace

Outcome Read(const std::string& path, Imports& imports)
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
    const Outcome outcome = ReadLibrary(file, imports);
    if (outcome != Outcome::Read)
        imports = Imports();
    return outcome;
}

// ---- The loader's walk through a folder ----------------------------------------------------

FolderWalk::FolderWalk(const std::string& folder, size_t maxSteps) : m_stepsLeft(maxSteps)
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
    // DT_RPATH of the library and of those that led to it, unless it has DT_RUNPATH; then
    // its DT_RUNPATH. A folder of the search takes the name once it is there.
    std::vector<std::string> folders;
    if (imports.hasRunPath)
    {
        if (!SearchFolders(imports.runPath, origin, folders))
            return false;
    }
    else
    {
        folders = rPaths;
    }
    for (const std::string& folder : folders)
        candidates.emplace_back(Tidy(folder + "/" + name), false);
    candidates.emplace_back(Tidy(m_folder + "/" + name), true);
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
