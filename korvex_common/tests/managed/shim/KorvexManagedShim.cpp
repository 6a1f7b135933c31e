// The managed tests' window into the library: what a real host has by other means (a clock
// it can move, the program-data root and the library's folder of a test, the add-on's
// access token, what the user interface showed, string vectors as the library lends them)
// and the reference points of the benchmark. Test use only; never shipped.

#include "Addon/AddonBase.h"
#include "Addon/CompletableBase.h"
#include "Addon/UndoableOperation.h"
#include "CUtils.h"
#include "DLLExport/AddonCS.h"
#include "DLLExport/CommonExports.h"
#include "DLLExport/FlatHandles.h"
#include "Exceptions.h"
#include "HandleTable.h"
#include "model/ProjectSettings.h"
#include "platform/UserInterface.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own statistics (its header is not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

// Add-on deletions that run on threads of their own.
class AddonBaseTestAccess
{
public:
    static int DeletionsUnderWay() { return AddonBase::s_deletionsUnderWay; }
};

namespace
{
std::atomic<int64_t> g_now{0};

int64_t ShimClock()
{
    return g_now;
}

std::wstring Wide(const char16_t* text)
{
    std::wstring wide;
    for (; text != nullptr && *text != u'\0'; ++text)
        wide += static_cast<wchar_t>(*text);
    return wide;
}

// Copies the bytes into the caller's buffer when they fit; their count.
int32_t CopyOut(const void* data, size_t bytes, void* buffer, int32_t size)
{
    if (buffer != nullptr && size >= 0 && bytes <= static_cast<size_t>(size))
        std::memcpy(buffer, data, bytes);
    return static_cast<int32_t>(bytes);
}
} // namespace

// ---- Time -------------------------------------------------------------------------------

// Records made from now on read the shim's clock, which starts at the given microseconds.
SHIM_EXPORT void Shim_UseTestClock(int64_t startMicro)
{
    g_now = startMicro;
    CompletableBase::SetDefaultClock(&ShimClock);
}

SHIM_EXPORT void Shim_AdvanceClock(int64_t seconds)
{
    g_now += seconds * 1000 * 1000;
}

// ---- Folders ----------------------------------------------------------------------------

SHIM_EXPORT void Shim_SetProgramDataRoot(const char16_t* folder)
{
    CUtils::SetSystemProgramDataPath(Wide(folder));
}

// The user's own data folder (the user's key, and what is the user's alone), as a host sets
// it; the tests keep theirs in the fixture's folder, away from the user's real one.
SHIM_EXPORT void Shim_SetUserDataFolder(const char16_t* folder)
{
    CUtils::SetUserKeyFolder(Wide(folder));
}

// The library takes the folder as its own: the localisation database and the bridge
// program are looked for there.
SHIM_EXPORT void Shim_SetModuleFolder(const char16_t* folder)
{
    CUtils::SetModuleFilePath(Wide(folder) + L"/libKorvex_Common.so");
}

// ---- String vectors ---------------------------------------------------------------------

namespace
{
// A list the test holds, lent to the host (the test) until it frees it, as a list callback
// is lent one for the call.
struct HeldStrings
{
    StringVector items;
    FlatInterface::LentStrings lent{items};
};

std::mutex g_stringsLock;
std::map<const void*, std::unique_ptr<HeldStrings>> g_strings;

StringVector& StringsOf(const void* handle)
{
    std::lock_guard<std::mutex> lock(g_stringsLock);
    return g_strings.at(handle)->items;
}
} // namespace

// The handle of a new list.
SHIM_EXPORT StringVector* Shim_NewStringVector()
{
    auto held = std::make_unique<HeldStrings>();
    StringVector* handle = held->lent.Handle();
    std::lock_guard<std::mutex> lock(g_stringsLock);
    g_strings.emplace(handle, std::move(held));
    return handle;
}

SHIM_EXPORT void Shim_DeleteStringVector(StringVector* handle)
{
    std::unique_ptr<HeldStrings> held;
    std::lock_guard<std::mutex> lock(g_stringsLock);
    const auto found = g_strings.find(handle);
    if (found == g_strings.end())
        return;
    held = std::move(found->second);
    g_strings.erase(found);
}

SHIM_EXPORT void Shim_StringVectorAppendUtf8(StringVector* handle, const char* text)
{
    StringsOf(handle).push_back(text);
}

// The item's UTF-8 bytes as stored; their count (-1 outside the list).
SHIM_EXPORT int32_t Shim_StringVectorItemUtf8(StringVector* handle, int32_t index, char* buffer, int32_t size)
{
    const StringVector& vector = StringsOf(handle);
    if (index < 0 || static_cast<size_t>(index) >= vector.size())
        return -1;
    const std::string& item = vector[static_cast<size_t>(index)];
    return CopyOut(item.data(), item.size(), buffer, size);
}

// ---- The add-on -------------------------------------------------------------------------

namespace
{
// The add-on a handle names.
AddonCS& AddonOf(const void* handle)
{
    const HandleTable::Use use = HandleTable::Find(handle, {&typeid(AddonCS)});
    if (!use)
        throw std::invalid_argument("no add-on of that handle");
    return *static_cast<AddonCS*>(use.Get());
}
} // namespace

