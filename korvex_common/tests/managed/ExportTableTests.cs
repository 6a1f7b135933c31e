// Exports that the other tests reach only in passing, each called from one table per
// family with the result it must give: the IFC property data's views, property sets of a
// document, the nodes of its XML, the lists of element records, and the cadastral export.
using System;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace Korvex.ManagedTests
{
    static class MoreFlat
    {
        const string Library = "Korvex_Common";

        [DllImport(Library)] [return: MarshalAs(UnmanagedType.U1)] public static extern bool CadastreTools_ParseVfk([MarshalAs(UnmanagedType.LPWStr)] string path, int units, [MarshalAs(UnmanagedType.U1)] bool originAtCentre);
    }

    // One export call and what it must give, as text.
    sealed class ExportRow
    {
        public string Export;
        public Func<object> Call;
        public object Expected;

        public static void Run(ExportRow[] rows)
        {
            foreach (var row in rows)
            {
                object actual = Library.Call(row.Call);
                Check.Equal(row.Expected, actual, row.Export);
            }
        }
    }

    [Group("UserData")]
    static class IfcExportTableTests
    {
        // A door's property set as the definitions service writes it: an enumeration of
        // the host's own (custom), a derived length with its base, unit and definition, a
        // count and a flag.
        const string DoorSet =
            "<IfcProperties><IFCPropertySet><Name>Pset_DoorCommon</Name><DisplayName>Door</DisplayName>" +
            "<IFCEntities><IFCEntity>IfcDoor</IFCEntity><IFCEntity>IfcDoorStyle</IFCEntity></IFCEntities>" +
            "<IFCProperty Type=\"EnumeratedValue\" Custom=\"1\"><Name>FireRating</Name><DisplayName>Fire rating</DisplayName>" +
            "<Description>Minutes the door holds</Description>" +
            "<IFCValueType PrimitiveType=\"string\">IfcLabel</IFCValueType>" +
            "<EnumerationValue>EI30</EnumerationValue>" +
            "<EnumerationValue Referenced=\"1\"><Name>EI60</Name><DisplayName>One hour</DisplayName><Definition>Tested for 60 minutes</Definition></EnumerationValue>" +
            "</IFCProperty>" +
            "<IFCProperty><Name>Width</Name>" +
            "<IFCValueType PrimitiveType=\"IfcPositiveLengthMeasure\"><Name>IfcPositiveLengthMeasure</Name><DisplayName>Positive length</DisplayName>" +
            "<Definition>A length above zero</Definition>" +
            "<IFCValueType PrimitiveType=\"real\"><Name>IfcLengthMeasure</Name><ValueUnit Unit=\"m\">metre</ValueUnit></IFCValueType>" +
            "</IFCValueType><NominalValue>0.9</NominalValue></IFCProperty>" +
            "<IFCProperty><Name>Leaves</Name><IFCValueType PrimitiveType=\"integer\">IfcCountMeasure</IFCValueType><NominalValue>2</NominalValue></IFCProperty>" +
            "<IFCProperty><Name>SelfClosing</Name><IFCValueType PrimitiveType=\"boolean\">IfcBoolean</IFCValueType><NominalValue>true</NominalValue></IFCProperty>" +
            "</IFCPropertySet></IfcProperties>";

        [Test]
        public static void EveryIfcViewExportAnswersFromTheDocument()
        {
            IntPtr userData = Flat.KorvexUserData_Create();
            try
            {
                Flat.KorvexUserData_SetData(userData, "IfcProperties", DoorSet);
                IntPtr ifc = Flat.KorvexUserData_GetIfcProperties(userData);
                IntPtr set = Flat.IFCUserData_GetPropertySet(ifc, 0);
                IntPtr fire = Flat.IFCUserDataPropertySet_GetPropertyByName(set, "FireRating");
                IntPtr width = Flat.IFCUserDataPropertySet_GetPropertyByName(set, "Width");
                IntPtr leaves = Flat.IFCUserDataPropertySet_GetPropertyByName(set, "Leaves");
                IntPtr closing = Flat.IFCUserDataPropertySet_GetPropertyByName(set, "SelfClosing");
                IntPtr length = Flat.IFCUserDataProperty_GetValueType(width, 0);
                IntPtr measure = Flat.IFCUserDataValueType_GetBaseType(length);
                IntPtr label = Flat.IFCUserDataProperty_GetValueType(fire, 0);
                IntPtr ei30 = Flat.IFCUserDataProperty_GetValue(fire, 0, 0);
                IntPtr ei60 = Flat.IFCUserDataProperty_GetValue(fire, 1, 0);
                IntPtr count = Flat.IFCUserDataProperty_GetValue(leaves, 0, 0);
                IntPtr flag = Flat.IFCUserDataProperty_GetValue(closing, 0, 0);
                try
                {
                    ExportRow.Run(new[]
                    {
                        // The set.
                        new ExportRow { Export = "IFCUserData_ToJSON", Call = () => Flat.IFCUserData_ToJSON(ifc).Contains("\"Pset_DoorCommon\""), Expected = true },
                        new ExportRow { Export = "IFCUserDataPropertySet_HasProperty", Call = () => Flat.IFCUserDataPropertySet_HasProperty(set, "Width"), Expected = true },
                        new ExportRow { Export = "IFCUserDataPropertySet_HasProperty of another name", Call = () => Flat.IFCUserDataPropertySet_HasProperty(set, "Height"), Expected = false },
                        new ExportRow { Export = "IFCUserDataPropertySet_IsApplicableOnEntity", Call = () => Flat.IFCUserDataPropertySet_IsApplicableOnEntity(set, "IfcDoorStyle"), Expected = true },
                        new ExportRow { Export = "IFCUserDataPropertySet_IsApplicableOnEntity, exactly", Call = () => Flat.IFCUserDataPropertySet_IsApplicableOnEntity(set, "IfcDoo"), Expected = false },
                        // The properties.
                        new ExportRow { Export = "IFCUserDataProperty_GetName", Call = () => Flat.IFCUserDataProperty_GetName(fire), Expected = "FireRating" },
                        new ExportRow { Export = "IFCUserDataProperty_GetDisplayName", Call = () => Flat.IFCUserDataProperty_GetDisplayName(fire), Expected = "Fire rating" },
                        new ExportRow { Export = "IFCUserDataProperty_GetDisplayName without one", Call = () => Flat.IFCUserDataProperty_GetDisplayName(width), Expected = "Width" },
                        new ExportRow { Export = "IFCUserDataProperty_GetDescription", Call = () => Flat.IFCUserDataProperty_GetDescription(fire), Expected = "Minutes the door holds" },
                        new ExportRow { Export = "IFCUserDataProperty_IsCustom", Call = () => Flat.IFCUserDataProperty_IsCustom(fire), Expected = true },
                        new ExportRow { Export = "IFCUserDataProperty_IsCustom, not marked", Call = () => Flat.IFCUserDataProperty_IsCustom(width), Expected = false },
                        new ExportRow { Export = "IFCUserDataProperty_GetValuesCount", Call = () => Flat.IFCUserDataProperty_GetValuesCount(fire), Expected = 2 },
                        new ExportRow { Export = "IFCUserDataProperty_GetValueAsString: the referenced item", Call = () => Flat.IFCUserDataProperty_GetValueAsString(fire), Expected = "EI60" },
                        new ExportRow { Export = "IFCUserDataProperty_GetValueAsDisplayString", Call = () => Flat.IFCUserDataProperty_GetValueAsDisplayString(fire), Expected = "One hour" },
                        new ExportRow { Export = "IFCUserDataProperty_ToJSON", Call = () => Flat.IFCUserDataProperty_ToJSON(fire).Contains("\"custom\":true"), Expected = true },
                        // The value types.
                        new ExportRow { Export = "IFCUserDataValueType_GetDisplayName", Call = () => Flat.IFCUserDataValueType_GetDisplayName(length), Expected = "Positive length" },
                        new ExportRow { Export = "IFCUserDataValueType_GetDisplayName without one", Call = () => Flat.IFCUserDataValueType_GetDisplayName(label), Expected = "IfcLabel" },
                        new ExportRow { Export = "IFCUserDataValueType_GetDefinition", Call = () => Flat.IFCUserDataValueType_GetDefinition(length), Expected = "A length above zero" },
                        new ExportRow { Export = "IFCUserDataValueType_GetUnit, inherited", Call = () => Flat.IFCUserDataValueType_GetUnit(length), Expected = "m" },
                        new ExportRow { Export = "IFCUserDataValueType_GetUnitName, inherited", Call = () => Flat.IFCUserDataValueType_GetUnitName(length), Expected = "metre" },
                        new ExportRow { Export = "IFCUserDataValueType_HasBaseType", Call = () => Flat.IFCUserDataValueType_HasBaseType(length), Expected = true },
                        new ExportRow { Export = "IFCUserDataValueType_HasBaseType of the base", Call = () => Flat.IFCUserDataValueType_HasBaseType(measure), Expected = false },
                        new ExportRow { Export = "IFCUserDataValueType_IsDerived", Call = () => Flat.IFCUserDataValueType_IsDerived(length), Expected = true },
                        new ExportRow { Export = "IFCUserDataValueType_IsDerived of a primitive", Call = () => Flat.IFCUserDataValueType_IsDerived(measure), Expected = false },
                        new ExportRow { Export = "IFCUserDataValueType_GetPrimitiveTypeEnum through the base", Call = () => Flat.IFCUserDataValueType_GetPrimitiveTypeEnum(length), Expected = 1 },
                        new ExportRow { Export = "IFCUserDataValueType_ToJSON", Call = () => Flat.IFCUserDataValueType_ToJSON(length).Contains("\"unit_name\":\"metre\""), Expected = true },
                        // The values.
                        new ExportRow { Export = "IFCUserDataValue_GetAsDisplayString", Call = () => Flat.IFCUserDataValue_GetAsDisplayString(ei60), Expected = "One hour" },
                        new ExportRow { Export = "IFCUserDataValue_GetDefinition", Call = () => Flat.IFCUserDataValue_GetDefinition(ei60), Expected = "Tested for 60 minutes" },
                        new ExportRow { Export = "IFCUserDataValue_IsReferenced", Call = () => Flat.IFCUserDataValue_IsReferenced(ei60), Expected = true },
                        new ExportRow { Export = "IFCUserDataValue_IsReferenced, not marked", Call = () => Flat.IFCUserDataValue_IsReferenced(ei30), Expected = false },
                        new ExportRow { Export = "IFCUserDataValue_GetAsInt", Call = () => Flat.IFCUserDataValue_GetAsInt(count), Expected = 2L },
                        new ExportRow { Export = "IFCUserDataValue_GetAsBool", Call = () => Flat.IFCUserDataValue_GetAsBool(flag), Expected = true },
                        new ExportRow { Export = "IFCUserDataValue_ToJSON of an integer", Call = () => Flat.IFCUserDataValue_ToJSON(count), Expected = "2\n" },
                        new ExportRow { Export = "IFCUserDataValue_ToJSON of a boolean", Call = () => Flat.IFCUserDataValue_ToJSON(flag), Expected = "true\n" },
                        // The setters, read back.
                        new ExportRow { Export = "IFCUserDataValue_SetIntValue", Call = () => Flat.IFCUserDataValue_SetIntValue(count, -9000000000L) && Flat.IFCUserDataValue_GetAsInt(count) == -9000000000L, Expected = true },
                        new ExportRow { Export = "IFCUserDataValue_SetBoolValue", Call = () => Flat.IFCUserDataValue_SetBoolValue(flag, false) ? Flat.IFCUserDataValue_GetAsString(flag) : "refused", Expected = "false" },
                        new ExportRow { Export = "IFCUserDataValueType_SetType", Call = () => Flat.IFCUserDataValueType_SetType(label, "IfcText", "string") ? Flat.IFCUserDataValueType_GetIfcType(label) : "refused", Expected = "IfcText" },
                        new ExportRow { Export = "IFCUserDataValueType_SetType to a complex type", Call = () => Flat.IFCUserDataValueType_SetType(label, "IfcComplexProperty", "complex") && !Flat.IFCUserDataValue_SetValue(ei30, "x"), Expected = true },
                    });
                }
                finally
                {
                    foreach (IntPtr value in new[] { ei30, ei60, count, flag })
                        Flat.IFCUserDataValue_Delete(value);
                    foreach (IntPtr type in new[] { length, measure, label })
                        Flat.IFCUserDataValueType_Delete(type);
                    foreach (IntPtr property in new[] { fire, width, leaves, closing })
                        Flat.IFCUserDataProperty_Delete(property);
                    Flat.IFCUserDataPropertySet_Delete(set);
                    Flat.IFCUserData_Delete(ifc);
                }
            }
            finally
            {
                Flat.KorvexUserData_Delete(userData);
            }
        }

        [Test]
        public static void DocumentAndNodeExportsWalkTheXml()
        {
            IntPtr userData = Flat.KorvexUserData_Create();
            try
            {
                Check.Equal(0, Flat.KorvexUserData_ReadFromMemory(userData,
                    "<KorvexUserData><Properties><Unique><color>red</color></Unique></Properties>" +
                    "<CustomProperties><Psets><Pset Name=\"A\"><Property Name=\"p1\">1</Property><Property Name=\"p2\">2</Property></Pset></Psets></CustomProperties></KorvexUserData>"), "read");
                IntPtr properties = Flat.KorvexUserData_GetProperties(userData);
                IntPtr sets = Flat.KorvexUserData_GetPropertySets(userData);
                IntPtr a = Flat.KorvexXMLPropertySets_GetFirstSet(sets);
                try
                {
                    ExportRow.Run(new[]
                    {
                        new ExportRow { Export = "KorvexXMLProperties_HasUniquePropertyValue", Call = () => Flat.KorvexXMLProperties_HasUniquePropertyValue(properties, "color"), Expected = true },
                        new ExportRow { Export = "KorvexXMLProperties_HasUniquePropertyValue of another", Call = () => Flat.KorvexXMLProperties_HasUniquePropertyValue(properties, "size"), Expected = false },
                        new ExportRow { Export = "TiXmlElement_FirstChildElement", Call = () => Flat.TiXmlElement_Attribute(Flat.TiXmlElement_FirstChildElement(a), "Name"), Expected = "p1" },
                        new ExportRow { Export = "TiXmlElement_FirstChildElement, then its sibling", Call = () => Flat.TiXmlElement_TextValue(Flat.TiXmlElement_NextSibling(Flat.TiXmlElement_FirstChildElement(a))), Expected = "2" },
                        new ExportRow { Export = "TiXmlElement_FirstChildElement of a leaf", Call = () => Flat.TiXmlElement_FirstChildElement(Flat.TiXmlElement_FirstChildElement(a)), Expected = IntPtr.Zero },
                    });
                }
                finally
                {
                    Flat.KorvexXMLPropertySets_Delete(sets);
                    Flat.KorvexXMLProperties_Delete(properties);
                }
            }
            finally
            {
                Flat.KorvexUserData_Delete(userData);
            }
        }
    }

    [Group("Elements")]
    static class ElementExportTableTests
    {
        [Test]
        public static void ListAndPlacementExportsOfTheRarerTypes()
        {
            Records.With(Records.Zone, "Z1", zone =>
            {
                var placement = new TZonePlacement();
                Flat.ZoneInfo_GetPlacementStruct(zone, ref placement);
                var part = new TZoneBeamPart { guid = TStringId.Of("B7"), a = 0.25, b = 2.5 };
                Library.Call(() => Flat.ZonePlacement_AddRelatedBeamPart(placement.zone, ref part));
                string json = Records.Json(zone);
                string beamParts = json.Substring(json.IndexOf("\"beam_parts\"", StringComparison.Ordinal));
                Check.StartsWith("\"beam_parts\":[{", beamParts, "beam parts in " + json);
                beamParts = beamParts.Substring(0, beamParts.IndexOf(']') + 1);
                foreach (string field in new[] { "\"B7\"", "0.25", "2.5" })
                    Check.Contains(field, beamParts, "the beam part");
            });
            Records.With(Records.Skylight, "K1", skylight =>
            {
                string before = Records.Json(skylight);
                var junk = new byte[64];
                for (int i = 0; i < junk.Length; ++i)
                    junk[i] = 0xAB;
                // A skylight is placed by its roof: setting its placement changes nothing.
                Library.Call(() => Flat.SkylightInfo_SetPlacement(skylight, junk));
                Check.Equal(before, Records.Json(skylight), "record after SkylightInfo_SetPlacement");
            });
        }
    }

    [Group("Geometry")]
    static class CadastreExportTests
    {
        // Four survey points, the four boundary lines between them and the parcel they close.
        const string Parcel =
            "&HVERZE;\"3.0\"\n&HCODEPAGE;\"WE8ISO8859P2\"\n" +
            "&BSOBR;ID N30;STAV_DAT N2;SOURADNICE_Y N10.2;SOURADNICE_X N10.2\n" +
            "&DSOBR;1;0;1000.00;2000.00\n&DSOBR;2;0;1010.00;2000.00\n&DSOBR;3;0;1010.00;2010.00\n&DSOBR;4;0;1000.00;2010.00\n" +
            "&BSBP;ID N30;BP_ID N30;PORADOVE_CISLO_BODU N38;OB_ID N30;HP_ID N30;DPM_ID N30;PARAMETRY_SPOJENI T100\n" +
            "&DSBP;101;1;1;;H1;;\"4\"\n&DSBP;102;2;2;;H1;;\"4\"\n&DSBP;103;2;1;;H2;;\"4\"\n&DSBP;104;3;2;;H2;;\"4\"\n" +
            "&DSBP;105;3;1;;H3;;\"4\"\n&DSBP;106;4;2;;H3;;\"4\"\n&DSBP;107;4;1;;H4;;\"4\"\n&DSBP;108;1;2;;H4;;\"4\"\n" +
            "&BHP;ID N30;STAV_DAT N2;TYPPPD_KOD N10;PAR_ID_1 N30;PAR_ID_2 N30\n" +
            "&DHP;H1;0;20100;100;\n&DHP;H2;0;21900;100;\n&DHP;H3;0;21900;100;\n&DHP;H4;0;21900;100;\n&K\n";

        [Test]
        public static void AVfkFileBecomesADrawingBesideIt()
        {
            string vfk = Fixture.Path("parcel.vfk"), svg = Fixture.Path("parcel.svg");
            File.WriteAllText(vfk, Parcel, Encoding.ASCII);
            ExportRow.Run(new[]
            {
                new ExportRow { Export = "CadastreTools_ParseVfk", Call = () => MoreFlat.CadastreTools_ParseVfk(vfk, 1, true), Expected = true },
                new ExportRow { Export = "CadastreTools_ParseVfk of a missing file", Call = () => MoreFlat.CadastreTools_ParseVfk(Fixture.Path("none.vfk"), 1, true), Expected = false },
            });
            Check.True(File.Exists(svg), "drawing written");
            Check.Contains("<svg", File.ReadAllText(svg), "an SVG drawing");
            var lint = Fixture.Execute("xmllint", null, "--noout", svg);
            Check.Equal(0, lint.ExitCode, "xmllint: " + lint.Error);
        }
    }
}
