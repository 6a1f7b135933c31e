#pragma once
// Points the localisation manager at a test's database folder and loads it as a fresh process
// would (the tests of the texts and of what the product takes from beside the library).
#include "CUtils.h"
#include "text/LocalizationManager.h"

#include <string>

class LocalizationManagerTestAccess
{
public:
    static void LoadFresh(const std::string& folder, MDBAccessListener* listener = nullptr)
    {
        LocalizationManager& manager = LocalizationManager::Instance();
        manager.Unload();
        manager.m_databaseFolder = CUtils::StringUTF8ToWstring(folder);
        manager.m_listener = listener;
        TLang czech;
        czech.short_code = "cs";
        czech.full_code = "cs-CZ";
        czech.display_name = L"\u010Ce\u0161\u0165ina";
        czech.windows_id = 5;
        czech.osx_id = "cs-CZ";
        manager.m_languages = {czech};
        manager.m_currentLanguage = 0;
        manager.Init();
    }
    static bool HasDatabase() { return LocalizationManager::Instance().m_database != nullptr; }
    // Unloaded, pointed at the folder: the next text asked for loads it.
    static void Unload(const std::string& folder)
    {
        LocalizationManager& manager = LocalizationManager::Instance();
        manager.Unload();
        manager.m_databaseFolder = CUtils::StringUTF8ToWstring(folder);
    }
};