// A fresh browser token of the add-on, admitted on every route; its length.
SHIM_EXPORT int32_t Shim_AccessToken(AddonCS* addon, char* buffer, int32_t size)
{
    const std::string token = AddonOf(addon).GenerateCEFAccessToken();
    return CopyOut(token.c_str(), token.size() + 1, buffer, size) - 1;
}

// Add-on deletions still under way on threads of their own.
SHIM_EXPORT int32_t Shim_AddonDeletionsUnderWay()
{
    return AddonBaseTestAccess::DeletionsUnderWay();
}

// Records waiting in the add-on's queue for its main thread.
SHIM_EXPORT int32_t Shim_QueuedForMainThread(AddonCS* addon)
{
    const AddonBase::MainThreadTiming timing = AddonOf(addon).GetMainThreadTiming();
    return static_cast<int32_t>(timing.queuedRecords + timing.queuedSteps);
}

// ---- Undoable operations -----------------------------------------------------------------

namespace
{
std::atomic<int> g_performed{0};
std::atomic<int> g_deleted{0};

// Counts its runs and its end; one that fails throws the library's exception with code 5.
class ShimOperation : public UndoableOperation
{
public:
    ShimOperation(std::wstring name, bool fails) : m_name(std::move(name)), m_fails(fails) {}
    ~ShimOperation() override { ++g_deleted; }

    void Perform() override
    {
        if (m_fails)
            throw KXException(5, "Operation failed");
        ++g_performed;
    }
    std::wstring GetName() override { return m_name; }

private:
    const std::wstring m_name;
    const bool m_fails;
};
} // namespace

// The handle of a new operation, handed to the host (the test) as the add-on hands one to
// its undo callback: UndoableOperation_PeformAndDelete runs and ends it.
SHIM_EXPORT UndoableOperation* Shim_NewOperation(const char16_t* name, bool fails)
{
    auto operation = std::make_unique<ShimOperation>(Wide(name), fails);
    auto* handle = static_cast<UndoableOperation*>(
        HandleTable::Add(typeid(UndoableOperation), static_cast<UndoableOperation*>(operation.get())));
    operation.release(); // the handle's now
    return handle;
}

// Ends an operation the host kept (one whose run failed).
SHIM_EXPORT void Shim_DeleteOperation(UndoableOperation* handle)
{
    delete HandleTable::Remove<UndoableOperation>(handle, true);
}

// Runs performed (field 0) and operations deleted (field 1) so far.
SHIM_EXPORT int32_t Shim_OperationCount(int32_t field)
{
    return field == 0 ? g_performed.load() : g_deleted.load();
}

// ---- Project settings -------------------------------------------------------------------

// Reads the property through a ProjectSettings of its own, made and let go on the calling
// thread as the library's code does; its UTF-16 units into the buffer, their count.
SHIM_EXPORT int32_t Shim_ReadProjectSetting(const char* name, char16_t* buffer, int32_t units)
{
    std::u16string value;
    {
        ProjectSettings settings;
        const std::wstring text = settings().GetProperty(name);
        value.assign(text.begin(), text.end());
    }
    CopyOut(value.c_str(), (value.size() + 1) * sizeof(char16_t), buffer,
            units * static_cast<int32_t>(sizeof(char16_t)));
    return static_cast<int32_t>(value.size());
}

// The settings' base point into xyz; the answer.
SHIM_EXPORT bool Shim_ProjectBasePoint(double* xyz)
{
    ProjectSettings settings;
    return settings().GetBasePoint(xyz[0], xyz[1], xyz[2]);
}

// ---- What the user interface showed -----------------------------------------------------

SHIM_EXPORT int32_t Shim_ShownRequestCount()
{
    return static_cast<int32_t>(UserInterface::GetShownRequests().size());
}

// Field 0 the title, 1 the text, into a buffer of UTF-16 units with a terminating NUL;
// the units of the text (-1 outside the list).
SHIM_EXPORT int32_t Shim_ShownRequestText(int32_t index, int32_t field, char16_t* buffer, int32_t units)
{
    const std::vector<UserInterface::Request> shown = UserInterface::GetShownRequests();
    if (index < 0 || static_cast<size_t>(index) >= shown.size())
        return -1;
    const UserInterface::Request& request = shown[static_cast<size_t>(index)];
    const std::wstring& text = field == 0 ? request.title : request.text;
    std::u16string copy(text.begin(), text.end());
    CopyOut(copy.c_str(), (copy.size() + 1) * sizeof(char16_t), buffer,
            units * static_cast<int32_t>(sizeof(char16_t)));
    return static_cast<int32_t>(copy.size());
}

// The user's answer to the next question (Yes or No).
SHIM_EXPORT void Shim_ScriptAnswer(bool accepted)
{
    UserInterface::Answer answer;
    answer.accepted = accepted;
    UserInterface::ScriptAnswer(answer);
}

SHIM_EXPORT void Shim_ResetUserInterface()
{
    UserInterface::Reset();
}

// ---- Benchmark reference points ---------------------------------------------------------

SHIM_EXPORT void Shim_Empty() {}

// The bytes the address sanitizer's allocator has handed out and not had back; -1 in a build
// without it.
SHIM_EXPORT int64_t Shim_HeapBytesInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    return -1;
#endif
}

// Calls the host's function as the library calls every host callback.
SHIM_EXPORT void Shim_CallHost(void (*function)())
{
    try
    {
        FlatInterface::CallHost(function);
    }
    catch (...)
    {
        // The benchmark's callback raises nothing.
    }
}
