#pragma once
// The values of a proxy auto-config (PAC) script as JavaScript has them, and JavaScript's
// conversions between them. Texts hold UTF-16 code units, one per element.

#include <cstdint>
#include <string>

struct PacObject;

struct PacValue
{
    enum Type : uint8_t
    {
        Undefined,
        Null,
        Boolean,
        Number,
        String,
        Object
    };

    Type type = Undefined;
    bool boolean = false;
    double number = 0;
    std::wstring string;
    PacObject* object = nullptr;

    static PacValue Of(bool value)
    {
        PacValue v;
        v.type = Boolean;
        v.boolean = value;
        return v;
    }
    static PacValue Of(double value)
    {
        PacValue v;
        v.type = Number;
        v.number = value;
        return v;
    }
    static PacValue Of(std::wstring value)
    {
        PacValue v;
        v.type = String;
        v.string = std::move(value);
        return v;
    }
    static PacValue Of(PacObject* value)
    {
        PacValue v;
        v.type = Object;
        v.object = value;
        return v;
    }
    static PacValue NullValue()
    {
        PacValue v;
        v.type = Null;
        return v;
    }

    bool IsString() const { return type == String; }
    bool IsNumber() const { return type == Number; }
    bool IsNullish() const { return type == Undefined || type == Null; }
};

bool PacIsLineTerminator(wchar_t c);
// White space of JavaScript's source and of its number conversion, line breaks aside.
bool PacIsWhiteSpace(wchar_t c);

// JavaScript's ToNumber of a text: blanks around, decimal or hexadecimal, "Infinity";
// NaN for anything else.
double PacStringToNumber(const std::wstring& text);
// JavaScript's Number.prototype.toString(): the shortest digits that read back the same.
std::wstring PacNumberToString(double value);
// ToInt32 and ToUint32.
int32_t PacToInt32(double value);
uint32_t PacToUint32(double value);
// The canonical text of an array index ("0", "12"), or false.
bool PacArrayIndex(const std::wstring& text, uint32_t& index);
