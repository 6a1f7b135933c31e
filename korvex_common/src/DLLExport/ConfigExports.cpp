/*
 * Lets a managed host use the library's settings, localised texts and answer streams through plain
 * C calls. Each export runs its work inside Guard, so an exception becomes a report plus the
 * fallback value named there, never a throw across the boundary. Handles and host texts are
 * checked and converted first, then the Config or LocalizationManager call is made, and its result
 * goes back as a system string, a number or a filled record. A configuration handle lives from
 * Config_Create to Config_Delete. The stream calls also share the thread's record of a raised
 * exception: a write or flush forgets it, and a close may claim it to cut the answer off.
 */
#include "DLLExport/ConfigExports.h"

#include "Addon/CallbackOutputStream.h"
#include "DLLExport/ExportGuard.h"
#include "DLLExport/FlatHandles.h"
#include "DLLExport/HostText.h"
#include "platform/SystemStrings.h"
#include "text/LocalizationManager.h"

#include <memory>

using namespace FlatInterface;

namespace
{
constexpr const char* NotInitializedText =
    "The configuration has no settings file: Config_Initialize names it before settings are changed";
constexpr const char* WriteFailedText = "The settings file could not be written";
// Given both to the lookup of a configuration handle and to its release, so that use after
// Config_Delete is reported with this text.
constexpr const char* DeletedConfigText = "The configuration this handle names was deleted";

// The configuration Config_Create made.
Config& Settings(Config* config)
{
    // Throws for a handle that does not name a live Config, so callers run it inside Guard and
    // need no check of their own.
    return Named<Config>(config, "configuration handle", DeletedConfigText);
}

// These numbers are part of the flat interface: the host passes them as plain integers. They count
// up from 0, so LocalizationFolder is 7; a new entry belongs at the end, since one put in between
// would shift the meaning of those after it.
enum Setting : int32_t
{
    IfcDatabaseFile = 0,
    TexturesFolder,
    ObjectsFolder,
    ProgramDataFolder,
    UserDataFolder,
    BridgeProgram,
    LibraryFolder,
    LocalizationFolder,
};

// Takes the raw integer rather than the enum because the host can pass any number; 8 or -1 ends in
// the default branch, is reported, and the host gets null. The static getters do not read the
// handle, yet Config_GetSetting resolves it first, so every setting needs a valid one.
std::wstring SettingText(Config& config, int32_t setting)
{
    switch (setting)
    {
    case IfcDatabaseFile:
        return config->GetIFCDBFile();
    case TexturesFolder:
        return config->GetTexturesDir();
    case ObjectsFolder:
        return config->GetObjectsDir();
    case ProgramDataFolder:
        return Config::GetProgramDataKorvexPath();
    case UserDataFolder:
        return Config::GetUserDataDir();
    case BridgeProgram:
        return Config::GetCEFBinaryPath();
    case LibraryFolder:
        return Config::GetDLLPath();
    case LocalizationFolder:
        return Config::GetLocalizationDirPath();
    default:
        throw KXException("Setting property out of range");
    }
}

// Fills the host's record with the language the lookup gives.
template <typename Lookup> void FillLanguage(TLangRecord* language, Lookup lookup)
{
    // Both arguments are evaluated before the copy starts, so a null record or a failed lookup is
    // reported with nothing written to the record.
    Guard([&] { CopyLangToRecord(Required(language, "language record"), lookup()); });
}
} // namespace

void Config_Initialize(const char16_t* path)
{
    Guard([&] { Config_Default::Initialize(path != nullptr ? WideFromHost(path, "path") : std::wstring()); });
}

Config* Config_Create()
{
    return Guard<Config*>(nullptr, [] { return HandOutNew<Config>(); });
}

void Config_Delete(Config* config)
{
    // The handle must not be used again, whatever thread holds it.
    Guard([&] { Released<Config>(config, DeletedConfigText); });
}

