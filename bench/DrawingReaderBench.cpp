// Reading a drawing of 100,000 elements into the drawing model (CDocumentXMLParser, which
// also checks the nesting depth and reads path data, colours and transformations) against
// a bare TinyXML load of the same file. Run bench/drawing_ratio.sh for the ratio.
//
// DrawingReader_PerMB reads real and hostile drawings of 0.1, 1 and 10 MB, each reporting
// its time per MB: reading costs time in proportion to the file, so each kind's time per MB
// stays flat from the smallest to the largest. Run bench/drawing_per_mb.sh for the table.
//
// XmlReaders_EntityAmplification reads the fuzz target's finding (8 KB whose entity
// references would expand to 5.2 MB) with the drawing and the library readers, which refuse
// it before the text is made; LibraryReader_Ampersands reads ill-formed libraries of 0.16
// and 1.6 MB, a document type and then a "&" that refers to nothing again and again, in time
// in proportion to the file. bench/drawing_ratio.sh prints both beside the large drawing.

#include "CUtils.h"
#include "KorvexBuiltPaths.h"
#include "cadastre/VfkData.h"
#include "cadastre/VfkParser.h"
#include "documents/MaterialXMLParser.h"
#include "documents/XMLParser.h"
#include "ui/MKXProgressListener.h"
#include "xml/KXXMLUtils.h"

#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <unistd.h>

