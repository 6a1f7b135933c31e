#include "DLLExport/CommonExports.h"

#include "DLLExport/FlatHandles.h"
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
            const KXException raised(code, Utf8FromHost(text, "exception text").c_str());
            // In no call into the host a raise names no answer (nothing tells a failure of the
            // answer the thread closes next from a background job's report): it is reported.
            if (!IsInHostCall())
                throw raised;
            // The call's failure, unless the thread's next close or completion within the call
            // claims it (ClaimRaise).
            NoteRaise();
            RaiseInHostCall(std::make_exception_ptr(raised));
        });
}

void ExceptionTest()
{
    Guard([] { throw KXException(0, "Test KXException"); });
}

namespace
{
// A list lent to a callback.
StringVector& Strings(StringVector* vector)
{
    return FlatInterface::Named<StringVector>(vector, "string vector", FlatInterface::EndedStringVectorText);
}
} // namespace

void StringVector_Append(StringVector* vector, const char16_t* text)
{
    Guard([&] { Strings(vector).push_back(Utf8FromHost(text, "text")); });
}

char16_t* StringVector_Get(StringVector* vector, int32_t index)
{
    return Guard<BSTR>(nullptr,
                       [&]() -> BSTR
                       {
                           const StringVector& items = Strings(vector);
                           if (index < 0 || static_cast<size_t>(index) >= items.size())
                               throw KXException("String vector index out of range");
                           const std::string& item = items[static_cast<size_t>(index)];
                           return item.empty() ? nullptr : Utf8ToSystemString(item);
                       });
}

int64_t StringVector_GetSize(StringVector* vector)
{
    return Guard<int64_t>(0, [&] { return static_cast<int64_t>(Strings(vector).size()); });
}
