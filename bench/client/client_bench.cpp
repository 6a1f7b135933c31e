// Drives the HTTP client for run_client_bench.sh:
//   client_bench <work folder> gets <count> <url>      sequential GETs over keep-alive
//   client_bench <work folder> download <url> <folder> one download into the folder
// The work folder takes the library's roots (cookie database, keys).

#include "CUtils.h"
#include "Exceptions.h"
#include "Network/HTTPConnector.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
int Gets(int count, const std::string& url)
{
    size_t bytes = 0;
    for (int i = 0; i < count; ++i)
    {
        HTTPConnector connector(URI(url), nullptr);
        if (connector.GetResponseCode() != 200)
            return 1;
        bytes += connector.GetReceivedBody().size();
    }
    std::printf("%d requests, %zu body bytes\n", count, bytes);
    return 0;
}

int Download(const std::string& url, const std::string& folder)
{
    const std::wstring path = HTTPConnector::DownloadUrl(CUtils::StringUTF8ToWstring(url),
                                                         CUtils::StringUTF8ToWstring(folder), nullptr);
    std::printf("%s\n", CUtils::WstringToStringUTF8(path).c_str());
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
    {
        std::fprintf(stderr,
                     "usage: client_bench <work folder> gets <count> <url> | download <url> <folder>\n");
        return 2;
    }
    const std::string work = argv[1];
    CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(work + "/root"));
    CUtils::SetUserKeyFolder(CUtils::StringUTF8ToWstring(work + "/keys"));
    try
    {
        const std::string mode = argv[2];
        if (mode == "gets")
            return Gets(std::atoi(argv[3]), argv[4]);
        if (mode == "download")
            return Download(argv[3], argv[4]);
    }
    catch (const KXThrowable& e)
    {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 2;
}
