// User data and IFC user data through the flat interface: documents, their property views
// and sections, synchronisation settings, IFC property sets, properties, value types and
// values.
using System;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;

namespace Korvex.ManagedTests
{
    [Group("UserData")]
    static class UserDataTests
    {
        const string Document =
            "<KorvexUserData><Properties><Unique><color>red</color><size>2</size></Unique></Properties>" +
            "<CustomProperties><Psets><Pset Name=\"A\"/><Pset Name=\"B\"/></Psets></CustomProperties></KorvexUserData>";

        static void WithDocument(string xml, Action<IntPtr> test)
        {
            IntPtr userData = Flat.KorvexUserData_Create();
            Check.True(userData != IntPtr.Zero, "document");
            try
            {
                if (xml != null)
                    Check.Equal(0, Flat.KorvexUserData_ReadFromMemory(userData, xml), "read");
                test(userData);
            }
            finally
            {
                Flat.KorvexUserData_Delete(userData);
            }
        }

        static string Serialized(IntPtr userData)
        {
            int length = Flat.KorvexUserData_Serialize(userData, new byte[0], 0);
            var buffer = new byte[length];
            Check.Equal(length, Flat.KorvexUserData_Serialize(userData, buffer, length), "length");
            return Encoding.UTF8.GetString(buffer);
        }

        [Test]
        public static void DocumentsReadAndPrintThemselves()
        {
            WithDocument(Document, userData =>
            {
                var small = Enumerable.Repeat((byte)0xAB, 8).ToArray();
                int length = Flat.KorvexUserData_Serialize(userData, small, 0);
                Check.True(length > small.Length, "length of the text");
                Check.True(small.All(b => b == 0xAB), "nothing copied into a too small buffer");
                string text = Serialized(userData);
                Check.StartsWith("<KorvexUserData version=\"1.0\"><Properties>", text, "text");
                Check.Contains("<color>red</color>", text, "text");
                Check.True(!Flat.KorvexUserData_IsDefault(userData), "not default");

                // A page's text cut short takes nothing, and the host hears of it.
                Flat.KorvexUserData_FromJson(userData, "{\"properties\":{\"unique\":{\"color\":\"bl");
                Check.Equal(text, Serialized(userData), "text that is no JSON changes nothing");
                var report = Check.Throws(Reports.ThrowAny, "text that is no JSON is reported");
                Check.StartsWith("Invalid JSON text: Line 1, Column ", report.Message, "the reason");
                string json = Flat.KorvexUserData_ToJson(userData);
                Check.StartsWith("{\"properties\":", json, "JSON");
                Check.True(!json.EndsWith("\n"), "JSON trimmed");
                Flat.KorvexUserData_FromJson(userData, "{\"properties\":{\"unique\":{\"color\":\"blue\"}}}");
                IntPtr properties = Flat.KorvexUserData_GetProperties(userData);
                Check.Equal("blue", Flat.KorvexXMLProperties_GetUniquePropertyValue(properties, "color"), "from JSON");
                Flat.KorvexXMLProperties_Delete(properties);

                Flat.KorvexUserData_MakeDefault(userData);
                Check.True(Flat.KorvexUserData_IsDefault(userData), "default after MakeDefault");
            });
            WithDocument(null, userData =>
            {
                Check.Equal(0, Flat.KorvexUserData_ReadFromMemory(userData, ""), "empty text");
                Check.True(Flat.KorvexUserData_IsDefault(userData), "empty text: default");
                int error = Flat.KorvexUserData_ReadFromMemory(userData, "<a>");
                Check.True(error > 123000, "parse error " + error);
                string message = Native.Utf8(Flat.KorvexUserData_GetLastParseErrorMsg(userData));
                Check.True(!string.IsNullOrEmpty(message), "parse error text");
            });
        }

        // A host that keeps user data as JSON restores it, or copies it to another element,
        // from the form ToJson gave, IFC properties included, and it reads back as given; the
        // empty text it hands back for a document without a JSON form takes nothing and is
        // reported to nobody.
        [Test]
        public static void UserDataRestoredFromItsJsonKeepsItsIfcProperties()
        {
            WithDocument(Document, userData =>
            {
                IntPtr ifc = Flat.KorvexUserData_GetIfcProperties(userData);
                IntPtr set = Flat.IFCUserData_GetPropertySetByName(ifc, "Pset_WallCommon");
                IntPtr property = Flat.IFCUserDataPropertySet_GetPropertyByName(set, "ThermalTransmittance");
                IntPtr type = Flat.IFCUserDataProperty_GetValueType(property, 0);
                Check.True(Flat.IFCUserDataValueType_SetType(type, "IfcThermalTransmittanceMeasure", "real"), "type");
                IntPtr value = Flat.IFCUserDataProperty_GetValue(property, 0, 0);
                Check.True(Flat.IFCUserDataValue_SetDoubleValue(value, 0.25), "value");
                Flat.IFCUserDataValue_Delete(value);
                Flat.IFCUserDataValueType_Delete(type);
                Flat.IFCUserDataProperty_Delete(property);
                Flat.IFCUserDataPropertySet_Delete(set);
                Flat.IFCUserData_Delete(ifc);
                string json = Flat.KorvexUserData_ToJson(userData);
                Check.Contains("\"ThermalTransmittance\":{", json, "IFC properties in the JSON");
                Reports.Clear();
                WithDocument(null, copy =>
                {
                    Flat.KorvexUserData_FromJson(copy, json);
                    Reports.ThrowAny();
                    Check.Equal(json, Flat.KorvexUserData_ToJson(copy), "read back");
                    Check.Contains("<NominalValue>0.25000000000000000</NominalValue>", Serialized(copy), "the value as set");
                    string text = Serialized(copy);
                    Flat.KorvexUserData_FromJson(copy, "");
                    Reports.ThrowAny();
                    Check.Equal(text, Serialized(copy), "an empty text takes nothing");
                });
            });
            WithDocument(null, fresh =>
            {
                string none = Flat.KorvexUserData_ToJson(fresh);
                Check.Equal(null, none, "no JSON form");
                Flat.KorvexUserData_FromJson(fresh, none ?? "");
                Reports.ThrowAny();
            });
        }

