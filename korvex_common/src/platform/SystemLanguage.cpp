/*
 * Answers with a language id that was set explicitly or, failing that, one derived from the
 * environment. GetSystemDefaultUILanguage reads the atomic override first and calls FromLocale
 * only when it is negative. The locale is read afresh on each such call, so nothing derived from
 * it is kept.
 */
#include "platform/SystemLanguage.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace SystemLanguage
{
namespace
{
// The sub-language "default" in the high bits of a Windows language id.
constexpr int SubLanguageDefault = 0x0400;

struct LocaleLanguage
{
    const char* code; // ISO 639-1
    int primaryId;
};

constexpr LocaleLanguage KnownLanguages[] = {
    {"ar", 0x01}, {"bg", 0x02},    {"ca", 0x03}, {"zh", 0x04}, {"cs", Czech}, {"da", 0x06}, {"de", German},
    {"el", 0x08}, {"en", English}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C},  {"he", 0x0D}, {"hu", 0x0E},
    {"is", 0x0F}, {"it", 0x10},    {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13},  {"no", 0x14}, {"nb", 0x14},
    {"pl", 0x15}, {"pt", 0x16},    {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1A},  {"sk", 0x1B}, {"sv", 0x1D},
    {"tr", 0x1F}, {"uk", 0x22},    {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26},  {"lt", 0x27},
};

// -1 means no override; 0 and above is returned as it stands.
std::atomic<int> g_override{-1};

// The language part of the first locale setting that names one ("de_DE.UTF-8" -> "de").
int FromLocale()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    {
        const char* value = std::getenv(name);
        // These values name no language, so the next variable is asked.
        if (!value || !*value || std::strcmp(value, "C") == 0 || std::strncmp(value, "C.", 2) == 0 ||
            std::strcmp(value, "POSIX") == 0)
            continue;
        // A set value that does not begin with two letters ends the search at English; later
        // variables are not asked.
        if (!std::isalpha(static_cast<unsigned char>(value[0])) ||
            !std::isalpha(static_cast<unsigned char>(value[1])))
            break;
        // For de_DE.UTF-8 the code is de, which gives 0x0400 | 0x07 = 0x0407.
        const char code[3] = {static_cast<char>(std::tolower(static_cast<unsigned char>(value[0]))),
                              static_cast<char>(std::tolower(static_cast<unsigned char>(value[1]))), '\0'};
        for (const LocaleLanguage& language : KnownLanguages)
            if (std::strcmp(language.code, code) == 0)
                return SubLanguageDefault | language.primaryId;
        break;
    }
    return SubLanguageDefault | English;
}
} // namespace

int GetSystemDefaultUILanguage()
{
    const int chosen = g_override.load();
    return chosen >= 0 ? chosen : FromLocale();
}

void SetSystemDefaultUILanguage(int languageId)
{
    g_override = languageId < 0 ? -1 : languageId;
}
} // namespace SystemLanguage
