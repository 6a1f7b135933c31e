#pragma once
// The parameters of a library part (doors, windows, skylights, objects, lamps): named
// numbers, flags, texts and one- or two-dimensional arrays of them, packed into flat
// lists that hosts fill and read through the flat interface.

#include "KXExport.h"
#include "model/IJsonSerializable.h"
#include "text/TStringId.h"

#include <cstdint>
#include <string>
#include <vector>

struct KX_EXPORT TParameter
{
    // Kinds: a scalar, or an array (KindArray set) of numbers, texts or flags; an empty
    // array is KindArray alone.
    static constexpr uint32_t KindNumber = 1;
    static constexpr uint32_t KindString = 2;
    static constexpr uint32_t KindBool = 4;
    static constexpr uint32_t KindArray = 0x100;

    TStringId name;
    uint32_t kind = 0;
    union
    {
        double value = 0.0; // number, or flag as 0.0 / 1.0
        int32_t index;      // text: its index in the string list
        struct
        {
            int32_t rows;
            int32_t columns; // 1 for a one-dimensional array
        };
    };
    // Array: index of the first element in values (numbers, flags) or in the string
    // list (texts); elements follow row by row.
    int32_t first = 0;
};

class KX_EXPORT TParametersStorage : public IJsonDeSerializable
{
public:
    std::wstring pool;               // every text, one after another
    std::vector<uint64_t> pool_ends; // text i ends at pool_ends[i], starts where i - 1 ends
    std::vector<TParameter> records;
    std::vector<double> values; // elements of number and flag arrays

    // Appends a text and returns its index.
    int AddStringParam(const std::wstring& text);
    int AddStringParam(const std::string& utf8);
    // Text index; empty for an index that names no text.
    std::wstring GetStringParam(int index) const;

    // Writes "par" (one member per parameter, a later one of the same name winning);
    // nothing when there are no parameters. An array whose rows and columns the stored
    // values do not fill is written as null.
    void ToJson(Json::Value& target) const override;
    // Reads the "par" object, appending one record per member. An array must hold
    // either numbers and flags or texts, and either plain values or rows of one length;
    // any other array throws "Invalid parameter array: NAME" and the records read before
    // it stay.
    void FromJson(const Json::Value& source) override;

private:
    void ReadParameter(const std::string& name, const Json::Value& value);
    void ReadArray(TParameter& record, const std::string& name, const Json::Value& array);
    Json::Value ParameterToJson(const TParameter& record) const;
    Json::Value ArrayElementToJson(bool text, int64_t index) const;
};
