#pragma once
// Small VFK texts and SVG checks shared by the cadastre tests.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace CadastreTest
{
// The real cadastral file beside the checkout (read in place, never copied into the tree).
inline const std::string BylanyPath = KorvexTest::DataFile("real/vfk/bylany.vfk");

// Block definitions with the columns the reader needs, in a convenient order.
inline const char* const SobrDefinition = "&BSOBR;ID N30;SOURADNICE_Y N10.2;SOURADNICE_X N10.2";
inline const char* const SbpDefinition =
    "&BSBP;BP_ID N30;PORADOVE_CISLO_BODU N38;HP_ID N30;OB_ID N30;DPM_ID N30;PARAMETRY_SPOJENI T100";
inline const char* const HpDefinition = "&BHP;ID N30;PAR_ID_1 N30;PAR_ID_2 N30;TYPPPD_KOD N10";

// Lines joined with the given break, the last one followed by it when finalBreak.
inline std::string Vfk(const std::vector<std::string>& lines, const std::string& lineBreak = "\n",
                       bool finalBreak = true)
{
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        text += lines[i];
        if (i + 1 < lines.size() || finalBreak)
            text += lineBreak;
    }
    return text;
}

using KorvexTest::XmlLintComplaint;
using KorvexTest::XPath;

// The children of one layer group: "//g[@layer=...]/<element>".
inline std::string LayerElements(const std::string& layer, const std::string& element)
{
    return "//*[local-name()='g'][@layer='" + layer + "']/*[local-name()='" + element + "']";
}

// For fixtures' SetUp: skips the test when the peer is missing.
#define CADASTRE_REQUIRE_XMLLINT()                                                                           \
    if (!KorvexTest::HaveProgram("xmllint"))                                                                 \
    GTEST_SKIP() << "xmllint (libxml2-utils) is not installed; ./scripts/setup installs it"

} // namespace CadastreTest