        // A host that reads a document's JSON, edits one value as text and hands it back changes
        // that value alone: the descriptions, the value type's name and unit and the other
        // property stay as the document holds them, and no display text of the old value stays
        // under the new one.
        [Test]
        public static void AValueEditedThroughJsonChangesThatValueAlone()
        {
            const string ifc =
                "<IFCPropertySet><Name>Pset_WallCommon</Name><IFCProperty><Name>FireRating</Name><Description>REI class" +
                "</Description><IFCValueType PrimitiveType=\"string\"><Name>IfcLabel</Name><Definition>A label" +
                "</Definition></IFCValueType><NominalValue>{0}</NominalValue></IFCProperty><IFCProperty><Name>Width" +
                "</Name><Description>Overall width</Description><IFCValueType PrimitiveType=\"real\"><Name>" +
                "IfcLengthMeasure</Name><ValueUnit Unit=\"MILLI METRE\">mm</ValueUnit></IFCValueType><NominalValue>250" +
                "</NominalValue></IFCProperty></IFCPropertySet><Updated>2024-05-01 10:00:00</Updated>";
            Func<string, string> document = value =>
                "<KorvexUserData version=\"1.0\"><Properties><Unique><color>red</color></Unique></Properties>" +
                "<CustomProperties><IfcProperties>" + string.Format(ifc, value) +
                "</IfcProperties></CustomProperties>" + "</KorvexUserData>";
            WithDocument(document("EI 60<DisplayName>EI 60 minutes</DisplayName>"),
                         userData =>
                         {
                             string json = Flat.KorvexUserData_ToJson(userData);
                             Check.Equal(document("EI 60<DisplayName>EI 60 minutes</DisplayName>"),
                                         Serialized(userData), "written as read");
                             string edited =
                                 json.Replace("\"nominal_value\":\"EI 60\"", "\"nominal_value\":\"EI 90\"");
                             Check.True(edited != json, "the edit is made: " + json);
                             Reports.Clear();
                             Flat.KorvexUserData_FromJson(userData, edited);
                             Reports.ThrowAny();
                             Check.Equal(document("EI 90"), Serialized(userData), "only the value changed");
                         });
        }

        [Test]
        public static void SectionsExistOnceAskedFor()
        {
            WithDocument(Document, userData =>
            {
                Check.True(!Flat.KorvexUserData_HasData(userData, "Notes"), "no section yet");
                Check.Equal(null, Flat.KorvexUserData_GetData(userData, "Notes"), "an empty section");
                Check.True(Flat.KorvexUserData_HasData(userData, "Notes"), "the section exists after GetData");
                Library.Call(() => Flat.KorvexUserData_SetData(userData, "Notes", "<Notes kind=\"x\"><n>1</n><n>2</n></Notes>"));
                Check.Equal("<n>1</n><n>2</n>", Flat.KorvexUserData_GetData(userData, "Notes"), "children");
                Check.Contains("<Notes kind=\"x\">", Serialized(userData), "section with its attribute");
                Check.Throws(() => Library.Call(() => Flat.KorvexUserData_SetData(userData, "Notes", "<Notes>")), "bad XML");
                Check.Equal("<n>1</n><n>2</n>", Flat.KorvexUserData_GetData(userData, "Notes"), "kept after bad XML");
                Flat.KorvexUserData_ClearData(userData, "Notes");
                Check.True(!Flat.KorvexUserData_HasData(userData, "Notes"), "cleared");
                var e = Check.Throws(() => Library.Call(() => Flat.KorvexUserData_GetData(userData, "")), "empty name");
                Check.Contains("Illegal empty user data name", e.Message, "message");
            });
        }

        // Markup the document's reader would refuse once written is refused when a host sets
        // it, through the exception report, and the document stays as it was and reads:
        // stored, it would make the whole document unreadable, or read back as other text.
        [Test]
        public static void MarkupTheReaderRefusesIsRefusedWhenSet()
        {
            foreach (string bad in new[] { "<View><3DView/></View>", "<View><.hidden/></View>", "<View><-x/></View>",
                                           "<View><:x/></View>", "<View><a><!DOCTYPE x></a></View>", "<View>&#0;x</View>",
                                           "<View>&unknown;</View>", "<View/><Second/>" })
            {
                WithDocument(Document, userData =>
                {
                    string before = Serialized(userData);
                    var e = Check.Throws(() => Library.Call(() => Flat.KorvexUserData_SetData(userData, "Custom", bad)), bad);
                    Check.Contains("Invalid XML data", e.Message, bad + ": message");
                    Check.Equal(before, Serialized(userData), bad + ": document kept");
                    Check.Equal(0, Flat.KorvexUserData_ReadFromMemory(userData, Serialized(userData)), bad + ": it reads");
                });
            }
            WithDocument(Document, userData =>
            {
                Library.Call(() => Flat.KorvexUserData_SetData(userData, "Custom", "<Custom kind=\"3d\"><Camera> 1.5 </Camera></Custom>"));
                Check.Equal(0, Flat.KorvexUserData_ReadFromMemory(userData, Serialized(userData)), "taken markup reads");
                Check.Equal("<Camera>&#x20;1.5&#x20;</Camera>", Flat.KorvexUserData_GetData(userData, "Custom"), "as it was set");
            });
        }

