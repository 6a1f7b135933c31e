/*
 * Turns parsed JSON into nested records from the top down: the dump reads its image, which reads
 * its bounds, and each level first checks that it was handed an object. A missing nested object
 * therefore fails with the nested type's error text, whereas a missing plain member quietly
 * becomes 0, false or an empty string.
 */
#include "Signing/ImageDataDump.h"

#include <json/value.h>

#include <stdexcept>

namespace
{
const Json::Value& RequireObject(const Json::Value& value, const char* errorText)
{
    // jsoncpp looks up members of a null value as if it were an empty object, so without this test
    // an absent object would yield zeros.
    if (!value.isObject())
        throw std::runtime_error(errorText);
    return value;
}
} // namespace

RectangleF RectangleF::FromJson(const Json::Value& value)
{
    RequireObject(value, "Invalid JSON for RectangleF");
    RectangleF rectangle;
    rectangle.X = value["X"].asFloat();
    rectangle.Y = value["Y"].asFloat();
    rectangle.Width = value["Width"].asFloat();
    rectangle.Height = value["Height"].asFloat();
    return rectangle;
}

ImageWrapper ImageWrapper::FromJson(const Json::Value& value)
{
    RequireObject(value, "Invalid JSON for ImageWrapper");
    ImageWrapper image;
    image.ImagePath = value["ImagePath"].asString();
    image.ImageWidth = value["ImageWidth"].asFloat();
    image.ImageHeight = value["ImageHeight"].asFloat();
    image.Bounds = RectangleF::FromJson(value["Bounds"]);
    return image;
}

ImageDataDump ImageDataDump::FromJson(const Json::Value& value)
{
    RequireObject(value, "Invalid JSON for ImageDataDump");
    ImageDataDump dump;
    dump.Image = ImageWrapper::FromJson(value["Image"]);
    dump.QRCodeRectangle = RectangleF::FromJson(value["QRCodeRectangle"]);
    dump.Page = value["Page"].asInt();
    dump.Angle = value["Angle"].asFloat();
    dump.IsFullImage = value["IsFullImage"].asBool();
    dump.Identificator = value["Identificator"].asString();
    return dump;
}
