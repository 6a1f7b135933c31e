// Writes one file the way the library's writers do, for tests that watch a writer's system
// calls from outside (strace):
//   replace PATH TEXT          the file replaced whole
//   copy FROM TO               a copy over the target
//   zip ARCHIVE ENTRY TEXT     an entry added to the archive and committed
//   zip-stream ARCHIVE ENTRY TEXT  a streamed entry
// Exits with 0 when the write reported success.
#include "CUtils.h"
#include "platform/FileSystem.h"
#include "zip/ZipFile.h"
#include "zip/ZipFileMemberOutputStream.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    try
    {
        if (command == "replace" && argc == 4)
            return FileSystem::ReplaceFile(argv[2], argv[3], FileSystem::NewFile::Document);
        if (command == "copy" && argc == 4)
            return FileSystem::CopyFile(argv[2], argv[3], false);
        if ((command == "zip" || command == "zip-stream") && argc == 5)
        {
            ZipFile zip(CUtils::StringUTF8ToWstring(argv[2]), nullptr, true, false, false);
            const std::string text = argv[4];
            if (command == "zip")
            {
                zip.AddFile(CUtils::StringUTF8ToWstring(argv[3]), text, false);
                return zip.Close();
            }
            RefPtr<OutputStream> stream = zip.AddFile(CUtils::StringUTF8ToWstring(argv[3]), nullptr, nullptr);
            stream->Write(text.data(), text.size());
            // Completed here, so that a refusal is told (the stream's end only logs one).
            dynamic_cast<ZipFileMemberOutputStream&>(*stream).Finish();
            return 0;
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: replace PATH TEXT | copy FROM TO | zip[-stream] ARCHIVE ENTRY TEXT\n");
    return 2;
}
