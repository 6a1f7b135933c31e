/* A host of the flat interface written in C, built with the README's compile lines against
 * the build or an installation. It makes its calls in the README's order (report callback,
 * settings file, add-on, status callbacks, the add-on's start, its server): its add-on
 * description callback replaces the JSON text it is handed with one of its own, made with
 * SysAllocString, and the library names its server after that text. It reads the library's
 * folder and a setting that does not exist, frees what it made, and prints "ok" and the
 * folder when the one failure it caused was reported once and every result was what the
 * header says. Before its server starts it registers an attribute handler with its
 * supported-types function and an element list callback, which IFC export decoration
 * needs; it decorates a small export beside its configuration file twice, and the
 * archives are answered by name beside the source, the second under a free name that
 * leaves the first in place. It keeps views of a user-data document and of IFC data past
 * their delete and uses them, and an element handle past its document (refused).
 *   host <configuration file> */
#include "KorvexFlat.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

static int reports = 0;
static int described = 0;

static void OnReport(const char* message, int32_t zero, const char16_t* report)
{
    (void)report;
    fprintf(stderr, "reported: %s (%d)\n", message, (int)zero);
    ++reports;
}

/* The host's UTF-16 text of a UTF-8 path (a checkout may sit in a folder named beyond ASCII). */
static void Widen(const char* text, char16_t* out, size_t units)
{
    const unsigned char* at = (const unsigned char*)text;
    size_t i = 0;
    while (*at != '\0' && i + 2 < units)
    {
        const int length = *at >= 0xF0 ? 4 : *at >= 0xE0 ? 3 : *at >= 0xC0 ? 2 : 1;
        uint32_t code = length == 1 ? *at : (uint32_t)(*at & (0x7F >> length));
        int k;
        for (k = 1; k < length && (at[k] & 0xC0) == 0x80; ++k)
            code = code << 6 | (uint32_t)(at[k] & 0x3F);
        at += k;
        if (code >= 0x10000)
        {
            out[i++] = (char16_t)(0xD800 + ((code - 0x10000) >> 10));
            out[i++] = (char16_t)(0xDC00 + ((code - 0x10000) & 0x3FF));
        }
        else
            out[i++] = (char16_t)code;
    }
    out[i] = 0;
}

