#pragma once
// What the system's loader loads for a shared library, read from the files without loading
// them (nothing of them runs): on Windows the import tables and the DLL search, here the
// dynamic sections and the loader's search.
//
// A library's needs are read as the loader reads them: through the program headers (the
// segment PT_DYNAMIC, its entries up to DT_NULL, the strings by their addresses in the
// loaded segments), never through the section table, which a library may lack. Every read
// is bounded: a library past a bound is one whose needs cannot be read, never one that
// needs nothing.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace LibraryImports
{
// The program header table read at most (real libraries have about a dozen entries).
constexpr size_t MaxProgramHeaderBytes = 64 * 1024;
// The dynamic entries read at most, up to DT_NULL.
constexpr size_t MaxDynamicBytes = 1024 * 1024;
// Needed libraries of one library at most.
constexpr size_t MaxNeeded = 1024;
// One name or search path at most, its NUL included (the system's longest path).
constexpr size_t MaxNameBytes = 4096;
// Links followed one after the other at most (the system's own limit).
constexpr int MaxLinkHops = 40;

enum class Outcome
{
    Read,       // a library the loader may load: its needs are read
    NoLibrary,  // nothing the loader loads (no file, no ELF library of this machine): no needs
    Unreadable, // a library whose needs cannot be read (cut short, past a bound, not readable)
};

struct Imports
{
    std::vector<std::string> needed; // DT_NEEDED, in the library's order
    bool hasRunPath = false;         // DT_RUNPATH (the loader then ignores DT_RPATH)
    std::string runPath;
    bool hasRPath = false; // DT_RPATH
    std::string rPath;
    std::string soName; // DT_SONAME, empty without
};

Outcome Read(const std::string& path, Imports& imports);
// The same for a program (an executable, position-independent or not), as the loader reads
// the program it starts.
Outcome ReadProgram(const std::string& path, Imports& imports);

// Where the loader looks for a needed bare name in a process besides the needing library's
// own search paths: the DT_RPATH of the process's program (which every library's search
// without DT_RUNPATH ends with), LD_LIBRARY_PATH as the process got it, and the folders of
// the loader's cache and its own system folders. A name a library the program loaded at its
// start answers to is not searched at all: the loader takes that library. A search that
// cannot be told (the program or the cache cannot be read, a token only the loader expands)
// is not known: the folder walked then counts as searched for every bare name.
struct LoaderSearch
{
    bool known = true;
    std::string unknownReason;
    std::vector<std::string> programRPaths; // expanded, absolute
    std::vector<std::string> libraryPath;   // LD_LIBRARY_PATH, expanded, absolute
    std::vector<std::string> systemFolders; // the cache's folders, then the system folders
    // The names the program's libraries answer to (each the name it was needed by, and its
    // DT_SONAME), with the paths the loader tried for it, the one it took last.
    std::map<std::string, std::vector<std::string>> loaded;

    // The search of the program started with LD_LIBRARY_PATH set to libraryPath (null:
    // unset), with the loader's cache at cache.
    static LoaderSearch OfProgram(const std::string& program, const char* libraryPath,
                                  const std::string& cache = DefaultCache);
    // The search of the program when this process starts it: it inherits this process's
    // environment.
    static LoaderSearch OfStartedProgram(const std::string& program);

    static constexpr const char* DefaultCache = "/etc/ld.so.cache";
};
// The loader's cache read at most (a system's whole cache is some ten KiB).
constexpr size_t MaxCacheBytes = 16 * 1024 * 1024;
// Libraries examined and paths tried at most for what a program loads at its start (a
// program has some ten libraries); what the bound leaves out counts as not loaded.
constexpr size_t MaxProgramSteps = 10000;

// The entries of one folder that the loader loads, or looks for, when it loads a library:
// the names its needs resolve to as the loader resolves them in a process of that search
// (a path in the need, "$ORIGIN", DT_RUNPATH and DT_RPATH, the process's own search paths,
// the needs of those in turn), with every link on the way and what it leads to in the
// folder. A bare name counts as the folder's only where a search path leads into the folder
// (there or not yet there: once added, it would be loaded). The walks of one check share a
// budget of steps (files examined, names resolved), so that a folder of many libraries with
// many needs costs a bounded time.
class FolderWalk
{
public:
    FolderWalk(const std::string& folder, size_t maxSteps, LoaderSearch search);

    struct Loads
    {
        std::set<std::string> names; // entries of the folder, by name
        // A library on the way whose needs cannot be read (its path), empty when none: what
        // it loads is not known.
        std::string unreadable;
    };
    // What loading the library at that path (a file of the folder) loads from the folder;
    // false when the budget ran out first.
    bool Walk(const std::string& library, Loads& loads);

private:
    enum class Place
    {
        Outside,
        Folder, // the folder itself
        Below,  // a folder inside it
    };
    struct Node
    {
        std::string path;                 // as the loader opens it
        std::vector<std::string> rPaths; // DT_RPATH of the libraries that led here, expanded
    };

    bool Step();
    Place PlaceOf(const std::string& directory);
    // The links from path on: the names of the folder on the way.
    void FollowLinks(const std::string& path, Loads& loads);
    const std::pair<Outcome, Imports>& ReadOnce(const std::string& path);
    // The paths a needed name may be loaded from (each with whether it counts only when
    // there); false when the name or a search path holds what cannot be expanded here.
    bool Candidates(const std::string& name, const std::string& origin, const Imports& imports,
                    const std::vector<std::string>& rPaths, std::vector<std::pair<std::string, bool>>& candidates);

    std::string m_folder;
    bool m_folderFound = false;
    LoaderSearch m_search;
    size_t m_stepsLeft;
    std::map<std::string, Place> m_places;
    std::map<std::string, std::pair<Outcome, Imports>> m_read;
};
} // namespace LibraryImports
