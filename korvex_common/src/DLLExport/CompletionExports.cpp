#include "DLLExport/CompletionExports.h"

#include "Addon/CallbackOutputStream.h"
#include "Addon/CompletableBase.h"
#include "DLLExport/ExportGuard.h"
#include "DLLExport/FlatHandles.h"
#include "DLLExport/HostText.h"
#include "platform/SystemStrings.h"

using namespace FlatInterface;

namespace
{
std::wstring TextOrEmpty(const char16_t* text)
{
    return text != nullptr ? WideFromHost(text, "text") : std::wstring();
}

// Completes the record with the host's texts; texts that cannot be taken withdraw it
// (the waiting operation fails instead of waiting on) and are reported.
void CompleteWithTexts(int32_t id, int32_t code, const char16_t* first, const char16_t* second)
{
    std::wstring firstText, secondText;
    try
    {
        firstText = TextOrEmpty(first);
        secondText = TextOrEmpty(second);
    }
    catch (const KXException&)
    {
        CompletableBase::CompleteById(id, CompletableBase::ResultCancelled, nullptr, nullptr);
        throw;
    }
    CompletableBase::CompleteById(id, code, firstText.c_str(),
                                  second != nullptr ? secondText.c_str() : nullptr);
}

// A completion right after a raise on the same thread, within the same call into the host, is
// the answer of the failure: the raise is then no longer the failure of that call.
void ClaimRaiseForRecord()
{
    ClaimRaise(0);
}

// No answer has this status but a failed one (an error, or none a client could take).
bool IsFailureStatus(int32_t status)
{
    return status < 200 || status >= 400;
}

// The host answers with a failure a request whose streamed answer is open (its source failed
// after the head went out): that answer, which can take no other status now, is cut off.
void CutStreamedAnswerOnFailure(int32_t id, int32_t status)
{
    if (IsFailureStatus(status))
        CutStreamedAnswer(id);
}
} // namespace

void CompleteCallback_Int(int32_t id, int32_t code)
{
    Guard(
        [&]
        {
            ClaimRaiseForRecord();
            CompletableBase::CompleteById(id, code, nullptr, nullptr);
        });
}

void CompleteCallback_String(int32_t id, int32_t code, const char16_t* text)
{
    Guard(
        [&]
        {
            ClaimRaiseForRecord();
            CompleteWithTexts(id, code, text, nullptr);
        });
}

void CompleteCallback_Strings(int32_t id, int32_t code, const char16_t* first, const char16_t* second)
{
    Guard(
        [&]
        {
            ClaimRaiseForRecord();
            CompleteWithTexts(id, code, first, second != nullptr ? second : u"");
        });
}

void CompleteHTTPRequest(int32_t id, int32_t status, const uint8_t* body, int32_t length,
                         const char* contentType, const char* statusText)
{
    Guard(
        [&]
        {
            ClaimRaiseForRecord();
            CutStreamedAnswerOnFailure(id, status);
            CompleteHTTPRequestImpl(id, status, body, length, contentType, statusText);
        });
}

OutputStream* CompleteHTTPRequestDelayed(int32_t id, int32_t status, const char* statusText)
{
    return Guard<OutputStream*>(nullptr,
                                [&]
                                {
                                    ClaimRaiseForRecord();
                                    CutStreamedAnswerOnFailure(id, status);
                                    return HandOutAs<OutputStream>(
                                        CompleteHTTPRequestDelayedImpl(id, status, nullptr, statusText));
                                });
}

void ProgressHTTPRequest(int32_t id, int32_t numerator, int32_t denominator, const char16_t* text)
{
    Guard(
        [&]
        {
            ForgetRaise();
            ProgressPendingHTTPRequest(id, numerator, denominator, TextOrEmpty(text));
        });
}
