#pragma once
// Points the library's texts at a folder's database, as a fresh process would find them.

#include "CUtils.h"
#include "text/LocalizationManager.h"

#include <string>

class LocalizationManagerTestAccess
{
public:
    static void LoadFrom(const std::string& folder)
    {
        LocalizationManager& manager = LocalizationManager::Instance();
        manager.Unload();
        manager.m_databaseFolder = CUtils::StringUTF8ToWstring(folder);
        manager.Init();
    }
};
