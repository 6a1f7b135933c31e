/*
 * Pins the table of shared XML names: one joined string fixes their spelling and order, three spot
 * checks tie named constants to their slots, and a last pass checks validity and uniqueness.
 */
#include "model/UserDataXml.h"
#include "xml/KXXMLUtils.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace
{
TEST(UserDataXml, TheSharedNamesInTheirOrder)
{
    std::string joined;
    for (const char* name : UserDataXml::Names)
        joined += std::string(joined.empty() ? "" : " ") + name;
    // Adjacent literals join into one, so the blank ending each piece keeps its last name apart
    // from the next.
    EXPECT_EQ(joined, "KorvexUserData Properties CustomProperties version Unique Multiple IFCEntities IFCEntity "
                      "IFCProperty IFCPropertySet Name DisplayName Definition Description IFCValueType PrimitiveType "
                      "Updated IFCDefiningValueType IFCDefinedValueType NominalValue ReferenceValue LowerBoundValue "
                      "UpperBoundValue ListValue EnumerationValue DefiningValue DefinedValue TableValue Min Max "
                      "MaxLength ValueUnit Unit Referenced BoundedValue EnumeratedValue AllowedValues Value Custom "
                      "Attributes");
    EXPECT_EQ(UserDataXml::KorvexUserData, UserDataXml::Names[0]);
    // Counting from 0, BoundedValue is entry 34 of 40, so an insertion before it shifts this
    // index.
    EXPECT_EQ(UserDataXml::BoundedValue, UserDataXml::Names[34]);
    EXPECT_EQ(UserDataXml::Attributes, UserDataXml::Names[UserDataXml::NameCount - 1]);

    // Every name is written into XML as it stands, and no two are alike.
    std::set<std::string> distinct;
    for (const char* name : UserDataXml::Names)
    {
        EXPECT_TRUE(KXXMLUtils::IsValidXmlName(name)) << name;
        distinct.insert(name);
    }
    // The set compares text, so a repeated name would leave it smaller than NameCount.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(UserDataXml::NameCount));
}
} // namespace