        // A section a host writes with the framework's XML writer into a string declares the
        // string's own encoding, "utf-16", over a text that reaches the library as UTF-8: it is
        // taken as UTF-8 whatever the declaration names (and with blanks or a line break before
        // it), its letters as written, and the document reads back. What the reader refuses for
        // its markup stays refused, declaration or not.
        [Test]
        public static void SectionsAStringWriterWroteAreTakenAsUtf8()
        {
            var written = new StringWriter();
            using (var writer = System.Xml.XmlWriter.Create(written))
            {
                writer.WriteStartElement("View");
                writer.WriteAttributeString("a", "1");
                writer.WriteAttributeString("name", "Žlutý kůň");
                writer.WriteElementString("n", "č");
                writer.WriteEndElement();
            }
            string text = written.ToString();
            Check.StartsWith("<?xml version=\"1.0\" encoding=\"utf-16\"?>", text, "the writer's declaration");
            foreach (string given in new[] { text, "\r\n" + text, " \n" + text, text.Replace("utf-16", "utf8"),
                                             text.Replace("utf-16", "windows-1250"),
                                             text.Replace("utf-16", "iso-8859-1") })
            {
                WithDocument(Document, userData =>
                {
                    Library.Call(() => Flat.KorvexUserData_SetData(userData, "View", given));
                    Check.Equal("<n>č</n>", Flat.KorvexUserData_GetData(userData, "View"), given + ": the section");
                    string document = Serialized(userData);
                    Check.Contains("<View a=\"1\" name=\"Žlutý kůň\"><n>č</n></View>", document,
                                   given + ": stored");
                    Check.True(!document.Contains("<?xml"), given + ": no declaration stored");
                    Check.Equal(0, Flat.KorvexUserData_ReadFromMemory(userData, document), given + ": it reads");
                });
            }
            foreach (string bad in new[] { text.Replace("<n>", "<3n>").Replace("</n>", "</3n>"), text + "<Second/>",
                                           text.Replace("č", "&unknown;") })
            {
                WithDocument(Document, userData =>
                {
                    string before = Serialized(userData);
                    var e = Check.Throws(() => Library.Call(() => Flat.KorvexUserData_SetData(userData, "View", bad)),
                                         bad);
                    Check.Contains("Invalid XML data", e.Message, bad + ": message");
                    Check.Equal(before, Serialized(userData), bad + ": document kept");
                });
            }
        }

        // A text that does not read changes nothing of the host's document: a read keeps
        // what the document held (the failure told by its result and message, until a read
        // that works), and a section set from it is neither made nor changed.
        [Test]
        public static void TextsThatDoNotReadLeaveTheDocumentAsItWas()
        {
            foreach (string bad in new[] { "<a>", "<KorvexUserData><Properties><Unique><x>1</x></Unique>", "<a></b>", "not XML", "<Other/>" })
            {
                WithDocument(Document, userData =>
                {
                    string before = Serialized(userData);
                    int error = Flat.KorvexUserData_ReadFromMemory(userData, bad);
                    Check.True(error > 123000, bad + ": error " + error);
                    Check.True(!string.IsNullOrEmpty(Native.Utf8(Flat.KorvexUserData_GetLastParseErrorMsg(userData))), bad + ": message");
                    Check.Equal(before, Serialized(userData), bad + ": document kept");
                    if (bad != "<Other/>") // an element, which a section may be
                    {
                        Check.Throws(() => Library.Call(() => Flat.KorvexUserData_SetData(userData, "Fresh", bad)), bad + ": new section");
                        Check.Throws(() => Library.Call(() => Flat.KorvexUserData_SetData(userData, "Psets", bad)), bad + ": section");
                        Check.Equal(before, Serialized(userData), bad + ": no section made or changed");
                    }
                    Check.Equal(0, Flat.KorvexUserData_ReadFromMemory(userData, "<KorvexUserData/>"), bad + ": a read that works");
                    Check.Equal("", Native.Utf8(Flat.KorvexUserData_GetLastParseErrorMsg(userData)), bad + ": no message then");
                    Check.True(Flat.KorvexUserData_IsDefault(userData), bad + ": the new document");
                });
            }
        }

        [Test]
        public static void SynchronisationTellsItsTarget()
        {
            WithDocument(null, userData =>
            {
                Check.True(!Flat.KorvexUserData_HasElementSynchronization(userData), "none yet");
                Flat.KorvexUserData_SetData(userData, "ElementSynchronisation",
                    "<ElementSynchronisation><Target>W1</Target><Parent>P</Parent><SyncHeading>1</SyncHeading></ElementSynchronisation>");
                Check.True(Flat.KorvexUserData_HasElementSynchronization(userData), "present");
                foreach (var c in new[] { new { Id = "W1", Flag = (byte)1 }, new { Id = "W2", Flag = (byte)0 } })
                {
                    var info = new ElementSynchronisationInfo();
                    Library.Call(() => Flat.KorvexUserData_GetElementSynchronization(userData, ref info, c.Id));
                    Check.Equal(c.Flag, info.TargetFlag, "target flag for " + c.Id);
                    Check.Equal("P", info.Parent.ToString(), "parent");
                }
            });
        }