char16_t* Config_GetProperty(Config* config, const char16_t* key)
{
    return Guard<BSTR>(nullptr,
                       [&]
                       {
                           Config& settings = Settings(config);
                           return ToSystemString(settings->GetProperty(WideFromHost(key, "key")));
                       });
}

bool Config_GetBoolProperty(Config* config, const char* key, bool defaultValue)
{
    // The caller's default doubles as the failure value: a bad handle or key is reported and
    // answers the same as a key that is not set.
    return Guard(defaultValue,
                 [&]
                 {
                     Config& settings = Settings(config);
                     return settings->GetBoolProperty(NarrowFromHost(key, "key"), defaultValue);
                 });
}

bool Config_SetProperty(Config* config, const char16_t* key, const char16_t* value)
{
    return Guard(false,
                 [&]
                 {
                     Config& settings = Settings(config);
                     const std::wstring name = WideFromHost(key, "key");
                     const std::wstring text = WideFromHost(value, "value");
                     // Without a file nothing can be stored: the host skipped Config_Initialize.
                     if (settings->GetConfigFile().empty())
                         throw KXException(NotInitializedText);
                     // False alone means "already set"; a change that was not written is a failure.
                     const bool unchanged = settings->GetProperty(name) == text;
                     // The comparison above must come before this call, since afterwards the
                     // stored value could equal the new one anyway. With "a" stored, setting "a"
                     // gives unchanged and returns false without a report; setting "b" returns
                     // true when written, and throws when not. The host therefore sees false in
                     // two cases and tells them apart by the report.
                     const bool written = settings->SetProperty(name, text);
                     if (!written && !unchanged)
                         throw KXException(WriteFailedText);
                     return written;
                 });
}

char16_t* Config_GetSetting(Config* config, int32_t setting)
{
    return Guard<BSTR>(
        nullptr,
        [&] { return ToSystemString(SettingText(Settings(config), setting)); });
}

char16_t* LocalizationManager_Get(int32_t code)
{
    return Guard<BSTR>(nullptr,
                       [&]
                       {
                           // Checked before the cast, so only codes from 0 to Count - 1 reach the
                           // lookup as enum values.
                           if (code < 0 || code >= LocalizedStrings::Count)
                               throw KXException("Localized string code out of range");
                           return ToSystemString(
                               LocalizationManager::GetW(static_cast<LocalizedStringCode>(code)));
                       });
}

char16_t* LocalizationManager_GetCode(const char* key)
{
    // The converted key is a temporary that lives until the whole return expression is done, so a
    // result that points into it is still valid while ToSystemString copies it.
    return Guard<BSTR>(
        nullptr,
        [&] { return ToSystemString(LocalizationManager::GetByCode(NarrowFromHost(key, "key").c_str())); });
}

int32_t LocalizationManager_GetLanguagesCount()
{
    return Guard<int32_t>(0, []
                          { return static_cast<int32_t>(LocalizationManager::GetLanguagesList().size()); });
}

bool LocalizationManager_GetLanguage(TLangRecord* language, int32_t index)
{
    return Guard(false,
                 [&]
                 {
                     TLangRecord& record = Required(language, "language record");
                     const std::vector<TLang>& languages = LocalizationManager::GetLanguagesList();
                     // An index past the end is an ordinary false without a report, unlike a null
                     // record, which is checked first and throws. With 3 languages, 0 to 2 succeed
                     // and 3 returns false.
                     if (index < 0 || static_cast<size_t>(index) >= languages.size())
                         return false;
                     CopyLangToRecord(record, languages[static_cast<size_t>(index)]);
                     return true;
                 });
}

void LocalizationManager_GetLang(TLangRecord* language, const char16_t* name)
{
    FillLanguage(language,
                 [&]
                 {
                     // Null is passed on as null rather than converted, because here it is a valid
                     // request and not a missing argument.
                     if (name == nullptr)
                         return LocalizationManager::GetLang(nullptr);
                     const std::wstring wanted = WideFromHost(name, "name");
                     return LocalizationManager::GetLang(wanted.c_str());
                 });
}

