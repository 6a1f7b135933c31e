#include "model/TParametersStorage.h"

#include "CUtils.h"
#include "Exceptions.h"

#include <json/value.h>

#include <utility>

int TParametersStorage::AddStringParam(const std::wstring& text)
{
    const int index = static_cast<int>(pool_ends.size());
    pool += text;
    pool_ends.push_back(pool.size());
    return index;
}

int TParametersStorage::AddStringParam(const std::string& utf8)
{
    return AddStringParam(CUtils::StringUTF8ToWstring(utf8));
}

std::wstring TParametersStorage::GetStringParam(int index) const
{
    if (index < 0 || static_cast<size_t>(index) >= pool_ends.size())
        return std::wstring();
    const uint64_t begin = index == 0 ? 0 : pool_ends[index - 1];
    const uint64_t end = pool_ends[index];
    // Hosts fill the offsets themselves: ones that leave the pool give no text.
    if (begin > end || end > pool.size())
        return std::wstring();
    return pool.substr(begin, end - begin);
}

void TParametersStorage::FromJson(const Json::Value& source)
{
    for (const std::string& name : source.getMemberNames())
        ReadParameter(name, source[name]);
}

void TParametersStorage::ReadParameter(const std::string& name, const Json::Value& value)
{
    TParameter record;
    record.name.Set(name);
    if (value.isArray())
    {
        ReadArray(record, name, value);
    }
    else if (value.isBool())
    {
        record.kind = TParameter::KindBool;
        record.value = value.asBool() ? 1.0 : 0.0;
    }
    else if (value.isNumeric())
    {
        record.kind = TParameter::KindNumber;
        record.value = value.asDouble();
    }
    else
    {
        // Null reads as the empty text; an object cannot be read as text and throws.
        const std::string text = value.asString();
        record.kind = TParameter::KindString;
        record.index = AddStringParam(text);
    }
    records.push_back(record);
}

void TParametersStorage::ReadArray(TParameter& record, const std::string& name, const Json::Value& array)
{
    const auto invalid = [&name]() { return KXException("Invalid parameter array: " + name); };

    // Everything is checked and converted before anything is stored, so that a refused
    // array leaves no stray values or texts behind.
    const bool nested = !array.empty() && array[0].isArray();
    const Json::ArrayIndex columns = nested ? array[0].size() : 1;
    std::vector<double> numbers;
    std::vector<std::string> texts;
    bool lastIsBool = false;
    const auto take = [&](const Json::Value& cell) {
        lastIsBool = cell.isBool();
        if (cell.isBool() || cell.isNumeric())
            numbers.push_back(cell.asDouble());
        else
            texts.push_back(cell.asString());
    };
    for (const Json::Value& element : array)
    {
        if (element.isArray() != nested || (nested && element.size() != columns))
            throw invalid();
        if (!nested)
        {
            take(element);
            continue;
        }
        for (const Json::Value& cell : element)
            take(cell);
    }
    if (!numbers.empty() && !texts.empty())
        throw invalid();

    record.kind = TParameter::KindArray;
    record.rows = static_cast<int32_t>(array.size());
    record.columns = static_cast<int32_t>(columns);
    if (!texts.empty())
    {
        record.kind |= TParameter::KindString;
        record.first = static_cast<int32_t>(pool_ends.size());
        for (const std::string& text : texts)
            AddStringParam(text);
    }
    else
    {
        if (!numbers.empty())
            record.kind |= lastIsBool ? TParameter::KindBool : TParameter::KindNumber;
        record.first = static_cast<int32_t>(values.size());
        values.insert(values.end(), numbers.begin(), numbers.end());
    }
}

void TParametersStorage::ToJson(Json::Value& target) const
{
    if (records.empty())
        return;
    Json::Value parameters(Json::objectValue);
    for (const TParameter& record : records)
    {
        const char* name = record.name;
        parameters[name] = ParameterToJson(record);
    }
    target["par"] = std::move(parameters);
}

Json::Value TParametersStorage::ParameterToJson(const TParameter& record) const
{
    const bool text = (record.kind & TParameter::KindString) != 0;
    if ((record.kind & TParameter::KindArray) == 0)
    {
        if (record.kind == TParameter::KindBool)
            return Json::Value(record.value != 0.0);
        if (text)
            return Json::Value(CUtils::WstringToStringUTF8(GetStringParam(record.index)));
        return Json::Value(record.value);
    }
    // Only what is stored is written: a host's record whose rows and columns reach past the
    // stored values (or before them) is refused as a whole and written as null, like an
    // array of no rows, never padded out element by element to whatever count it claims;
    // so are rows of no columns, which hold nothing.
    const int64_t columns = record.columns;
    const int64_t first = record.first;
    const int64_t stored = text ? static_cast<int64_t>(pool_ends.size()) : static_cast<int64_t>(values.size());
    if (record.rows <= 0 || columns <= 0 || first < 0 || first > stored || record.rows > (stored - first) / columns)
        return Json::Value();
    Json::Value array(Json::arrayValue);
    if (columns == 1)
    {
        for (int64_t i = 0; i < record.rows; ++i)
            array.append(ArrayElementToJson(text, first + i));
        return array;
    }
    for (int64_t i = 0; i < record.rows; ++i)
    {
        Json::Value row(Json::arrayValue);
        for (int64_t j = 0; j < columns; ++j)
            row.append(ArrayElementToJson(text, first + i * columns + j));
        array.append(std::move(row));
    }
    return array;
}

Json::Value TParametersStorage::ArrayElementToJson(bool text, int64_t index) const
{
    // The caller checked that the index is stored.
    if (text)
        return Json::Value(CUtils::WstringToStringUTF8(GetStringParam(static_cast<int>(index))));
    return Json::Value(values[static_cast<size_t>(index)]);
}
