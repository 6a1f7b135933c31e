#pragma once
// What a signer run reports about each document while it runs, and who hears it.

#include "KXExport.h"

#include <cstdint>
#include <string>
#include <vector>

// One report about one document. Codes: 0 signed and validated, 1 already signed,
// 5 access denied for the output, 6 error while copying, 7 error during signing,
// 8 certificate not selected (from the signer's output lines), 100 a warning about the
// signing certificate, -13 the signer failed with an error text.
struct KX_EXPORT SignerProgressEvent
{
    int32_t code = 0;
    std::wstring message;
    std::wstring fileName; // last path component of the document
    // Carried for the browser library's records; the library neither fills nor reads them.
    std::wstring detail;
    std::wstring context;
};

// Hears every reported document, on the thread that runs the signer, in output order.
class KX_EXPORT ISignerProgressListener
{
public:
    virtual void OnProgress(const SignerProgressEvent& event) = 0;

protected:
    // Listeners are owned by their concrete type; nobody deletes one through this interface.
    ~ISignerProgressListener() = default;
};

// The listener of runs nobody listens to: it only collects what it hears.
class KX_EXPORT SignerDummyProgressListener : public ISignerProgressListener
{
public:
    void OnProgress(const SignerProgressEvent& event) override { events.push_back(event); }

    std::vector<SignerProgressEvent> events;
};