        // CDATA values come back whole, "]]>" included; bytes XML cannot carry (a NUL, text
        // that is no UTF-8, a control character) are refused with false and a report, and
        // the value stored before stays.
        [Test]
        public static void CDataValuesReadBackWholeOrAreRefused()
        {
            WithDocument(null, userData =>
            {
                IntPtr properties = Flat.KorvexUserData_GetProperties(userData);
                foreach (var value in new[] { "a]]>b", "]]>", "x]]>]]>y", "  spaced  ", "Zeď \U0001F600" })
                {
                    var bytes = Encoding.UTF8.GetBytes(value);
                    Check.True(Flat.KorvexXMLProperties_SetUniquePropertyCDataValue(properties, "raw", bytes, bytes.Length),
                        "stored: " + value);
                    IntPtr copy = Flat.KorvexUserData_Create();
                    Check.Equal(0, Flat.KorvexUserData_ReadFromMemory(copy, Serialized(userData)), "read");
                    IntPtr copied = Flat.KorvexUserData_GetProperties(copy);
                    Check.Equal(value, Flat.KorvexXMLProperties_GetUniquePropertyValue(copied, "raw"), "read back: " + value);
                    Flat.KorvexXMLProperties_Delete(copied);
                    Flat.KorvexUserData_Delete(copy);
                }
                Check.Equal(0, Reports.Count, "nothing reported");

                string before = Serialized(userData);
                foreach (var bytes in new[] { new byte[] { 0x61, 0x00, 0x62 }, new byte[] { 0x63, 0x61, 0x66, 0xE9 },
                                              new byte[] { 0x61, 0x01 } })
                {
                    Reports.Clear();
                    Check.True(!Flat.KorvexXMLProperties_SetUniquePropertyCDataValue(properties, "raw", bytes, bytes.Length),
                        "refused");
                    var report = Check.Throws(Reports.ThrowAny, "reported");
                    Check.StartsWith("Invalid XML text", report.Message, "the reason");
                    Check.Equal(before, Serialized(userData), "the value stored before stays");
                }
                Flat.KorvexXMLProperties_Delete(properties);
            });
        }

        [Test]
        public static void NamesBeyondAsciiReadBackAndTooLongOnesAndUnitsAreRefused()
        {
            WithDocument(null, userData =>
            {
                IntPtr properties = Flat.KorvexUserData_GetProperties(userData);
                var names = new[] { "Fl\u00E4che", "\u65E5\u672C", "a:b:9", new string('n', 50000) };
                foreach (var name in names)
                    Check.True(Flat.KorvexXMLProperties_SetUniquePropertyValue(properties, name, "v" + name.Length),
                        "stored: " + name.Substring(0, Math.Min(20, name.Length)));
                IntPtr copy = Flat.KorvexUserData_Create();
                Check.Equal(0, Flat.KorvexUserData_ReadFromMemory(copy, Serialized(userData)), "read");
                IntPtr copied = Flat.KorvexUserData_GetProperties(copy);
                foreach (var name in names)
                    Check.Equal("v" + name.Length, Flat.KorvexXMLProperties_GetUniquePropertyValue(copied, name),
                        "read back: " + name.Substring(0, Math.Min(20, name.Length)));
                Flat.KorvexXMLProperties_Delete(copied);
                Flat.KorvexUserData_Delete(copy);
                Check.Equal(0, Reports.Count, "nothing reported");

                string before = Serialized(userData);
                Check.True(!Flat.KorvexXMLProperties_SetUniquePropertyValue(properties, new string('n', 50001), "v"),
                    "refused");
                var report = Check.Throws(Reports.ThrowAny, "reported");
                Check.Equal("Invalid XML name: longer than 50000 bytes", report.Message, "the reason");
                Check.Equal(before, Serialized(userData), "nothing stored");
                // A character XML allows in no name (a unit) is refused with it.
                Check.True(!Flat.KorvexXMLProperties_SetUniquePropertyValue(properties, "Flaeche_m\u00B2", "v"),
                    "unit refused");
                report = Check.Throws(Reports.ThrowAny, "unit reported");
                Check.Equal("Invalid XML name: Flaeche_m\u00B2 (U+00B2 is no XML name character)", report.Message,
                    "the unit's reason");
                Check.Equal(before, Serialized(userData), "no unit stored");
                Flat.KorvexXMLProperties_Delete(properties);
            });
        }

