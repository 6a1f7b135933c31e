#pragma once
// The checks of the library-needs fuzz target, shared with the regression test that replays
// its findings. The input is a file of the shared plug-in folder, read as the manager reads
// the libraries there before it installs a package (platform/LibraryImports.h): as a
// plug-in's library and, through a second library that needs it by a bare name and by
// "$ORIGIN/", as a helper.
//
// A library read has at most the bounded number of needs, each a name (as its own name)
// without a NUL shorter than the bound, and DT_RPATH only without DT_RUNPATH; anything else
// has no needs. The same file reads the same twice. A walk of the folder ends (within its
// steps, or refused), and names only entries of the folder.

#include "platform/LibraryImports.h"

#include "../korvex_common/tests/support/HandMadeLibrary.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace KorvexFuzz
{
inline std::string CheckImports(LibraryImports::Outcome outcome, const LibraryImports::Imports& imports)
{
    using LibraryImports::MaxNameBytes;
    if (outcome != LibraryImports::Outcome::Read)
        return imports.needed.empty() && !imports.hasRunPath && !imports.hasRPath && imports.runPath.empty() &&
                       imports.rPath.empty() && imports.soName.empty()
                   ? ""
                   : "needs of a file that is no library read";
    if (imports.needed.size() > LibraryImports::MaxNeeded)
        return "more needs than the bound";
    for (const std::string& name : imports.needed)
        if (name.size() >= MaxNameBytes || name.find('\0') != std::string::npos)
            return "a need past the bound, or holding a NUL";
    if (imports.runPath.size() >= MaxNameBytes || imports.rPath.size() >= MaxNameBytes ||
        imports.soName.size() >= MaxNameBytes)
        return "a search path or name past the bound";
    if (imports.hasRPath && imports.hasRunPath)
        return "DT_RPATH kept beside DT_RUNPATH";
    return "";
}

// "" when the code behaved on the input, else what went wrong; the work goes on in a folder
// made (and removed) in the scratch folder.
inline std::string CheckLibraryImportsInput(const std::string& input, const std::string& scratch)
{
    const std::filesystem::path folder = std::filesystem::path(scratch) / "library_imports";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::filesystem::path library = folder / "Plugin_Fuzz.so";
    std::ofstream(library, std::ios::binary) << input;

    LibraryImports::Imports imports, again;
    const LibraryImports::Outcome outcome = LibraryImports::Read(library.string(), imports);
    std::string problem = CheckImports(outcome, imports);
    if (problem.empty() && (LibraryImports::Read(library.string(), again) != outcome || again.needed != imports.needed ||
                            again.runPath != imports.runPath || again.rPath != imports.rPath ||
                            again.soName != imports.soName))
        problem = "the same file read otherwise";

    // The input as a helper, needed both ways by a library that needs nothing else.
    std::filesystem::copy_file(library, folder / "libfuzz.so");
    KorvexTest::HandMadeLibrary needing;
    needing.needed = {"libfuzz.so", "$ORIGIN/libfuzz.so"};
    needing.runPath = "$ORIGIN";
    std::ofstream(folder / "Plugin_Needing.so", std::ios::binary) << KorvexTest::MakeLibrary(needing);
    for (const char* root : {"Plugin_Fuzz.so", "Plugin_Needing.so"})
    {
        if (!problem.empty())
            break;
        LibraryImports::FolderWalk walk(folder.string(), 10000, LibraryImports::LoaderSearch());
        LibraryImports::FolderWalk::Loads loads;
        if (!walk.Walk((folder / root).string(), loads))
            continue; // refused within its steps
        for (const std::string& name : loads.names)
            if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
                problem = "a walk named what is no entry of the folder: " + name;
    }
    std::filesystem::remove_all(folder);
    return problem;
}
} // namespace KorvexFuzz