/* The system string's units as UTF-8, and its length prefix checked against them. */
static int Narrow(BSTR text, char* out, size_t size)
{
    size_t i = 0;
    size_t n = 0;
    for (; text[i] != 0 && n + 5 < size; ++i)
    {
        uint32_t code = text[i];
        if (code >= 0xD800 && code < 0xDC00 && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
        {
            code = 0x10000 + ((code - 0xD800) << 10) + (uint32_t)(text[i + 1] - 0xDC00);
            ++i;
        }
        if (code < 0x80)
            out[n++] = (char)code;
        else if (code < 0x800)
        {
            out[n++] = (char)(0xC0 | code >> 6);
            out[n++] = (char)(0x80 | (code & 0x3F));
        }
        else if (code < 0x10000)
        {
            out[n++] = (char)(0xE0 | code >> 12);
            out[n++] = (char)(0x80 | (code >> 6 & 0x3F));
            out[n++] = (char)(0x80 | (code & 0x3F));
        }
        else
        {
            out[n++] = (char)(0xF0 | code >> 18);
            out[n++] = (char)(0x80 | (code >> 12 & 0x3F));
            out[n++] = (char)(0x80 | (code >> 6 & 0x3F));
            out[n++] = (char)(0x80 | (code & 0x3F));
        }
    }
    out[n] = '\0';
    return SysStringLen(text) == i;
}

/* The add-on's description: the library hands its own JSON text; the host frees it and
 * stores its own in its place. */
static bool DescribeAddon(BSTR* json)
{
    char given[256];
    if (json == NULL || *json == NULL || !Narrow(*json, given, sizeof given) || strstr(given, "\"NAME\"") == NULL)
        return false;
    SysFreeString(*json);
    *json = SysAllocString(u"{\"NAME\":\"C host\",\"VERSION\":\"1.2.3\",\"SERVER\":\"consumer\"}");
    ++described;
    return *json != NULL;
}

/* The attribute and element callbacks decoration reads the model through: a model with no
 * attributes and no elements. */
static int32_t GetAttribute(int32_t type, const char* id, int32_t flags, BSTR* json)
{
    (void)type;
    (void)id;
    (void)flags;
    (void)json;
    return 1;
}

static int32_t SupportedTypes(void)
{
    return 0;
}

static void ListElements(int32_t type, StringVector* ids)
{
    (void)type;
    (void)ids;
}

/* The path of a file named name in the folder of the file at path. */
static void Beside(const char* path, const char* name, char* out, size_t size)
{
    const char* slash = strrchr(path, '/');
    const int folder = slash != NULL ? (int)(slash - path + 1) : 0;
    snprintf(out, size, "%.*s%s", folder, path, name);
}

static int Exists(const char* path)
{
    FILE* file = fopen(path, "rb");
    if (file != NULL)
        fclose(file);
    return file != NULL;
}

/* Decorates the export and checks the archive's name answered and its place beside it. */
static int Decorate(AddonBase* addon, const char16_t* source, const char* expected, const char* configuration)
{
    char name[256];
    char archive[1024];
    BSTR answered = AddonBase_DecorateIfcExport(addon, source, u"Exporting", 0);
    int right = answered != NULL && Narrow(answered, name, sizeof name) && strcmp(name, expected) == 0;
    SysFreeString(answered);
    Beside(configuration, expected, archive, sizeof archive);
    if (!right || !Exists(archive))
    {
        fprintf(stderr, "decoration answered \"%s\", not %s beside the export\n", answered != NULL ? name : "(null)",
                expected);
        return 0;
    }
    return 1;
}

/* Views kept past the delete of their document, as a host's wrapper returns one from the
 * scope that ends its document: they read and write the document still. An element handle
 * keeps no document: once the document has gone with its last view, it is refused (one
 * report). 1 when all of that held. */
static int KeptViews(void)
{
    char text[32] = "";
    int right;
    KorvexUserData* document = KorvexUserData_Create();
    KorvexXMLProperties* properties;
    KorvexXMLPropertySets* sets;
    TiXmlElement* set;
    IFCUserData* ifc;
    IFCUserDataPropertySet* pset;
    IFCUserDataProperty* property;
    BSTR value;
    const int before = reports;

    KorvexUserData_ReadFromMemory(document, "<KorvexUserData><Properties><Unique><color>red</color></Unique>"
                                            "</Properties><CustomProperties><Psets><Pset Name=\"A\"/></Psets>"
                                            "</CustomProperties></KorvexUserData>");
    properties = KorvexUserData_GetProperties(document);
    sets = KorvexUserData_GetPropertySets(document);
    set = KorvexXMLPropertySets_GetFirstSet(sets);
    KorvexUserData_Delete(document);
    value = KorvexXMLProperties_GetUniquePropertyValue(properties, "color");
    right = value != NULL && Narrow(value, text, sizeof text) && strcmp(text, "red") == 0;
    SysFreeString(value);
    right = right && KorvexXMLProperties_SetUniquePropertyValue(properties, "color", u"blue");
    value = KorvexXMLProperties_GetUniquePropertyValue(properties, "color");
    right = right && value != NULL && Narrow(value, text, sizeof text) && strcmp(text, "blue") == 0;
    SysFreeString(value);
    value = TiXmlElement_Attribute(set, u"Name");
    right = right && value != NULL && Narrow(value, text, sizeof text) && strcmp(text, "A") == 0;
    SysFreeString(value);
    KorvexXMLPropertySets_Delete(sets);
    KorvexXMLProperties_Delete(properties);
    /* The document went with its last view. */
    right = right && TiXmlElement_Name(set) == NULL && reports == before + 1;

    ifc = IFCUserData_Create();
    pset = IFCUserData_GetPropertySetByName(ifc, u"Pset_Host");
    IFCUserData_Delete(ifc);
    property = IFCUserDataPropertySet_GetPropertyByName(pset, u"Width");
    right = right && property != NULL && IFCUserDataPropertySet_GetPropertiesCount(pset) == 1;
    IFCUserDataProperty_Delete(property);
    IFCUserDataPropertySet_Delete(pset);
    if (!right || reports != before + 1)
        fprintf(stderr, "views kept past their document's delete failed (\"%s\", %d reports)\n", text,
                reports - before);
    return right && reports == before + 1;
}

int main(int argc, char** argv)
{
    char model[1024];
    char made[2][1024];
    FILE* file;
    int decorated;
    char16_t path[1024];
    char folder[1024];
    char name[256];
    KXVersion version = {1, 2, 3, "13.12.2026"};
    AddonBase* addon;
    Config* config;
    BSTR setting;
    BSTR serverName;
    int lengthRight;
    int nameRight;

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
    AddonBase_RegisterStatusHandler(addon, NULL, NULL, NULL, DescribeAddon, NULL, NULL);
    /* The maker's services at a closed port of this machine: nothing outside is reached. */
    AddonBase_InitAddon(addon, NULL, "consumer", "", "http://127.0.0.1:1/", false);
    AddonBase_RegisterAttributeHandler(addon, GetAttribute, NULL, NULL, SupportedTypes, NULL, NULL);
    AddonBase_RegisterElementHandler(addon, ListElements, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
                                     NULL, NULL, NULL, NULL, NULL, NULL);
    AddonBase_InitServer(addon, 0, 0);
    /* The add-on is also its server. */
    serverName = HTTPServer_GetServerName((HTTPServer*)addon);
    nameRight = serverName != NULL && Narrow(serverName, name, sizeof name) &&
                strcmp(name, "C host 1.2.3 - consumer") == 0;
    SysFreeString(serverName);

    /* An export of the host's beside the configuration file, decorated twice. */
    Beside(argv[1], "flat-export.ifc", model, sizeof model);
    Beside(argv[1], "flat-export.zip", made[0], sizeof made[0]);
    Beside(argv[1], "flat-export (1).zip", made[1], sizeof made[1]);
    file = fopen(model, "wb");
    if (file == NULL)
        return 1;
    fputs("ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC2X3'));\nENDSEC;\nDATA;\n"
          "#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
          "#2=IFCWALL('0aaaaaaaaaaaaaaaaaaaaa',#1,'W',$,$,$,$,'101');\nENDSEC;\nEND-ISO-10303-21;\n",
          file);
    fclose(file);
    Widen(model, path, sizeof path / sizeof path[0]);
    decorated = Decorate(addon, path, "flat-export.zip", argv[1]) &&
                Decorate(addon, path, "flat-export (1).zip", argv[1]) && Exists(made[0]);
    remove(made[0]);
    remove(made[1]);
    remove(model);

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

    if (!decorated || !KeptViews())
        return 1;
    if (!nameRight || described == 0)
    {
        fprintf(stderr, "the server is named \"%s\" after %d descriptions\n", nameRight ? name : "?", described);
        return 1;
    }
    if (!lengthRight || folder[0] != '/')
    {
        fprintf(stderr, "the library's folder read as \"%s\"\n", folder);
        return 1;
    }
    /* The element handle of KeptViews, and setting 8. */
    if (setting != NULL || reports != 2)
    {
        fprintf(stderr, "setting 8 gave %p after %d reports\n", (void*)setting, reports);
        return 1;
    }
    printf("ok %s\n", folder);
    return 0;
}