        [Test]
        public static void PropertyViewsReadAndWriteTheDocument()
        {
            WithDocument(Document, userData =>
            {
                IntPtr properties = Flat.KorvexUserData_GetProperties(userData);
                Check.Equal(null, Flat.KorvexXMLProperties_GetUniquePropertyValue(properties, "missing"), "missing");
                Check.Equal("dflt", Flat.KorvexXMLProperties_GetUniquePropertyValueOrDefault(properties, "missing", "dflt"), "default");
                Check.True(Flat.KorvexXMLProperties_SetUniquePropertyValue(properties, "name", "Zeď č. 1"), "set");
                Check.Equal("Zeď č. 1", Flat.KorvexXMLProperties_GetUniquePropertyValue(properties, "name"), "read back");
                var bytes = Encoding.UTF8.GetBytes("a<b>&c");
                Check.True(Flat.KorvexXMLProperties_SetUniquePropertyCDataValue(properties, "raw", bytes, bytes.Length), "CDATA");
                Check.Contains("<raw><![CDATA[a<b>&c]]></raw>", Serialized(userData), "CDATA section");

                IntPtr first = Flat.KorvexXMLProperties_GetFirstUniqueProperty(properties);
                Check.Equal("color", Flat.TiXmlElement_Name(first), "first property");
                Check.Equal("red", Flat.TiXmlElement_TextValue(first), "its text");
                IntPtr second = Flat.TiXmlElement_NextSibling(first);
                Check.Equal("size", Flat.TiXmlElement_Name(second), "second property");
                IntPtr missing = Flat.TiXmlElement_AttributeRaw(first, "nothing");
                Check.True(missing != IntPtr.Zero, "missing attribute: not null");
                Check.Equal("", Marshal.PtrToStringBSTR(missing), "missing attribute: empty");
                Marshal.FreeBSTR(missing);

                Check.True(Flat.KorvexXMLProperties_ClearUniqueProperty(properties, "name"), "cleared");
                Check.True(!Flat.KorvexXMLProperties_ClearUniqueProperty(properties, "name"), "cleared twice");
                Check.True(!Flat.KorvexXMLProperties_IsEmpty(properties), "not empty");
                Flat.KorvexXMLProperties_Clear(properties);
                Check.True(Flat.KorvexXMLProperties_IsEmpty(properties), "empty");
                Flat.KorvexXMLProperties_Delete(properties);

                IntPtr sets = Flat.KorvexUserData_GetPropertySets(userData);
                IntPtr a = Flat.KorvexXMLPropertySets_GetFirstSet(sets);
                Check.Equal("A", Flat.TiXmlElement_Attribute(a, "Name"), "first set");
                IntPtr b = Flat.KorvexXMLPropertySets_NextSet(a);
                Check.Equal("B", Flat.TiXmlElement_Attribute(b, "Name"), "next set");
                Check.Equal(IntPtr.Zero, Flat.KorvexXMLPropertySets_NextSet(b), "after the last");
                IntPtr c = Flat.KorvexXMLPropertySets_GetSet(sets, "C");
                Check.Equal(c, Flat.KorvexXMLPropertySets_NextSet(b), "new set appended");
                Flat.KorvexXMLPropertySets_Delete(sets);
            });
            Flat.KorvexXMLProperties_Delete(IntPtr.Zero);
            Flat.IFCUserDataPropertySet_Delete(IntPtr.Zero);
            Flat.KorvexUserData_Delete(IntPtr.Zero);
            Check.Equal(0, Reports.Count, "deleting null reports nothing");
        }

        const string IfcData =
            "<IFC><IFCPropertySet><Name>Pset_WallCommon</Name>" +
            "<IFCProperty Type=\"ListValue\"><Name>Tags</Name><IFCValueType PrimitiveType=\"string\">IfcLabel</IFCValueType>" +
            "<ListValue>a</ListValue><ListValue>b</ListValue></IFCProperty>" +
            "<IFCProperty><Name>Ratio</Name><IFCValueType PrimitiveType=\"real\">IfcReal</IFCValueType><NominalValue>1</NominalValue></IFCProperty>" +
            "<IFCProperty><Name>Known</Name><IFCValueType PrimitiveType=\"logical\">IfcLogical</IFCValueType><NominalValue>true</NominalValue></IFCProperty>" +
            "</IFCPropertySet></IFC>";

        [Test]
        public static void IfcDataThroughItsViews()
        {
            WithDocument(null, userData =>
            {
                Flat.KorvexUserData_SetData(userData, "IfcProperties", IfcData.Replace("<IFC>", "<IfcProperties>").Replace("</IFC>", "</IfcProperties>"));
                IntPtr ifc = Flat.KorvexUserData_GetIfcProperties(userData);
                Check.Equal(1, Flat.IFCUserData_GetPropertySetsCount(ifc), "sets");
                Check.True(Flat.IFCUserData_HasProperty(ifc, "Pset_WallCommon", "Ratio"), "has Ratio");
                IntPtr added = Flat.IFCUserData_GetPropertySetByName(ifc, "Pset_New");
                Check.Equal(2, Flat.IFCUserData_GetPropertySetsCount(ifc), "a new name appends a set");
                Flat.IFCUserDataPropertySet_Delete(added);
                var e = Check.Throws(() => Library.Call(() => Flat.IFCUserData_GetPropertySet(ifc, 99)), "index 99");
                Check.Equal("Property set index out of bounds", e.Message, "message");

                IntPtr set = Flat.IFCUserData_GetPropertySet(ifc, 0);
                Check.Equal("Pset_WallCommon", Flat.IFCUserDataPropertySet_GetName(set), "set name");
                Check.Equal("Pset_WallCommon", Flat.IFCUserDataPropertySet_GetDisplayName(set), "display name");
                Check.Equal(3, Flat.IFCUserDataPropertySet_GetPropertiesCount(set), "properties");
                Check.StartsWith("{", Flat.IFCUserDataPropertySet_ToJSON(set), "set JSON");

                IntPtr tags = Flat.IFCUserDataPropertySet_GetProperty(set, 0);
                Check.Equal(1, Flat.IFCUserDataProperty_GetTypeEnum(tags), "list");
                Check.Equal("a, b", Flat.IFCUserDataProperty_GetValueAsString(tags), "joined");
                Check.True(!Library.Call(() => Flat.IFCUserDataProperty_SetPropertyType(tags, 1)), "same type: false");
                Check.True(Flat.IFCUserDataProperty_SetPropertyType(tags, 0), "single value");
                Check.Equal(0, Flat.IFCUserDataProperty_GetTypeEnum(tags), "now single");
                IntPtr type = Flat.IFCUserDataProperty_GetValueType(tags, 0);
                Check.Equal("IfcLabel", Flat.IFCUserDataValueType_GetIfcType(type), "IFC type");
                Check.Equal(4, Flat.IFCUserDataValueType_GetPrimitiveTypeEnum(type), "string");
                Check.Equal(1, Flat.IFCUserDataValueType_GetComplexComponentsCount(type), "components");
                IntPtr baseType = Flat.IFCUserDataValueType_GetBaseType(type);
                Check.Equal("IfcLabel", Flat.IFCUserDataValueType_GetIfcType(baseType), "no base: itself");
                Flat.IFCUserDataValueType_Delete(baseType);
                Flat.IFCUserDataValueType_Delete(type);
                Flat.IFCUserDataProperty_Delete(tags);

                IntPtr ratio = Flat.IFCUserDataPropertySet_GetPropertyByName(set, "Ratio");
                IntPtr value = Flat.IFCUserDataProperty_GetValue(ratio, 0, 0);
                Check.True(Flat.IFCUserDataValue_SetDoubleValue(value, 0.5), "set 0.5");
                Check.Equal("0.50000000000000000", Flat.IFCUserDataValue_GetAsString(value), "17 decimals");
                Check.Equal(0.5, Flat.IFCUserDataValue_GetAsReal(value), "real");
                IntPtr valueType = Flat.IFCUserDataValue_GetDataType(value);
                Check.Equal(1, Flat.IFCUserDataValueType_GetPrimitiveTypeEnum(valueType), "real type");
                Flat.IFCUserDataValueType_Delete(valueType);
                e = Check.Throws(() => Library.Call(() => Flat.IFCUserDataProperty_GetValue(ratio, 1, 0)), "second value of a single");
                Check.True(e.Message.Length > 0, "reported with its message");
                Flat.IFCUserDataValue_Delete(value);
                Flat.IFCUserDataProperty_Delete(ratio);

                IntPtr known = Flat.IFCUserDataPropertySet_GetPropertyByName(set, "Known");
                IntPtr logical = Flat.IFCUserDataProperty_GetValue(known, 0, 0);
                foreach (int state in new[] { 0, 1, 2 })
                {
                    Flat.IFCUserDataValue_SetLogicalValue(logical, state);
                    Check.Equal(state, Flat.IFCUserDataValue_GetAsLogical(logical), "logical " + state);
                }
                IntPtr sub = Flat.IFCUserDataValue_GetSubValue(logical, 5);
                Check.Equal("unknown", Flat.IFCUserDataValue_GetAsString(sub), "the sub-value is the value");
                Flat.IFCUserDataValue_Delete(sub);
                Flat.IFCUserDataValue_Delete(logical);
                Flat.IFCUserDataProperty_Delete(known);
                Flat.IFCUserDataPropertySet_Delete(set);
                Flat.IFCUserData_Delete(ifc);
            });
        }

