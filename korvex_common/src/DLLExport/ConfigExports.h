#pragma once
// Flat exports of the per-user configuration, the localised texts and languages, and the
// output stream through which a host writes a streamed answer's body.

#include "Config.h"
#include "KXExport.h"
#include "streams/OutputStream.h"
#include "text/TLang.h"

#include <cstdint>

extern "C"
{
    // Names the configuration file (null or empty: the user's default file). Comes before
    // any other use of the configuration.
    KX_EXPORT void Config_Initialize(const char16_t* path);
    // A handle that reads the file anew; released with Config_Delete (null ignored).
    KX_EXPORT Config* Config_Create();
    KX_EXPORT void Config_Delete(Config* config);
    // The key's value; empty (not null) when the key is not set.
    KX_EXPORT char16_t* Config_GetProperty(Config* config, const char16_t* key);
    // "1", "true", "on" and "0", "false", "off" in any case; anything else the default.
    KX_EXPORT bool Config_GetBoolProperty(Config* config, const char* key, bool defaultValue);
    // Stores the value and rewrites the file; false when it was stored already.
    KX_EXPORT bool Config_SetProperty(Config* config, const char16_t* key, const char16_t* value);
    // 0 the IFC database file, 1 the textures folder, 2 the objects folder, 3 the common
    // program-data folder, 4 the user data folder, 5 the bridge program, 6 the library's
    // folder, 7 the localisation database's folder.
    KX_EXPORT char16_t* Config_GetSetting(Config* config, int32_t setting);

    KX_EXPORT char16_t* LocalizationManager_Get(int32_t code);
    // The text of the UTF-8 key in the current language, or the key itself.
    KX_EXPORT char16_t* LocalizationManager_GetCode(const char* key);
    KX_EXPORT int32_t LocalizationManager_GetLanguagesCount();
    // False, with the record unchanged, for an index outside the list.
    KX_EXPORT bool LocalizationManager_GetLanguage(TLangRecord* language, int32_t index);
    // The language whose full or short code is the name; the current one for null or none.
    KX_EXPORT void LocalizationManager_GetLang(TLangRecord* language, const char16_t* name);
    KX_EXPORT void LocalizationManager_GetLangFromWindows(TLangRecord* language, int32_t windowsId);
    KX_EXPORT void LocalizationManager_GetLangFromOSX(TLangRecord* language, const char* osxId);
    KX_EXPORT void LocalizationManager_ReloadLocalizations(bool onlyWhenChanged);

    // Writes count bytes from offset bytes into the buffer. A write or flush that fails
    // (reported) cuts off the streamed answer: it has a gap.
    KX_EXPORT void OutputStream_Write(OutputStream* stream, const uint8_t* buffer, int32_t offset,
                                      int32_t count);
    KX_EXPORT void OutputStream_Flush(OutputStream* stream);
    // Ends the stream and releases it (null ignored). A streamed answer that is cut off (a
    // write of it failed, its request was answered with a failure status), or that the thread
    // closes right after raising an exception (ThrowException) within the same call into the
    // host, is not ended as whole.
    KX_EXPORT void OutputStream_Close(OutputStream* stream);
}
