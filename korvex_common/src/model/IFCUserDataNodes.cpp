#include "model/IFCUserDataNodes.h"

#include "CUtils.h"
#include "crypto/Sha.h"

#include <algorithm>

namespace
{
// One value in a form where values alike give one text: typed, strings by length, numbers
// by value, object members in their (sorted) order.
void Canonical(const Json::Value& value, std::string& out)
{
    switch (value.type())
    {
    case Json::nullValue:
        out += 'n';
        return;
    case Json::booleanValue:
        out += value.asBool() ? 't' : 'f';
        return;
    case Json::stringValue:
    {
        const char* begin = nullptr;
        const char* end = nullptr;
        value.getString(&begin, &end);
        out += 's' + std::to_string(end - begin) + ':';
        out.append(begin, end);
        return;
    }
    case Json::arrayValue:
        out += '[';
        for (const Json::Value& item : value)
            Canonical(item, out);
        out += ']';
        return;
    case Json::objectValue:
        out += '{';
        for (auto member = value.begin(); member != value.end(); ++member)
        {
            Canonical(Json::Value(member.name()), out);
            Canonical(*member, out);
        }
        out += '}';
        return;
    default:
        if (value.isInt64())
            out += 'i' + std::to_string(value.asInt64());
        else if (value.isUInt64())
            out += 'u' + std::to_string(value.asUInt64());
        else
            out += 'd' + CUtils::FromDoubleShortest(value.asDouble());
        return;
    }
}
} // namespace

std::string IFCUserDataNodes::MemberDigest(const Json::Value& member)
{
    std::string text;
    Canonical(member, text);
    Sha256 hash;
    // In pieces: the text may be longer than one update takes.
    constexpr size_t Piece = 1 << 20;
    for (size_t at = 0; at < text.size(); at += Piece)
        hash.Update(reinterpret_cast<const unsigned char*>(text.data() + at),
                    static_cast<unsigned int>(std::min(Piece, text.size() - at)));
    unsigned char digest[32];
    hash.Finish(digest, sizeof digest);
    static const char* const Digits = "0123456789abcdef";
    std::string hex;
    // Half of it is plenty to tell a changed member from the one written.
    for (size_t i = 0; i < sizeof digest / 2; ++i)
    {
        hex += Digits[digest[i] >> 4];
        hex += Digits[digest[i] & 15];
    }
    return hex;
}

void IFCUserDataNodes::MarkWholes(Json::Value& inOrder, const std::vector<Json::ArrayIndex>& places,
                                  const Json::Value& member)
{
    const std::string digest = MemberDigest(member);
    for (size_t i = 0; i < places.size(); ++i)
    {
        Json::Value& mark = inOrder[places[i]][RepeatedKey] = Json::Value(Json::objectValue);
        mark["index"] = static_cast<Json::Int>(i);
        mark["count"] = static_cast<Json::Int>(places.size());
        mark["member_digest"] = digest;
    }
}

bool IFCUserDataNodes::ReadMark(const Json::Value& whole, RepeatMark& mark)
{
    const Json::Value& given = whole.isObject() ? whole[RepeatedKey] : Json::Value::nullSingleton();
    if (!given.isObject() || !given["index"].isInt() || !given["count"].isInt() || !given["member_digest"].isString())
        return false;
    mark.index = given["index"].asInt();
    mark.count = given["count"].asInt();
    mark.memberDigest = given["member_digest"].asString();
    return true;
}
