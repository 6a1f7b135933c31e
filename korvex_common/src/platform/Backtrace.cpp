#include "Backtrace.h"

#include "CUtils.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <link.h>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <utility>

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
    // The caller's frame comes after this constructor's own, and after the frame of a
    // sanitizer that intercepts backtrace(); found by its return address.
    void* const caller = __builtin_return_address(0);
    int callerIndex = 1;
    for (int i = 0; i < captured; ++i)
    {
        if (raw[i] == caller)
        {
            callerIndex = i;
            break;
        }
    }
    int first = std::min(captured, callerIndex + framesToSkip);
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

bool Backtrace::DropFramesAbove(const void* address) noexcept
{
    const auto found = std::find(m_frames, m_frames + m_frameCount, address);
    if (found == m_frames + m_frameCount)
        return false;
    m_frameCount -= static_cast<uint32_t>(found - m_frames);
    std::copy(found, found + m_frameCount, m_frames);
    m_hash = HashFrames(m_frames, m_frameCount);
    return true;
}

namespace
{
// What is known of one code address.
struct CodeLocation
{
    std::string function; // mangled, as the symbol table holds it
    std::string module;   // path of the object file
    std::string source;   // source file, empty without line tables
    int line = -1;
};

// The process's modules as elfutils sees them: names of every function, hidden ones
// included, from each module's symbol table, and source file and line from its DWARF.
// One session for the process; elfutils sessions are not thread-safe, hence the lock.
class ProcessSymbols
{
public:
    static ProcessSymbols& Instance()
    {
        static ProcessSymbols symbols;
        return symbols;
    }

    // Fills in what the process's modules tell of the address (nothing when none holds
    // it). Modules loaded after the last look at the process are found by looking again,
    // only once the dynamic linker has loaded or unloaded something since: code no module
    // holds (a managed runtime's compiled code, on every managed host's stack) would
    // otherwise have each lookup read every module anew.
    void Lookup(Dwarf_Addr address, CodeLocation& location)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Dwfl_Module* module = m_session ? dwfl_addrmodule(m_session.get(), address) : nullptr;
        if (module == nullptr && (!m_session || LoadCounts() != m_reported) && ReportModules())
            module = dwfl_addrmodule(m_session.get(), address);
        if (module == nullptr)
            return;
        const char* path = nullptr;
        const char* name = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, &path, nullptr);
        location.module = path != nullptr ? path : (name != nullptr ? name : "");
        if (const char* function = dwfl_module_addrname(module, address))
            location.function = function;
        if (Dwfl_Line* line = dwfl_module_getsrc(module, address))
        {
            int number = -1;
            const char* source = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
            if (source != nullptr && number > 0)
            {
                location.source = source;
                location.line = number;
            }
        }
    }

private:
    static const Dwfl_Callbacks* Callbacks()
    {
        // Separate debug files are found in the standard places (build id, .debug).
        static char* debugInfoPath = nullptr;
        static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                                 &debugInfoPath};
        return &callbacks;
    }

    // The loads and unloads of objects the dynamic linker has counted so far.
    static std::pair<unsigned long long, unsigned long long> LoadCounts()
    {
        std::pair<unsigned long long, unsigned long long> counts{0, 0};
        dl_iterate_phdr(
            [](dl_phdr_info* info, size_t size, void* data)
            {
                if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs)
                    *static_cast<std::pair<unsigned long long, unsigned long long>*>(data) = {
                        info->dlpi_adds, info->dlpi_subs};
                return 1; // the counts are the same in every entry
            },
            &counts);
        return counts;
    }

    bool ReportModules()
    {
        const std::pair<unsigned long long, unsigned long long> counts = LoadCounts();
        std::unique_ptr<Dwfl, decltype(&dwfl_end)> session(dwfl_begin(Callbacks()), &dwfl_end);
        if (!session)
            return false;
        dwfl_report_begin(session.get());
        const int failed = dwfl_linux_proc_report(session.get(), getpid());
        if (dwfl_report_end(session.get(), nullptr, nullptr) != 0 || failed != 0)
            return false;
        m_session = std::move(session);
        m_reported = counts;
        return true;
    }

    std::mutex m_mutex;
    std::unique_ptr<Dwfl, decltype(&dwfl_end)> m_session{nullptr, &dwfl_end};
    std::pair<unsigned long long, unsigned long long> m_reported{0, 0}; // the counts the session saw
};

// The dynamic symbol tables only: what dladdr finds when elfutils finds nothing.
bool LookupExported(void* address, CodeLocation& location)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0)
        return false;
    if (info.dli_sname != nullptr)
        location.function = info.dli_sname;
    if (info.dli_fname != nullptr)
        location.module = info.dli_fname;
    return true;
}

std::string FileName(const std::string& path, bool keepFullPath)
{
    const size_t slash = path.find_last_of("/\\");
    return keepFullPath || slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

bool BacktraceDecorator::Initialize()
{
    // The process's modules are read on the first lookup; dladdr needs no start-up.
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

    // A return address points just past the call; look up the call itself.
    void* lookup = static_cast<char*>(address) - 1;
    CodeLocation location;
    ProcessSymbols::Instance().Lookup(reinterpret_cast<uintptr_t>(lookup), location);
    if (location.function.empty())
    {
        CodeLocation exported;
        if (LookupExported(lookup, exported))
        {
            location.function = exported.function;
            if (location.module.empty())
                location.module = exported.module;
        }
    }
    if (location.function.empty())
        return false;

    function = CUtils::StringUTF8ToWstring(Demangle(location.function.c_str()));
    // The library's own module carries its name, as its sources carry the folder name.
    ownCode = Lower(location.module).find("korvex") != std::string::npos;
    // Without line tables the module stands in for the source file.
    line = location.source.empty() ? -1 : location.line;
    file = CUtils::StringUTF8ToWstring(
        FileName(location.source.empty() ? location.module : location.source, keepFullPath));
    return true;
}
} // namespace DebugUtils