namespace
{
constexpr int kElements = 100000;

// The scratch folder of the generated drawings, removed when the program ends.
const std::string& ScratchFolder()
{
    static const std::string folder = []
    {
        char pattern[] = "/tmp/korvex-drawing-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            std::abort();
        static const std::string created = pattern;
        std::atexit([] { std::filesystem::remove_all(created); });
        return created;
    }();
    return folder;
}

// A drawing of the kind the cadastre conversion writes: layers of paths, lines, polylines,
// circles and texts with pens, colours and a few transformations.
const std::string& DrawingPath()
{
    static const std::string path = []
    {
        const std::string file = ScratchFolder() + "/plan.svg";
        std::ofstream out(file, std::ios::binary);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
               "origin=\"-745000 -1045000\" units=\"0.001\">\n";
        int written = 0;
        for (int layer = 0; written < kElements; ++layer)
        {
            out << "<g id=\"L" << layer << "\" layer=\"" << layer << "\" ACColor=\"" << layer % 256
                << ",0,0\">\n";
            ++written;
            for (int i = 0; i < 999 && written < kElements; ++i, ++written)
            {
                const double x = (layer * 1000 + i) * 0.25;
                switch (i % 5)
                {
                case 0:
                    out << "<path d=\"M " << x << " 10.5 L " << x + 3.25 << " 12 L " << x + 1 << " 17.75 Z M " << x
                        << " 20 a 2 2 0 0 1 4 0\" stroke=\"black\" stroke-width=\"0.18\" ACpen=\"3\" ACline=\"1\"/>\n";
                    break;
                case 1:
                    out << "<line x1=\"" << x << "\" y1=\"1.5\" x2=\"" << x + 10 << "\" y2=\"-4.25\" style=\"stroke:red;"
                        << "stroke-width:0.25\"/>\n";
                    break;
                case 2:
                    out << "<polyline points=\"" << x << ",0 " << x + 1 << ",2.5 " << x + 2 << ",0 " << x + 3
                        << ",2.5\" fill=\"none\" stroke=\"#0080FF\"/>\n";
                    break;
                case 3:
                    out << "<circle cx=\"" << x << "\" cy=\"7\" r=\"0.5\" fill=\"teal\"/>\n";
                    break;
                default:
                    out << "<text x=\"" << x << "\" y=\"3\" font-size=\"1.8\" font-family=\"Arial\" "
                        << "text-anchor=\"middle\" transform=\"rotate(30 " << x << " 3)\">" << layer << "/" << i
                        << "</text>\n";
                    break;
                }
            }
            out << "</g>\n";
        }
        out << "</svg>\n";
        return file;
    }();
    return path;
}

void DrawingReader_Model(benchmark::State& state)
{
    const std::wstring path = CUtils::StringUTF8ToWstring(DrawingPath());
    for (auto _ : state)
    {
        CKXDummyProgressListener listener;
        CDocumentXMLParser parser(path, listener);
        if (parser.GetDocuments().size() != 1 || parser.GetDocuments()[0]->allElements.size() < kElements - 200)
            state.SkipWithError("the drawing was not read");
        benchmark::DoNotOptimize(parser.GetDocuments().data());
    }
}

void DrawingReader_TinyXml(benchmark::State& state)
{
    const std::string path = DrawingPath();
    for (auto _ : state)
    {
        TiXmlDocument document(path.c_str());
        if (!document.LoadFile())
            state.SkipWithError("TinyXML did not load the drawing");
        benchmark::DoNotOptimize(document.RootElement());
    }
}

// ---- Time per MB of real and hostile drawings -------------------------------------------

// One element of each shape of the dialect, as the cadastre conversion writes them.
std::string PlanElements(int at)
{
    const std::string x = std::to_string(at * 0.25);
    return "<path d=\"M " + x + " 10.5 L " + x + " 12 L 1 17.75 Z a 2 2 0 0 1 4 0\" stroke=\"black\" "
           "stroke-width=\"0.18\" ACpen=\"3\" ACline=\"1\"/>\n<line x1=\"" + x + "\" y1=\"1.5\" x2=\"4\" "
           "y2=\"-4.25\" style=\"stroke:red;stroke-width:0.25\"/>\n<polyline points=\"" + x + ",0 1,2.5 2,0\" "
           "fill=\"none\" stroke=\"#0080FF\"/>\n<circle cx=\"" + x + "\" cy=\"7\" r=\"0.5\" fill=\"teal\"/>\n"
           "<text x=\"" + x + "\" y=\"3\" font-size=\"1.8\" transform=\"rotate(30 1 3)\">" + std::to_string(at) +
           "</text>\n";
}

// The drawing the cadastre conversion writes from the real VFK sample: its elements.
const std::string& SampleElements()
{
    static const std::string elements = []
    {
        const std::string source = std::string(KORVEX_REAL_DATA) + "/vfk/bylany.vfk";
        const std::string drawing = ScratchFolder() + "/bylany.svg";
        VfkData data;
        if (!VfkParser::Parse(CUtils::StringUTF8ToWstring(source), data, nullptr) ||
            !VfkParser::WriteSvg(data, CUtils::StringUTF8ToWstring(drawing), 1000, false, 0.0, 0.0))
            std::abort();
        std::ifstream in(drawing, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string svg = text.str();
        const size_t open = svg.find('>', svg.find("<svg")) + 1;
        return svg.substr(open, svg.rfind("</svg>") - open);
    }();
    return elements;
}

std::string NumberedAttributes(int count, const char* prefix)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += std::string(" ") + prefix + std::to_string(i) + "=\"" + std::to_string(i % 10) + "\"";
    return text;
}

// A line in groups nested as deeply as a drawing may nest them.
const std::string& DeepGroup()
{
    static const std::string group = []
    {
        std::string g;
        for (int depth = 0; depth < KXXMLUtils::MaxNestingDepth - 6; ++depth)
            g += "<g>";
        g += "<line x1=\"1\"/>";
        for (int depth = 0; depth < KXXMLUtils::MaxNestingDepth - 6; ++depth)
            g += "</g>";
        return g + "\n";
    }();
    return group;
}

struct DrawingKind
{
    const char* name;
    bool drawing;          // the reader gives its drawing (else it refuses the file, or TinyXML
                           // stops at the document type's internal subset, as it always has)
    std::string head;      // before the repeated piece
    std::string (*piece)(int);
    std::string tail;
};

const std::vector<DrawingKind>& Kinds()
{
    static const std::string attributes = NumberedAttributes(CDocumentXMLParser::MaxDrawingAttributes - 2, "a");
    static const std::string namespaces = NumberedAttributes(200, "xmlns:n");
    static const std::vector<DrawingKind> kinds = {
        // The dialect's shapes in layers, as a plan has them.
        {"plan", true, "<svg origin=\"-745000 -1045000\" units=\"0.001\"><g id=\"L\" layer=\"1\">",
         [](int i) { return PlanElements(i); }, "</g></svg>"},
        // The real cadastral sample's drawing, its elements repeated.
        {"cadastre", true, "<svg xmlns=\"http://www.w3.org/2000/svg\">", [](int) { return SampleElements(); },
         "</svg>"},
        // Every element at the attribute bound.
        {"attributes", true, "<svg>",
         [](int i) { return "<line x1=\"" + std::to_string(i) + "\" y1=\"1\"" + attributes + "/>\n"; }, "</svg>"},
        // The same, and one element past the bound at the end.
        {"attributes-past-bound", false, "<svg>",
         [](int i) { return "<line x1=\"" + std::to_string(i) + "\" y1=\"1\"" + attributes + "/>\n"; },
         "<line" + NumberedAttributes(CDocumentXMLParser::MaxDrawingAttributes + 1, "b") + "/></svg>"},
        // The deepest nesting there may be, again and again.
        {"nesting", true, "<svg>", [](int) { return DeepGroup(); }, "</svg>"},
        // Attribute defaults of the document type for every element.
        {"defaults", false,
         "<!DOCTYPE svg [<!ATTLIST line" + [] {
             std::string d;
             for (int i = 0; i < 250; ++i)
                 d += " d" + std::to_string(i) + " CDATA \"1\"";
             return d;
         }() + ">]><svg>",
         [](int) { return std::string("<line/><line/><line/><line/><line/><line/><line/><line/>\n"); }, "</svg>"},
        // Elements declaring 200 namespaces each, with prefixed names.
        {"namespaces", true, "<svg xmlns:p=\"urn:p\">",
         [](int i) { return "<p:g" + namespaces + " p:a=\"" + std::to_string(i) + "\"><p:x/><p:x/></p:g>\n"; },
         "</svg>"},
        // An entity of text referenced again and again, expanding beyond its bound.
        {"entity-expansion", false, "<!DOCTYPE svg [<!ENTITY a \"" + std::string(4000, 'A') + "\">]><svg><text>",
         [](int) { return std::string("&a;&a;&a;&a;&a;&a;&a;&a;\n"); }, "</text></svg>"},
        // An entity of markup referenced again and again.
        {"entities", false,
         "<!DOCTYPE svg [<!ENTITY e \"<g><line x1='1'/><circle cx='2' cy='2' r='1'/></g>\">]><svg>",
         [](int) { return std::string("&e;&e;&e;&e;&e;&e;&e;&e;\n"); }, "</svg>"},
    };
    return kinds;
}

// The drawing of that kind of at least that many bytes, written once.
const std::string& KindPath(size_t kind, size_t bytes)
{
    static std::map<std::pair<size_t, size_t>, std::string> paths;
    std::string& path = paths[{kind, bytes}];
    if (!path.empty())
        return path;
    const DrawingKind& k = Kinds()[kind];
    path = ScratchFolder() + "/" + k.name + "-" + std::to_string(bytes) + ".svg";
    std::string text = k.head;
    for (int i = 0; text.size() + k.tail.size() < bytes; ++i)
        text += k.piece(i);
    text += k.tail;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

void DrawingReader_PerMB(benchmark::State& state)
{
    const size_t kind = static_cast<size_t>(state.range(0));
    const size_t bytes = static_cast<size_t>(state.range(1)) * 1000;
    const std::string& path = KindPath(kind, bytes);
    const double megabytes = static_cast<double>(std::filesystem::file_size(path)) / 1e6;
    const std::wstring wide = CUtils::StringUTF8ToWstring(path);
    for (auto _ : state)
    {
        CKXDummyProgressListener listener;
        CDocumentXMLParser parser(wide, listener);
        if (parser.GetDocuments().empty() == Kinds()[kind].drawing)
            state.SkipWithError("the drawing was not read as expected");
        benchmark::DoNotOptimize(parser.GetDocuments().data());
    }
    state.SetLabel(Kinds()[kind].name);
    state.counters["MB"] = megabytes;
    state.counters["s_per_MB"] =
        benchmark::Counter(megabytes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void PerMBArguments(benchmark::internal::Benchmark* benchmark)
{
    for (size_t kind = 0; kind < Kinds().size(); ++kind)
        for (const int64_t kilobytes : {100, 1000, 10000})
            benchmark->Args({static_cast<int64_t>(kind), kilobytes});
}
// The fuzz target's finding, read by the drawing reader (range 0) or the library reader.
void XmlReaders_EntityAmplification(benchmark::State& state)
{
    const std::wstring path = CUtils::StringUTF8ToWstring(
        std::string(KORVEX_REAL_DATA) + "/../fuzz/xml/entity_text_expanding_beyond_the_bound.xml");
    for (auto _ : state)
    {
        CKXDummyProgressListener listener;
        bool read = false;
        if (state.range(0) == 0)
            read = !CDocumentXMLParser(path, listener).GetDocuments().empty();
        else
            read = CMaterialXMLParser().Parse(path, listener) != nullptr;
        if (read)
            state.SkipWithError("the document was read");
    }
    state.SetLabel(state.range(0) == 0 ? "drawing" : "library");
}

// A library of that many kilobytes: a document type, then a material whose name is "&x"
// again and again (nothing a reference ends), read as libraries are read.
void LibraryReader_Ampersands(benchmark::State& state)
{
    const size_t bytes = static_cast<size_t>(state.range(0)) * 1000;
    const std::string path = ScratchFolder() + "/ampersands-" + std::to_string(bytes) + ".xml";
    if (!std::filesystem::exists(path))
    {
        std::string text = "<!DOCTYPE AttributeSet [<!ENTITY e \"x\">]><AttributeSet><Materials><Material Name=\"";
        while (text.size() < bytes)
            text += "&x";
        std::ofstream(path, std::ios::binary) << text << "\"/></Materials></AttributeSet>";
    }
    const std::wstring wide = CUtils::StringUTF8ToWstring(path);
    for (auto _ : state)
    {
        CKXDummyProgressListener listener;
        CMaterialXMLParser library;
        benchmark::DoNotOptimize(library.Parse(wide, listener));
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
} // namespace

BENCHMARK(DrawingReader_Model)->Unit(benchmark::kMillisecond);
BENCHMARK(XmlReaders_EntityAmplification)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(LibraryReader_Ampersands)->Arg(160)->Arg(1600)->Unit(benchmark::kMillisecond);
BENCHMARK(DrawingReader_TinyXml)->Unit(benchmark::kMillisecond);
BENCHMARK(DrawingReader_PerMB)->Apply(PerMBArguments)->Unit(benchmark::kMillisecond);
