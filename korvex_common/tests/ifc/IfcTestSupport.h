#pragma once
// IFC files for the tests: small models read through a file as IfcStepFile, the written
// text of one record, and the real sample copied where a test may change it.

#include "StepTestSupport.h"
#include "ifc/IfcStepFile.h"

#include <memory>
#include <string>

namespace IfcTest
{
// A file of the given schema around the data records.
inline std::string WithSchema(const std::string& schema, const std::string& records)
{
    return "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('" + schema + "'));\nENDSEC;\nDATA;\n" + records +
           "\nENDSEC;\nEND-ISO-10303-21;\n";
}

// Owner history #6 and millimetre lengths, as exports carry them.
inline const std::string OwnerAndMillimetres = "#6=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
                                               "#10=IFCUNITASSIGNMENT((#11));\n"
                                               "#11=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n";

inline std::unique_ptr<IfcStepFile> OpenText(const std::string& text)
{
    static KorvexTest::TempDir folder;
    const std::string path = folder.File("model.ifc");
    KorvexTest::WriteFileBytes(path, text);
    return std::make_unique<IfcStepFile>(KorvexTest::W(path));
}

// "#12=ENTITY(...);" as the writer writes record 12; empty when there is none.
inline std::string RecordText(const StepFile& file, int64_t id)
{
    const std::string text = StepTest::WriteToString(file);
    const std::string head = "#" + std::to_string(id) + "=";
    size_t at = text.rfind("\n" + head);
    if (at == std::string::npos)
        return {};
    ++at;
    std::string line = text.substr(at, text.find('\n', at) - at);
    if (!line.empty() && line.back() == '\r') // the writer ends lines with CR LF
        line.pop_back();
    return line;
}

// The real IFC4 sample copied into the folder (tests that write change only the copy).
inline std::string CopySample(const KorvexTest::TempDir& folder)
{
    const std::string path = folder.File("slab-standard-case.ifc");
    KorvexTest::WriteFileBytes(path, KorvexTest::ReadFileBytes(StepTest::SamplePath));
    return path;
}
} // namespace IfcTest