        // A primitive type outside the list ("Real", "LOGICAL", "text": the list is exact) is
        // refused with false and a report, and the type stays as it was, so values are still
        // set; so is a name that is no IFC type name. A type left unresolvable in stored data
        // costs the document's JSON only that property's values.
        [Test]
        public static void PrimitiveTypesOutsideTheListAreRefusedAndTheDocumentKeepsItsJson()
        {
            WithDocument(null, userData =>
            {
                Flat.KorvexUserData_SetData(userData, "IfcProperties",
                    IfcData.Replace("<IFC>", "<IfcProperties>").Replace("</IFC>", "</IfcProperties>"));
                IntPtr ifc = Flat.KorvexUserData_GetIfcProperties(userData);
                IntPtr set = Flat.IFCUserData_GetPropertySet(ifc, 0);
                IntPtr ratio = Flat.IFCUserDataPropertySet_GetPropertyByName(set, "Ratio");
                IntPtr type = Flat.IFCUserDataProperty_GetValueType(ratio, 0);
                IntPtr value = Flat.IFCUserDataProperty_GetValue(ratio, 0, 0);
                try
                {
                    foreach (var c in new[]
                             {
                                 new { Name = "IfcReal", Primitive = "Real", Message = "Unknown primitive type: Real" },
                                 new { Name = "IfcReal", Primitive = "LOGICAL", Message = "Unknown primitive type: LOGICAL" },
                                 new { Name = "IfcText", Primitive = "text", Message = "Unknown primitive type: text" },
                                 new { Name = "Ifc Label", Primitive = "string", Message = "Value type is no IFC type name: Ifc Label" },
                                 new { Name = "IfcLabel'),$);#999=IFCWALL(", Primitive = "string",
                                       Message = "Value type is no IFC type name: IfcLabel'),$);#999=IFCWALL(" },
                             })
                    {
                        var e = Check.Throws(() => Library.Call(() => Flat.IFCUserDataValueType_SetType(type, c.Name, c.Primitive)),
                            c.Primitive + " " + c.Name);
                        Check.Equal(c.Message, e.Message, "reported");
                        Check.True(!Flat.IFCUserDataValueType_SetType(type, c.Name, c.Primitive), "answered false");
                        Check.Equal("IfcReal", Flat.IFCUserDataValueType_GetIfcType(type), "the name stays");
                        Check.Equal(1, Flat.IFCUserDataValueType_GetPrimitiveTypeEnum(type), "still real");
                        Check.True(Library.Call(() => Flat.IFCUserDataValue_SetDoubleValue(value, 0.25)), "a value is still set");
                        Check.True(Library.Call(() => Flat.IFCUserDataValue_SetDoubleValue(value, 1)), "and set back");
                    }
                    Reports.Clear();
                    foreach (var primitive in new[] { "int", "integer", "double", "bool", "boolean", "logical", "string", "", "complex", "real" })
                        Flat.IFCUserDataValueType_SetType(type, "IfcReal", primitive);
                    Check.True(Flat.IFCUserDataValueType_SetType(type, "Ifc_Real2", "real"), "a name of letters, digits and _");
                    Check.Equal(0, Reports.Count, "every listed primitive type is taken");
                    Check.True(Flat.IFCUserDataValueType_SetType(type, "IfcReal", "real"), "set back");

                    // A stored type that names no primitive type and has no base (the views
                    // above are over the data it replaces: only deleted from here on).
                    Flat.KorvexUserData_SetData(userData, "IfcProperties",
                        IfcData.Replace("<IFC>", "<IfcProperties>").Replace("</IFC>", "</IfcProperties>")
                               .Replace("PrimitiveType=\"real\"", "PrimitiveType=\"Real\""));
                    string document = Library.Call(() => Flat.KorvexUserData_ToJson(userData));
                    Check.Contains("\"Tags\":{\"display_name\":\"Tags\"", document, "the list keeps its JSON");
                    Check.Contains("\"list_value\":[\"a\",\"b\"]", document, "with its values");
                    Check.Contains("\"nominal_value\":\"true\"", document, "and the logical its value");
                    Check.Contains("\"Ratio\":{\"display_name\":\"Ratio\",\"name\":\"Ratio\",\"type\":\"\"}", document,
                        "the property without a primitive type keeps its name");
                    IntPtr stored = Flat.KorvexUserData_GetIfcProperties(userData);
                    Check.Contains("\"Tags\":{", Library.Call(() => Flat.IFCUserData_ToJSON(stored)), "the IFC data's JSON too");
                    Flat.IFCUserData_Delete(stored);
                }
                finally
                {
                    Flat.IFCUserDataValue_Delete(value);
                    Flat.IFCUserDataValueType_Delete(type);
                    Flat.IFCUserDataProperty_Delete(ratio);
                    Flat.IFCUserDataPropertySet_Delete(set);
                    Flat.IFCUserData_Delete(ifc);
                }
            });
        }

