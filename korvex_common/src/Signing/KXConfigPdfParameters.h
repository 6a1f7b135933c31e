#pragma once
// The parameters of a signing task: one record holds the task-wide settings, one record
// per document its input, output and the QR code that places the visible signature.

#include "KXExport.h"

#include <cstdint>
#include <string>

struct KX_EXPORT KXConfigPdfParameters
{
    // Per document (texts are UTF-8).
    std::string input;  // the PDF to sign or to search
    std::string output; // where the signed file goes, as the browser library gives it
    // Task-wide: the task's working folder, set by the library.
    std::string tempdir;
    // Per document: the QR code that places the signature.
    int32_t page = 0;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    int32_t angle = 0; // the find's angle with its fraction cut off
    std::string imageId;
    // Task-wide.
    std::string thumbprint; // of the signing certificate
    std::string tsa;        // time-stamp authority, empty for none
    std::string tsaUser;
    std::string tsaPass;
    std::string reason;
    std::string location;
    std::string contact;
    std::string image; // the signature image, as the browser library gives it
    bool toIncludeSignature = false;
    // Set by the browser library together with toIncludeSignature; not read here.
    bool showSignature = false;
};
