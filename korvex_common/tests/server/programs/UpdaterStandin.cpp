// Stands in for the updater program and the installer: appends its arguments as one line
// (separated by tabs) to "runs.txt" beside itself, then lingers while "linger" lies beside
// it (at most 60 s), so a test can see it running.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 1;
    std::string folder(self, static_cast<size_t>(n));
    folder.erase(folder.rfind('/') + 1);
    {
        std::ofstream runs(folder + "runs.txt", std::ios::app);
        for (int i = 0; i < argc; ++i)
            runs << (i == 0 ? "" : "\t") << argv[i];
        runs << "\n";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::access((folder + "linger").c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}