void LocalizationManager_GetLangFromWindows(TLangRecord* language, int32_t windowsId)
{
    FillLanguage(language, [&] { return LocalizationManager::GetLangFromWindows(windowsId); });
}

void LocalizationManager_GetLangFromOSX(TLangRecord* language, const char* osxId)
{
    FillLanguage(language,
                 [&] { return LocalizationManager::GetLangFromOSX(NarrowFromHost(osxId, "macOS id")); });
}

void LocalizationManager_ReloadLocalizations(bool onlyWhenChanged)
{
    Guard([&] { LocalizationManager::ReloadLocalizations(onlyWhenChanged); });
}

namespace
{
// A write or flush of the host's stream; one that fails leaves a gap in an answer, which is
// then cut off rather than ended as whole by the close that follows.
// A stream handle after its OutputStream_Close.
constexpr const char* ClosedStreamText = "The stream this handle names was closed";

template <typename Body> void WriteToHostStream(OutputStream* stream, Body&& body)
{
    // Resolved outside the try block: when the handle is bad there is no stream to cut, and the
    // thread's raise is left as it was.
    CallbackOutputStream& target = Named<CallbackOutputStream>(stream, "output stream", ClosedStreamText);
    // The thread writes on: a raise before this was not followed by its answer's close.
    ForgetRaise();
    try
    {
        body(target);
    }
    catch (...)
    {
        // Cut before the rethrow, so that the stream is already marked when Guard reports the
        // failure and the host goes on to close it.
        target.Cut();
        throw;
    }
}
} // namespace

void OutputStream_Write(OutputStream* stream, const uint8_t* buffer, int32_t offset, int32_t count)
{
    Guard(
        [&]
        {
            WriteToHostStream(stream,
                              [&](OutputStream& target)
                              {
                                  // Thrown inside the body passed to WriteToHostStream, so a bad
                                  // range or a null buffer also cuts the answer off, as a failed
                                  // write does.
                                  if (offset < 0 || count < 0)
                                      throw KXException("Invalid buffer range");
                                  // Comes before the buffer check, so an empty write may pass a
                                  // null buffer.
                                  if (count == 0)
                                      return;
                                  const uint8_t* bytes = &Required(buffer, "buffer");
                                  // Offset 4 with count 10 sends bytes 4 to 13. The buffer's
                                  // length is not known here; the host must make offset + count
                                  // bytes readable.
                                  target.Write(reinterpret_cast<const char*>(bytes + offset),
                                               static_cast<size_t>(count));
                              });
        });
}

void OutputStream_Flush(OutputStream* stream)
{
    Guard([&] { WriteToHostStream(stream, [](OutputStream& target) { target.Flush(); }); });
}

void OutputStream_Close(OutputStream* stream)
{
    Guard(
        [&]
        {
            if (stream == nullptr)
                return;
            // Closed right after a raise on the same thread, with nothing written since (a
            // catch and its finally): the answer failed, and is cut off rather than ended
            // as whole. Decided here: the raise is this thread's.
            bool cut = false;
            if (HandleTable::IsHandle(stream))
            {
                // The use lasts only for this block, so this thread no longer holds the stream
                // when Released below waits for other uses. If nothing is found, cut stays false
                // and Released deals with the handle.
                const HandleTable::Use use = HandleTable::Find(stream, {&typeid(CallbackOutputStream)});
                cut = use && ClaimRaise(static_cast<CallbackOutputStream*>(use.Get())->GetLastUse());
            }
            // Ended once a write of another thread (which may wait for this one in the host's
            // callback) has returned; released even when ending it fails.
            Released<CallbackOutputStream>(stream, ClosedStreamText,
                                           [cut](CallbackOutputStream& ended)
                                           {
                                               // Takes ownership before anything can throw, so the
                                               // stream is deleted even when Close fails.
                                               std::unique_ptr<CallbackOutputStream> owned(&ended);
                                               // Must precede Close, which would otherwise end the
                                               // answer as complete.
                                               if (cut)
                                                   owned->Cut();
                                               owned->Close();
                                           });
        });
}
