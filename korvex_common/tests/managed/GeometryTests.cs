// Geometry, the thermal conversion and material libraries through the flat interface.
using System;
using System.IO;
using System.Text;

namespace Korvex.ManagedTests
{
    [Group("Geometry")]
    static class GeometryTests
    {
        static Point3DKX P(double x, double y, double z) { return new Point3DKX { x = x, y = y, z = z }; }

        [Test]
        public static void PathBoxesAreCachedUntilAskedToRecompute()
        {
            IntPtr path = Flat.Path3D_Create();
            foreach (var point in new[] { P(1, 2, 3), P(-1, 5, 0) })
            {
                var copy = point;
                Flat.Path3D_Append(path, ref copy);
            }
            var box = new AABB();
            Flat.Path3D_GetAABB(path, false, ref box);
            Check.Equal(-1.0, box.min.x, "min x");
            Check.Equal(5.0, box.max.y, "max y");
            Check.Equal(3.0, box.max.z, "max z");
            var far = P(10, 0, 0);
            Flat.Path3D_Append(path, ref far);
            Flat.Path3D_GetAABB(path, false, ref box);
            Check.Equal(1.0, box.max.x, "cached box kept");
            Flat.Path3D_GetAABB(path, true, ref box);
            Check.Equal(10.0, box.max.x, "recomputed box");
            Check.Equal(0L, box.word, "word after a recomputation");
            var point2 = new Point3DKX();
            Flat.Path3D_GetPoint(path, 2, ref point2);
            Check.Equal(10.0, point2.x, "third point");
            Check.Equal(3, Flat.Path3D_GetPointCount(path), "points");
            Flat.Path3D_Reset(path);
            Check.Equal(0, Flat.Path3D_GetPointCount(path), "reset");
            Flat.Path3D_Delete(path);
            Flat.Path3D_Delete(IntPtr.Zero);
        }

        [Test]
        public static void PolygonsAndShapesHoldCopies()
        {
            IntPtr polygon = Flat.Poly3D_Create();
            var box = new AABB { word = 7 };
            Flat.Poly3D_GetAABB(polygon, ref box);
            Check.Equal(double.MaxValue, box.min.x, "empty box minimum");
            Check.Equal(-double.MaxValue, box.max.z, "empty box maximum");
            Check.Equal(0L, box.word, "empty box word");

            IntPtr outline = Flat.Path3D_Create();
            foreach (var point in new[] { P(0, 0, 0), P(2, 0, 0), P(2, 1, 0) })
            {
                var copy = point;
                Flat.Path3D_Append(outline, ref copy);
            }
            Flat.Poly3D_SetOutline(polygon, outline);
            Flat.Poly3D_AppendHole(polygon, outline);
            Flat.Path3D_Reset(outline);
            Check.Equal(3, Flat.Path3D_GetPointCount(Flat.Poly3D_GetOutline(polygon)), "outline is a copy");
            Check.Equal(1, Flat.Poly3D_GetHolesCount(polygon), "holes");
            Check.Equal(3, Flat.Path3D_GetPointCount(Flat.Poly3D_GetHole(polygon, 0)), "hole is a copy");
            var normal = P(0, 0, 1);
            Flat.Poly3D_SetNormal(polygon, ref normal);
            var read = new Point3DKX();
            Flat.Poly3D_GetNormal(polygon, ref read);
            Check.Equal(1.0, read.z, "normal");

            IntPtr shape = Flat.Shape3D_Create();
            Flat.Shape3D_AddFace(shape, polygon);
            Check.Equal(1, Flat.Shape3D_GetFacesCount(shape), "faces");
            string json = Flat.Shape3D_ToJson(shape);
            Check.StartsWith("{\"faces\":[{\"flags\":0,\"holes\":[[{", json, "shape JSON");
            Check.True(json.EndsWith("}\n"), "closing line feed");
            // A coordinate or normal that is no number has no JSON: refused with a report,
            // never written as null (read back as 0) or 1e+9999 (read back by nobody).
            foreach (var c in new[]
                     {
                         new { Normal = P(0, 0, double.NaN), Message = "JSON cannot hold the number NaN" },
                         new { Normal = P(double.PositiveInfinity, 0, 1), Message = "JSON cannot hold the number infinity" },
                         new { Normal = P(0, double.NegativeInfinity, 1), Message = "JSON cannot hold the number -infinity" },
                     })
            {
                IntPtr odd = Flat.Shape3D_Create();
                IntPtr face = Flat.Poly3D_Create();
                var faceNormal = c.Normal;
                Flat.Poly3D_SetNormal(face, ref faceNormal);
                Flat.Shape3D_AddFace(odd, face);
                string written = "not called";
                var e = Check.Throws(() => Library.Call(() => written = Flat.Shape3D_ToJson(odd)), c.Message);
                Check.Equal(c.Message, e.Message, "reported");
                Check.Equal(null, written, "no text");
                Flat.Poly3D_Delete(face);
                Flat.Shape3D_Delete(odd);
            }

            IntPtr record = Records.Shim_NewRecord(Records.Wall, "W1");
            try
            {
                IntPtr geometry = Flat.TElementInfo_GetGeometry(record);
                Flat.Geometry_AddShape(geometry, shape);
                Flat.Shape3D_AddFace(shape, polygon);
                Check.Equal(1, Flat.Geometry_GetShapesCount(geometry), "shapes");
                Check.Equal(1, Flat.Shape3D_GetFacesCount(Flat.Geometry_GetShape(geometry, 0)), "stored shape is a copy");
                Check.Contains("\"shapes\":[{", Records.Json(record), "record geometry");
                var cases = new[]
                {
                    new { What = "Geometry_GetShape", Call = (Func<IntPtr>)(() => Flat.Geometry_GetShape(geometry, 1)) },
                    new { What = "Shape3D_GetFace", Call = (Func<IntPtr>)(() => Flat.Shape3D_GetFace(shape, -1)) },
                    new { What = "Poly3D_GetHole", Call = (Func<IntPtr>)(() => Flat.Poly3D_GetHole(polygon, 1)) },
                };
                foreach (var c in cases)
                {
                    IntPtr result = IntPtr.Zero;
                    var e = Check.Throws(() => result = Library.Call(c.Call), c.What);
                    Check.Equal("Index out of range", e.Message, c.What);
                    Check.Equal(IntPtr.Zero, result, c.What + " result");
                }
                var point = new Point3DKX { x = 42 };
                Check.Throws(() => Library.Call(() => Flat.Path3D_GetPoint(outline, 0, ref point)), "Path3D_GetPoint");
                Check.Equal(42.0, point.x, "point unchanged");
            }
            finally
            {
                Records.Shim_DeleteRecord(record);
            }
            Flat.Shape3D_Delete(shape);
            Flat.Poly3D_Delete(polygon);
            Flat.Path3D_Delete(outline);
        }

