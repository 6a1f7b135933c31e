#include "LoadingPage.h"

#include "CUtils.h"
#include "crypto/Base64.h"

namespace
{
// Twelve rounded bars turned in steps of 30 degrees inside a 200 by 200 box scaled to 0.32,
// each fading from full to no opacity over one second, the starts 1/12 s apart.
std::wstring BuildHtml()
{
    std::wstring html = L"<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Loading</title>\n"
                        L"<style>\n"
                        L"html, body { margin: 0; padding: 0; width: 100%; height: 100%; background: #ffffff; }\n"
                        L".spinner { position: fixed; left: 50%; top: 45%; margin-left: -96px; margin-top: -96px; }\n"
                        L".box { position: relative; width: 200px; height: 200px; transform: scale(0.32); "
                        L"transform-origin: 0 0; }\n"
                        L".bar { position: absolute; left: 93px; top: 80px; width: 14px; height: 40px; "
                        L"border-radius: 7px; background: #4AADAB; opacity: 0; "
                        L"animation: fade 1s linear infinite; }\n"
                        L"@keyframes fade { from { opacity: 1; } to { opacity: 0; } }\n";
    for (int i = 0; i < 12; ++i)
    {
        // Delays run from -0.5 s in steps of 1/12 s.
        const double delay = -0.5 + i / 12.0;
        wchar_t rule[200];
        std::swprintf(rule, sizeof rule / sizeof rule[0],
                      L".bar:nth-child(%d) { transform: rotate(%ddeg) translate(0, -60px); "
                      L"animation-delay: %.4fs; }\n",
                      i + 1, i * 30, delay);
        html += rule;
    }
    html += L"</style>\n</head>\n<body>\n<div class=\"spinner\"><div class=\"box\">";
    for (int i = 0; i < 12; ++i)
        html += L"<div class=\"bar\"></div>";
    html += L"</div></div>\n</body>\n</html>\n";
    return html;
}
} // namespace

const std::wstring& LoadingPage::GetHtml()
{
    static const std::wstring html = BuildHtml();
    return html;
}

std::wstring LoadingPage::WithWindowTitle(const std::wstring& windowTitle)
{
    std::wstring html = GetHtml();
    const std::wstring tag = L"<title>";
    const size_t at = html.find(tag);
    if (at != std::wstring::npos)
    {
        // The title is the host's text: it goes into the page as text, never as markup.
        std::wstring escaped;
        for (wchar_t c : windowTitle)
        {
            switch (c)
            {
            case L'&': escaped += L"&amp;"; break;
            case L'<': escaped += L"&lt;"; break;
            case L'>': escaped += L"&gt;"; break;
            default: escaped += c;
            }
        }
        html.insert(at + tag.size(), escaped + L" - ");
    }
    return html;
}

std::string LoadingPage::ToDataUrl(const std::wstring& html)
{
    return "data:text/html;base64," + Base64::Encode(CUtils::WstringToStringUTF8(html));
}
