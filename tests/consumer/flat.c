/* A host of the flat interface written in C, built with the README's compile lines against
 * the build or an installation. Its first calls keep the README's order (report callback,
 * settings file, add-on); it reads the library's folder and a setting that does not exist,
 * frees what it made, and prints "ok" and the folder when the one failure it caused was
 * reported once and every result was what the header says.
 *   host <configuration file> */
#include "KorvexFlat.h"

#include <stdio.h>
#include <string.h>

static int reports = 0;

static void OnReport(const char* message, int32_t zero, const char16_t* report)
{
    (void)report;
    fprintf(stderr, "reported: %s (%d)\n", message, (int)zero);
    ++reports;
}

/* The host's UTF-16 text of an ASCII text (enough for a path of the test's own). */
static void Widen(const char* text, char16_t* out, size_t units)
{
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < units; ++i)
        out[i] = (char16_t)(unsigned char)text[i];
    out[i] = 0;
}

/* The system string's units as ASCII, and its length prefix checked against them. */
static int Narrow(BSTR text, char* out, size_t size)
{
    uint32_t bytes = 0;
    size_t i = 0;
    memcpy(&bytes, (const unsigned char*)text - sizeof bytes, sizeof bytes);
    for (; text[i] != 0 && i + 1 < size; ++i)
        out[i] = (char)text[i];
    out[i] = '\0';
    return bytes == i * sizeof(char16_t);
}

int main(int argc, char** argv)
{
    char16_t path[1024];
    char folder[1024];
    KXVersion version = {1, 2, 3, "13.12.2026"};
    AddonBase* addon;
    Config* config;
    BSTR setting;
    int lengthRight;

    if (argc != 2)
    {
        fprintf(stderr, "usage: consumer_flat <configuration file>\n");
        return 2;
    }
    RegisterExceptionHandler(OnReport);
    Widen(argv[1], path, sizeof path / sizeof path[0]);
    Config_Initialize(path);

    addon = AddonBase_Create(true, false, 0, &version, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
                             NULL, NULL);
    if (addon == NULL)
    {
        fprintf(stderr, "no add-on\n");
        return 1;
    }
    config = Config_Create();
    /* The library's own folder. */
    setting = Config_GetSetting(config, 6);
    if (setting == NULL)
    {
        fprintf(stderr, "no setting\n");
        return 1;
    }
    lengthRight = Narrow(setting, folder, sizeof folder);
    SysFreeString(setting);
    /* A setting that does not exist: reported, and the failure value. */
    setting = Config_GetSetting(config, 8);
    Config_Delete(config);
    AddonBase_Delete(addon);

    if (!lengthRight || folder[0] != '/')
    {
        fprintf(stderr, "the library's folder read as \"%s\"\n", folder);
        return 1;
    }
    if (setting != NULL || reports != 1)
    {
        fprintf(stderr, "setting 8 gave %p after %d reports\n", (void*)setting, reports);
        return 1;
    }
    printf("ok %s\n", folder);
    return 0;
}
