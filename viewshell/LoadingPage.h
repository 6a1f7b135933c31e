#pragma once
// The page shown while the web UI's first address loads: a spinner of twelve bars on a
// blank page, titled "Loading", without script.

#include <string>

namespace LoadingPage
{
// The page as stored (UTF-16 text).
const std::wstring& GetHtml();
// The page with "<title> - " put before its title "Loading"; unchanged when it holds no
// "<title>".
std::wstring WithWindowTitle(const std::wstring& windowTitle);
// "data:text/html;base64," and the Base64 text of the page's UTF-8 form.
std::string ToDataUrl(const std::wstring& html);
} // namespace LoadingPage
