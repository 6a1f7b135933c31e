#pragma once
// Viewshell as the bridge loads it: beside the common library, only when the browser runs
// (a bridge without its browser starts without the engine's libraries).

#include "CEFBridge.h"

#include <string>

class ViewshellLibrary
{
public:
    // The library, loaded on first use; check Loaded().
    static ViewshellLibrary& Get();

    bool Loaded() const { return m_start != nullptr && m_key != nullptr; }
    const std::string& GetError() const { return m_error; }
    int StartViewshell(Korvec::CEFListener& listener, CefMainArgs& args) const { return m_start(listener, args); }
    std::string ExtractCefEncryptionKey() const { return m_key(); }

private:
    ViewshellLibrary();

    int (*m_start)(Korvec::CEFListener&, CefMainArgs&) = nullptr;
    std::string (*m_key)() = nullptr;
    std::string m_error;
};