        sealed class ValueCase
        {
            public string Primitive;
            public string IfcType;
            public string Text;   // set as text
            public bool Stored;
            public string Json;   // the value's JSON afterwards
        }

        // A value set as text reads back as that text, and its JSON follows the value's
        // primitive type; a complex value takes no text.
        [Test]
        public static void ValuesSetAsTextAndTheirJsonByPrimitiveType()
        {
            foreach (var c in new[]
                     {
                         new ValueCase { Primitive = "real", IfcType = "IfcLengthMeasure", Text = "2.5", Stored = true, Json = "2.5\n" },
                         new ValueCase { Primitive = "string", IfcType = "IfcLabel", Text = "a \"quoted\" č", Stored = true, Json = "\"a \\\"quoted\\\" \\u010d\"\n" },
                         new ValueCase { Primitive = "logical", IfcType = "IfcLogical", Text = "unknown", Stored = true, Json = "\"unknown\"\n" },
                         new ValueCase { Primitive = "integer", IfcType = "IfcInteger", Text = "-42", Stored = true, Json = "-42\n" },
                         new ValueCase { Primitive = "complex", IfcType = "IfcComplexNumber", Text = "1", Stored = false, Json = "\"old\"\n" },
                     })
            {
                WithDocument(null, userData =>
                {
                    Flat.KorvexUserData_SetData(userData, "IfcProperties",
                                                "<IfcProperties><IFCPropertySet><Name>P</Name><IFCProperty><Name>V</Name>" +
                                                "<IFCValueType PrimitiveType=\"" + c.Primitive + "\">" + c.IfcType + "</IFCValueType>" +
                                                "<NominalValue>old</NominalValue></IFCProperty></IFCPropertySet></IfcProperties>");
                    IntPtr ifc = Flat.KorvexUserData_GetIfcProperties(userData);
                    IntPtr set = Flat.IFCUserData_GetPropertySet(ifc, 0);
                    IntPtr property = Flat.IFCUserDataPropertySet_GetProperty(set, 0);
                    IntPtr value = Flat.IFCUserDataProperty_GetValue(property, 0, 0);
                    try
                    {
                        Check.Equal(c.Stored, Library.Call(() => Flat.IFCUserDataValue_SetValue(value, c.Text)), c.Primitive + ": stored");
                        Check.Equal(c.Stored ? c.Text : "old", Flat.IFCUserDataValue_GetAsString(value), c.Primitive + ": text");
                        Check.Equal(c.Json, Library.Call(() => Flat.IFCUserDataValue_ToJSON(value)), c.Primitive + ": JSON");
                    }
                    finally
                    {
                        Flat.IFCUserDataValue_Delete(value);
                        Flat.IFCUserDataProperty_Delete(property);
                        Flat.IFCUserDataPropertySet_Delete(set);
                        Flat.IFCUserData_Delete(ifc);
                    }
                });
            }
        }

        static long ResidentKilobytes() { return Memory.HeldKilobytes(); }

        // A wrapper as .NET code writes it: each handle an IDisposable, a view returned from a
        // using block around its document.
        sealed class UserDataDocument : IDisposable
        {
            IntPtr handle;
            readonly bool owned;

            public UserDataDocument(string xml)
            {
                handle = Flat.KorvexUserData_Create();
                owned = true;
                Check.Equal(0, Flat.KorvexUserData_ReadFromMemory(handle, xml), "read");
            }

            public UserDataDocument(IntPtr record) { handle = Flat.TElementInfo_GetUserData(record); }

