// Reads one STEP file into a StepFile and, given a second path, writes it there, as a host
// would; prints the records read and the seconds each step took. With --expand it then
// asks every record for its arguments, so the whole file stands as StepArgument nodes
// (the memory a model of nodes alone would take). run_step_bench.sh runs it beside IFC++
// and cat.
//   step_bench [--expand] <file.ifc> [written.ifc]
#include "BenchClock.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "ifc/StepFile.h"
#include "streams/CountingOutputStream.h"
#include "streams/FileStreams.h"

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    const bool expand = argc > 1 && std::string(argv[1]) == "--expand";
    if (expand)
    {
        --argc;
        ++argv;
    }
    if (argc != 2 && argc != 3)
    {
        std::fprintf(stderr, "usage: step_bench [--expand] <file.ifc> [written.ifc]\n");
        return 2;
    }
    try
    {
        auto start = std::chrono::steady_clock::now();
        const StepFile file(CUtils::StringUTF8ToWstring(argv[1]));
        const double readSeconds = SecondsSince(start);
        size_t arguments = 0;
        if (expand)
        {
            for (const StepRecord& record : file.GetDataRecords())
                arguments += record.GetArguments().size();
        }
        double writeSeconds = 0;
        if (argc == 3)
        {
            start = std::chrono::steady_clock::now();
            FileOutputStream output(CUtils::StringUTF8ToWstring(argv[2]), FileOpenMode_CreateOrTruncate);
            BufferedOutputStream buffered(output, false, 64 * 1024);
            file.Write(buffered, nullptr);
            buffered.Flush();
            writeSeconds = SecondsSince(start);
        }
        std::printf("%zu %.3f %.3f %zu\n", file.GetDataRecords().size(), readSeconds, writeSeconds, arguments);
    }
    catch (const KXException& e)
    {
        std::fprintf(stderr, "step_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
