#include "platform/Backtrace.h"

#include "CUtils.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <memory>

namespace DebugUtils
{
namespace
{
// FNV-1a over the frame addresses: a cheap fingerprint of a stack.
uint32_t HashFrames(void* const* frames, uint32_t count)
{
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < count; ++i)
    {
        auto value = reinterpret_cast<uintptr_t>(frames[i]);
        for (unsigned byte = 0; byte < sizeof value; ++byte)
        {
            hash ^= static_cast<uint8_t>(value >> (8 * byte));
            hash *= 16777619u;
        }
    }
    return hash;
}

std::string Demangle(const char* name)
{
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                          &std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
} // namespace

Backtrace::Backtrace(int framesToSkip)
{
    if (framesToSkip < 0)
        return;
    // Capture a little more than we keep so the skipped frames don't eat the budget.
    void* raw[MaxFrames + 16];
    int captured = ::backtrace(raw, static_cast<int>(MaxFrames + 16));
    // This constructor's own frame is the first one captured.
    int first = std::min(captured, framesToSkip + 1);
    m_frameCount = static_cast<uint32_t>(std::min<int>(captured - first, MaxFrames));
    std::copy(raw + first, raw + first + m_frameCount, m_frames);
    if (m_frameCount > 0)
        m_hash = HashFrames(m_frames, m_frameCount);
}

void* Backtrace::GetFrame(int index) const
{
    if (index < 0 || static_cast<uint32_t>(index) >= m_frameCount)
        return nullptr;
    return m_frames[index];
}

bool BacktraceDecorator::Initialize()
{
    // dladdr needs no start-up; the dynamic symbol tables are always there.
    return true;
}

bool BacktraceDecorator::GetDecoratedFrame(const Backtrace& backtrace, int index, void*& address,
                                           std::wstring& file, std::wstring& function, int& line, bool& ownCode)
{
    address = backtrace.GetFrame(index);
    file.clear();
    function.clear();
    line = -1;
    return DecorateAddress(address, false, file, function, line, ownCode);
}

bool BacktraceDecorator::DecorateAddress(void* address, bool keepFullPath, std::wstring& file,
                                         std::wstring& function, int& line, bool& ownCode)
{
    ownCode = false;
    static const bool initialized = Initialize();
    if (!initialized || address == nullptr)
        return false;

    Dl_info info{};
    // A return address points just past the call; look up the call itself.
    void* lookup = static_cast<char*>(address) - 1;
    if (dladdr(lookup, &info) == 0 || info.dli_sname == nullptr)
        return false;

    function = CUtils::StringUTF8ToWstring(Demangle(info.dli_sname));
    // Without debug-line tables at hand, the module stands in for the source file;
    // the library's own module carries its name, as its sources carry the folder name.
    line = -1;
    if (info.dli_fname != nullptr)
    {
        std::string path = info.dli_fname;
        ownCode = Lower(path).find("korvex") != std::string::npos;
        if (!keepFullPath)
        {
            size_t slash = path.find_last_of("/\\");
            if (slash != std::string::npos)
                path.erase(0, slash + 1);
        }
        file = CUtils::StringUTF8ToWstring(path);
    }
    return true;
}
} // namespace DebugUtils
