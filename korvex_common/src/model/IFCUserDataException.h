#pragma once
// The error of the IFC user data. Kind and index errors are thrown as a pointer to a new
// object (the catcher deletes it), the other errors by value, so callers catch both
// forms; hosts rely on both.

#include "KXExport.h"

#include <exception>
#include <string>

class KX_EXPORT IFCUserDataException : public std::exception
{
public:
    explicit IFCUserDataException(const char* message);
    explicit IFCUserDataException(std::string message);

    const char* what() const noexcept override;

    // The message of a name or text that has no UTF-8 form (a lone surrogate).
    static constexpr const char* InvalidText = "Invalid UTF-16 text";
    // The message of a text holding a character that XML cannot carry (a control character).
    static constexpr const char* NotXmlText = "Text holds a character XML cannot carry";
    // The message of a number that is no finite real.
    static constexpr const char* NotFiniteNumber = "Not a finite number";
    // The message of a value type whose IFC type name is none (it is followed by ": " and
    // the name): a typed value in an IFC file is named by letters, digits and "_",
    // beginning with a letter.
    static constexpr const char* NotIfcTypeName = "Value type is no IFC type name";
    // The message of a primitive type text that names no primitive type, given to a type
    // without a base to derive from (followed by ": " and the text).
    static constexpr const char* UnknownPrimitiveType = "Unknown primitive type";

private:
    std::string m_message;
};
