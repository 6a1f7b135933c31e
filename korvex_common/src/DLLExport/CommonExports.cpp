#include "DLLExport/CommonExports.h"

#include "Addon/CallbackOutputStream.h"
#include "DLLExport/HostText.h"
#include "platform/SystemStrings.h"

using namespace FlatInterface;

void RegisterExceptionHandler(ExceptionHandler handler)
{
    SetExceptionHandler(handler);
}

void ThrowException(const char16_t* text, int32_t code)
{
    Guard(
        [&]
        {
            // What the host raised broke off the answer it is writing on this thread, inside a
            // call into it or outside (completing a request later).
            CallbackOutputStream::CutThoseOfThisThread();
            const KXException raised(code, Utf8FromHost(text, "exception text").c_str());
            if (!IsInHostCall())
                throw raised;
            RaiseInHostCall(std::make_exception_ptr(raised));
        });
}

void ExceptionTest()
{
    Guard([] { throw KXException(0, "Test KXException"); });
}

void StringVector_Append(StringVector* vector, const char16_t* text)
{
    Guard([&] { Required(vector, "string vector").push_back(Utf8FromHost(text, "text")); });
}

char16_t* StringVector_Get(StringVector* vector, int32_t index)
{
    return Guard<BSTR>(nullptr,
                       [&]() -> BSTR
                       {
                           const StringVector& items = Required(vector, "string vector");
                           if (index < 0 || static_cast<size_t>(index) >= items.size())
                               throw KXException("String vector index out of range");
                           const std::string& item = items[static_cast<size_t>(index)];
                           return item.empty() ? nullptr : Utf8ToSystemString(item);
                       });
}

int64_t StringVector_GetSize(StringVector* vector)
{
    return Guard<int64_t>(0, [&] { return static_cast<int64_t>(Required(vector, "string vector").size()); });
}
