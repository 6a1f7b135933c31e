// The side of the ZIP benchmark that runs the library:
//   zip_bench write <archive> <file>...  adds each file as a streamed entry (deflate)
//   zip_bench read <archive> <folder>    extracts the archive (CUtils::UnzipFile)
// Timing is done by run_zip_bench.sh, around this program and around zip/unzip alike.

#include "CUtils.h"
#include "FileStreams.h"
#include "Streams.h"
#include "ZipFile.h"
#include "ZipFileMemberOutputStream.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

namespace
{
std::wstring W(const char* text)
{
    return CUtils::StringUTF8ToWstring(text);
}

int Write(int argc, char** argv)
{
    ZipFile zip(W(argv[2]), nullptr, true, false, false);
    for (int i = 3; i < argc; ++i)
    {
        FileInputStream input(W(argv[i]));
        RefPtr<OutputStream> entry = zip.AddFile(CUtils::GetFileNameFromPath(W(argv[i])), nullptr, nullptr);
        Streams::Transfer(input, *entry, -1);
        dynamic_cast<ZipFileMemberOutputStream&>(*entry).Finish();
    }
    return 0;
}

int Read(char** argv)
{
    return CUtils::UnzipFile(W(argv[2]), W(argv[3]), false) ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    try
    {
        if (argc >= 4 && std::strcmp(argv[1], "write") == 0)
            return Write(argc, argv);
        if (argc == 4 && std::strcmp(argv[1], "read") == 0)
            return Read(argv);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "zip_bench: %s\n", e.what());
        return 2;
    }
    std::fprintf(stderr, "usage: zip_bench write <archive> <file>... | read <archive> <folder>\n");
    return 2;
}