        [Test]
        public static void ThermalConversionOfNothing()
        {
            Check.Equal(0, Library.Call(() => Flat.GC_Compute()), "GC_Compute");
        }

        [Test]
        public static void MaterialLibrariesGiveTheirUserData()
        {
            IntPtr parser = Flat.CMaterialXMLParser_Create();
            try
            {
                Check.Equal(-1, Flat.CMaterialXMLParser_Parse(parser, Fixture.Path("missing.xml")), "missing file");
                string file = Fixture.Path("library.xml");
                File.WriteAllText(file,
                    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><AttributeSet Version=\"2\"><Composites>" +
                    "<CompositeWall><korvexID>k-1</korvexID><Name>Wall</Name><Comments>Outer wall</Comments></CompositeWall>" +
                    "<CompositeWall><korvexID>k-2</korvexID><Name>Inner</Name><Comments>Inner wall</Comments></CompositeWall>" +
                    "</Composites></AttributeSet>", new UTF8Encoding(false));
                Check.Equal(0, Library.Call(() => Flat.CMaterialXMLParser_Parse(parser, file)), "library read");
                IntPtr userData = Flat.KorvexUserData_Create();
                try
                {
                    IntPtr properties = Flat.KorvexUserData_GetProperties(userData);
                    Flat.KorvexXMLProperties_SetUniquePropertyValue(properties, "full_description", "before");
                    Check.True(!Flat.CMaterialXMLParser_GetUserData(parser, "Composites/Missing", userData), "missing second segment");
                    Check.Equal("before", Flat.KorvexXMLProperties_GetUniquePropertyValue(properties, "full_description"), "unchanged");
                    Check.True(Library.Call(() => Flat.CMaterialXMLParser_GetUserData(parser, "Composites/CompositeWall[1]", userData)), "second wall");
                    Check.Equal("Inner wall", Flat.KorvexXMLProperties_GetUniquePropertyValue(properties, "full_description"), "its description");
                    Flat.KorvexXMLProperties_Delete(properties);
                }
                finally
                {
                    Flat.KorvexUserData_Delete(userData);
                }
            }
            finally
            {
                Flat.CMaterialXMLParser_Delete(parser);
            }
        }
    }
}
