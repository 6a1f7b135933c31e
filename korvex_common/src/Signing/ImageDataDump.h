#pragma once
// A QR code that the Java signer found in a PDF, with the image it was found in; read
// from the signer's JSON result text.

#include "KXExport.h"

#include <cstdint>
#include <string>

namespace Json
{
class Value;
}

struct KX_EXPORT RectangleF
{
    float X = 0;
    float Y = 0;
    float Width = 0;
    float Height = 0;

    // Needs an object ("Invalid JSON for RectangleF"); missing members read as 0, members
    // of another type throw jsoncpp's exception.
    static RectangleF FromJson(const Json::Value& value);
};

// The image or page rendering in which a code was found.
struct KX_EXPORT ImageWrapper
{
    std::string ImagePath; // UTF-8
    float ImageWidth = 0;
    float ImageHeight = 0;
    RectangleF Bounds;

    // Needs an object ("Invalid JSON for ImageWrapper") with a "Bounds" object.
    static ImageWrapper FromJson(const Json::Value& value);
};

struct KX_EXPORT ImageDataDump
{
    ImageWrapper Image;
    RectangleF QRCodeRectangle; // where the code lies
    int32_t Page = 0;
    float Angle = 0;
    bool IsFullImage = false;
    std::string Identificator;

    // Needs an object ("Invalid JSON for ImageDataDump") with an "Image" object and a
    // "QRCodeRectangle" object.
    static ImageDataDump FromJson(const Json::Value& value);
};
