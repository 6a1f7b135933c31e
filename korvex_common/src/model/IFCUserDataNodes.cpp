/*
 * Compares JSON trees by content, and ties the repeated entries of an order array to the one
 * member they stand for. MarkWholes writes on each such entry its position, the number of entries
 * and a digest of the member, and ReadMark takes that mark back out of an entry. The digest is a
 * hash over the text Canonical builds, while SameForm strips the marks from copies and walks both
 * trees with SameTree. Both ways take numbers by value, so 2 and 2.0 count as alike.
 */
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
        // The length in front keeps a string's own bytes from being read as structure: "ab" gives
        // s2:ab, and ["a",1] gives [s1:ai1].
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
        // JsonCpp also calls a whole-valued real an Int64 when it fits, so 2.0 gives i2 just as 2
        // does. The u form is left for whole numbers above the Int64 range.
        if (value.isInt64())
            out += 'i' + std::to_string(value.asInt64());
        else if (value.isUInt64())
            out += 'u' + std::to_string(value.asUInt64());
        else
            out += 'd' + CUtils::FromDoubleShortest(value.asDouble());
        return;
    }
}
// Whether two scalars are alike, numbers by their value.
bool SameScalar(const Json::Value& posted, const Json::Value& written)
{
    // Booleans go to the plain comparison below, so true does not equal 1.
    if (posted.isNumeric() && written.isNumeric() && !posted.isBool() && !written.isBool())
    {
        // Whole numbers are compared before any turn to double, which would make 9007199254740993
        // and 9007199254740992 equal.
        if (posted.isInt64() && written.isInt64())
            return posted.asInt64() == written.asInt64();
        if (posted.isUInt64() && written.isUInt64())
            return posted.asUInt64() == written.asUInt64();
        return posted.asDouble() == written.asDouble();
    }
    return posted == written;
}

// Leaves out the marks of the whole ones in every order array (of sets, of properties).
void WithoutMarks(Json::Value& value)
{
    // Also ends the recursion at scalars and at arrays under other keys, whose items are therefore
    // left as they are.
    if (!value.isObject())
        return;
    static const std::string InOrder = "_in_order";
    for (const std::string& key : value.getMemberNames())
    {
        Json::Value& member = value[key];
        const bool order = key.size() > InOrder.size() &&
                           key.compare(key.size() - InOrder.size(), InOrder.size(), InOrder) == 0;
        if (order && member.isArray())
        {
            for (Json::Value& item : member)
            {
                // JsonCpp's removeMember refuses a value that is neither an object nor null.
                if (item.isObject())
                    item.removeMember(IFCUserDataNodes::RepeatedKey);
                WithoutMarks(item);
            }
        }
        else
        {
            WithoutMarks(member);
        }
    }
}
} // namespace

bool IFCUserDataNodes::SameForm(const Json::Value& posted, const Json::Value& written)
{
    // Copies, because the marks are removed in place and the caller's values must stay whole.
    Json::Value left = posted;
    Json::Value right = written;
    WithoutMarks(left);
    WithoutMarks(right);
    return SameTree(left, right, SameScalar);
}

bool IFCUserDataNodes::SameTree(const Json::Value& a, const Json::Value& b,
                                bool (*sameScalar)(const Json::Value& a, const Json::Value& b))
{
    if (a.isObject() || b.isObject() || a.isArray() || b.isArray())
    {
        // Equal sizes let the object loop look one way only: names are unique, so if every member
        // of a is found in b, b has no others. An empty object and null differ here by type.
        if (a.type() != b.type() || a.size() != b.size())
            return false;
        if (a.isArray())
        {
            for (Json::ArrayIndex i = 0; i < a.size(); ++i)
                if (!SameTree(a[i], b[i], sameScalar))
                    return false;
            return true;
        }
        for (auto member = a.begin(); member != a.end(); ++member)
        {
            const char* end = nullptr;
            const char* name = member.memberName(&end);
            const Json::Value* other = b.find(name, end);
            if (other == nullptr || !SameTree(*member, *other, sameScalar))
                return false;
        }
        return true;
    }
    return sameScalar(a, b);
}

std::string IFCUserDataNodes::MemberDigest(const Json::Value& member)
{
    std::string text;
    Canonical(member, text);
    Sha256 hash;
    // In pieces: the text may be longer than one update takes.
    constexpr size_t Piece = 1 << 20;
    // A text of 2.5 MiB goes in as 1, 1 and 0.5 MiB; the hash is the same as for one run.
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
        // High half of the byte first, so 0x3f gives "3f"; 16 bytes make 32 digits.
        hex += Digits[digest[i] >> 4];
        hex += Digits[digest[i] & 15];
    }
    return hex;
}

// The index counts within places, not within the array: places {1, 4} give inOrder[1] index 0 and
// inOrder[4] index 1, both with count 2 and the same digest. A mark already there is replaced.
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

// On false, mark is left untouched. A missing key reads as null through the const operator[], so
// an absent or partial mark fails the type tests without a separate lookup.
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