            public PropertiesView GetProperties() { return new PropertiesView(Flat.KorvexUserData_GetProperties(handle)); }
            public IfcSetView GetIfcSet(string name)
            {
                IntPtr ifc = Flat.KorvexUserData_GetIfcProperties(handle);
                try { return new IfcSetView(Flat.IFCUserData_GetPropertySetByName(ifc, name)); }
                finally { Flat.IFCUserData_Delete(ifc); }
            }

            public void Dispose()
            {
                if (owned)
                    Flat.KorvexUserData_Delete(handle);
                handle = IntPtr.Zero;
            }
        }

        sealed class PropertiesView : IDisposable
        {
            IntPtr handle;
            public PropertiesView(IntPtr view) { Check.True(view != IntPtr.Zero, "properties view"); handle = view; }
            public string this[string name] { get { return Flat.KorvexXMLProperties_GetUniquePropertyValue(handle, name); } }
            public bool Set(string name, string value) { return Flat.KorvexXMLProperties_SetUniquePropertyValue(handle, name, value); }
            public void Dispose() { Flat.KorvexXMLProperties_Delete(handle); handle = IntPtr.Zero; }
        }

        sealed class IfcSetView : IDisposable
        {
            IntPtr handle;
            public IfcSetView(IntPtr view) { Check.True(view != IntPtr.Zero, "set view"); handle = view; }
            public string Name { get { return Flat.IFCUserDataPropertySet_GetName(handle); } }
            public string AddProperty(string name)
            {
                IntPtr property = Flat.IFCUserDataPropertySet_GetPropertyByName(handle, name);
                if (property == IntPtr.Zero)
                    return null;
                try { return Flat.IFCUserDataProperty_GetName(property); }
                finally { Flat.IFCUserDataProperty_Delete(property); }
            }
            public void Dispose() { Flat.IFCUserDataPropertySet_Delete(handle); handle = IntPtr.Zero; }
        }

        const string Wall =
            "<KorvexUserData><Properties><Unique><color>red</color></Unique></Properties>" +
            "<CustomProperties><IfcProperties><IFCPropertySet><Name>Pset_Wall</Name></IFCPropertySet></IfcProperties>" +
            "</CustomProperties></KorvexUserData>";

        static PropertiesView LoadProperties(string xml)
        {
            using (var document = new UserDataDocument(xml))
                return document.GetProperties();
        }

        static IfcSetView LoadSet(string xml, string name)
        {
            using (var document = new UserDataDocument(xml))
                return document.GetIfcSet(name);
        }

        [Test]
        public static void ViewsReturnedFromAUsingBlockKeepTheirDocument()
        {
            Reports.Clear();
            using (PropertiesView properties = LoadProperties(Wall))
            {
                Check.Equal("red", properties["color"], "read after the document's Dispose");
                Check.True(properties.Set("color", "blue"), "written after the document's Dispose");
                Check.Equal("blue", properties["color"], "read back");
            }
            using (IfcSetView set = LoadSet(Wall, "Pset_Wall"))
            {
                Check.Equal("Pset_Wall", set.Name, "set of the IFC properties");
                Check.Equal("Width", set.AddProperty("Width"), "property added to it");
            }
            Check.Equal(0, Reports.Count, "reports");
        }

        [Test]
        public static void ViewsOfARecordFailOnceTheRecordIsGone()
        {
            IntPtr record = Records.Shim_NewRecord(Records.Wall, "w1");
            Check.True(record != IntPtr.Zero, "record");
            PropertiesView properties;
            IfcSetView set;
            using (var document = new UserDataDocument(record))
            {
                Check.Equal(0, Flat.KorvexUserData_ReadFromMemory(Flat.TElementInfo_GetUserData(record), Wall), "read");
                properties = document.GetProperties();
                set = document.GetIfcSet("Pset_Wall");
            }
            Check.Equal("red", properties["color"], "read while the record lives");
            Records.Shim_DeleteRecord(record); // the callback that was handed the record returned
            Reports.Clear();
            using (properties)
            using (set)
            {
                Check.Equal(null, properties["color"], "read of a gone record");
                Check.True(!properties.Set("color", "blue"), "write to a gone record");
                Check.Equal(null, set.Name, "set of a gone record");
                Check.Equal(null, set.AddProperty("Width"), "property of a gone record");
                var messages = Reports.Take();
                Check.Equal(4, messages.Count, "one report a call");
                Check.True(messages.All(m => m == "The object this handle views was deleted"), string.Join("; ", messages));
            }
        }

        [Test]
        public static void ViewsGiveTheirMemoryBack()
        {
            IntPtr ifc = Flat.IFCUserData_Create();
            IntPtr set = Flat.IFCUserData_GetPropertySetByName(ifc, "S");
            IntPtr property = Flat.IFCUserDataPropertySet_GetPropertyByName(set, "P");
            Action round = () =>
            {
                IntPtr view = Flat.IFCUserDataPropertySet_GetPropertyByName(set, "P");
                IntPtr value = Flat.IFCUserDataProperty_GetValue(view, 0, 0);
                IntPtr type = Flat.IFCUserDataValue_GetDataType(value);
                Flat.IFCUserDataValueType_Delete(type);
                Flat.IFCUserDataValue_Delete(value);
                Flat.IFCUserDataProperty_Delete(view);
            };
            for (int i = 0; i < 1000; ++i)
                round();
            long before = ResidentKilobytes();
            for (int i = 0; i < 100000; ++i)
                round();
            long grown = ResidentKilobytes() - before;
            Check.True(grown <= 1024, "resident memory grew by " + grown + " kB");
            Flat.IFCUserDataProperty_Delete(property);
            Flat.IFCUserDataPropertySet_Delete(set);
            Flat.IFCUserData_Delete(ifc);
        }
    }
}
