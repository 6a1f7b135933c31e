#pragma once
// The operating system's user-interface language as Windows numbers it (a language id
// whose low byte is the primary language: 5 Czech, 7 German, 9 English). It follows the
// user's locale (LC_ALL, LC_MESSAGES, LANG); the host and tests may set it instead.

namespace SystemLanguage
{
// Windows primary language ids of the languages the library knows by name.
constexpr int Czech = 0x05;
constexpr int German = 0x07;
constexpr int English = 0x09;

int GetSystemDefaultUILanguage();
// A negative id returns to the locale's language.
void SetSystemDefaultUILanguage(int languageId);
} // namespace SystemLanguage
