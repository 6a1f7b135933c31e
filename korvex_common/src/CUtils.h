#pragma once
// CUtils: the library's static helpers. Its members are grouped by concern; the
// portable file and folder logic lives in utils.cpp, the operating-system parts in
// utils_platforms.cpp, text helpers in utils_text.cpp and encodings in
// utils_encodings.cpp.

#include <cstdint>
#include <string>
#include <vector>

class CUtils
{
public:
    CUtils() = delete;

    // ---- Text encodings -------------------------------------------------------------
    // Wide strings hold UTF-16 code units. Neither conversion throws: invalid input
    // gives an empty result and a line in "error_string_log.txt".
    static std::wstring StringUTF8ToWstring(const std::string& text);
    static std::string WstringToStringUTF8(const std::wstring& text);

    // ---- Text and strings -----------------------------------------------------------

    // ---- Numbers and values ---------------------------------------------------------

    // ---- Base64, random values and data protection ----------------------------------

    // ---- Well-known folders, paths and module identity ------------------------------

    // ---- Files and folders ----------------------------------------------------------

    // ---- Processes and windows ------------------------------------------------------

    // ---- Dialogs and message boxes --------------------------------------------------
};
