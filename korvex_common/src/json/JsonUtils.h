#pragma once
// Lenient readers of JSON object members (a number, a bool or a text are all accepted,
// anything unreadable gives the caller's default) and writers of 3D points, vectors
// and paths in the library's JSON form.

#include "KXExport.h"
#include "geometry/Path3D.h"
#include "geometry/Point3DKX.h"
#include "text/TStringId.h"

#include <json/value.h>

#include <string>

class KX_EXPORT JsonUtils
{
public:
    JsonUtils() = delete;

    // Reads a whole JSON text, one document and nothing after it but blanks (outside
    // input: the reader's nesting limit stays on); false, value unchanged, when the text
    // is not JSON; errors then takes the reader's messages when given.
    static bool Parse(const std::string& text, Json::Value& value, std::string* errors = nullptr);
    // The memory Parse would take for the text's values, by estimate from one pass over it
    // without building anything (an upper bound for JSON text; any text gives some number):
    // the JSON library keeps every member and element in a node of its own.
    static size_t EstimateParsedSize(const char* begin, const char* end);

    // Appends the value's compact text, the same bytes as the JSON library's stream writer
    // without indentation (members in key order, non-ASCII text as \u escapes, reals with
    // 17 significant digits whatever the process locale), several times faster, at any
    // depth. Text bytes that are no UTF-8 become U+FFFD once for each maximal subpart, the
    // Unicode standard's rule (the JSON library's writer takes the bytes after a cut
    // sequence along with it). A NaN or infinite number, which no JSON text holds, throws
    // KXException "JSON cannot hold the number ..." and out keeps what it held.
    static void WriteCompact(const Json::Value& value, std::string& out);
    // Pieces of the same text, for writers that give the same bytes without building a
    // value: a string value (quoted and escaped) and an integer value.
    static void WriteString(const char* begin, const char* end, std::string& out);
    static void WriteInt(long long value, std::string& out);
    // The same pieces written into memory with room for them (MaxStringText(end - begin)
    // bytes for a string, MaxIntText for an integer); each returns the end of its text.
    static constexpr size_t MaxStringText(size_t length) { return 6 * length + 2; }
    static constexpr size_t MaxIntText = 20;
    static char* WriteString(const char* begin, const char* end, char* out);
    static char* WriteInt(long long value, char* out);

    // A member text "true", "on", "1" is true and "false", "off", "0" false.
    static bool GetMemberBoolValue(const Json::Value& object, const std::string& name, bool defaultValue);
    // A member text may use a comma as the decimal separator; text after the number is ignored.
    static double GetMemberDoubleValue(const Json::Value& object, const std::string& name,
                                       double defaultValue);
    // A member text is read in base 10, text after the number ignored; anything beyond int gives the default.
    static int GetMemberIntValue(const Json::Value& object, const std::string& name, int defaultValue);

    // The name of an object member, or the index (as decimal text) of an array member.
    static std::string MemberKey(const Json::ValueConstIterator& member);

    // Set out when the member exists; a member the JSON library cannot convert, and for an
    // int a fraction or a number past the int range, throws Json::LogicError naming the
    // member and its value (null and booleans read as the JSON library converts them).
    static void ReadMember(const Json::Value& object, const char* name, int& out);
    static void ReadMember(const Json::Value& object, const char* name, double& out);
    static void ReadMember(const Json::Value& object, const char* name, bool& out);
    // Set out when the member is a whole number of the int range, or a text that is exactly
    // one (null and booleans as the JSON library converts them); an absent member leaves
    // it; anything else throws Json::LogicError naming the member and its value.
    static void ReadWholeNumber(const Json::Value& object, const char* name, int& out);
    // An absent member keeps the id. A whole number of the int range becomes its decimal
    // text (0: no id), any other number throws Json::LogicError naming the member; any
    // other value is read as text, so null gives no id; a text too long for the id
    // throws "Too long string ID" and leaves it unchanged.
    static void ReadMember(const Json::Value& object, const char* name, TStringId& out);
    static void ReadMember(const Json::Value& object, const char* name, TLongStringId& out);

    // "x", "y", "z" (points) and "dx", "dy", "dz" (vectors); absent members read as 0.
    static Point3DKX ReadPoint3D(const Json::Value& object);
    static Point3DKX ReadVector3D(const Json::Value& object);

    static void DumpPoint3D(const Point3DKX& point, Json::Value& target);
    static void DumpVector3D(const Point3DKX& vector, Json::Value& target);
    // Appends one point object per vertex, so target becomes (or stays) an array.
    static void DumpPath3DVertices(const Path3D& path, Json::Value& target);
};
