// Reading a drawing of 100,000 elements into the drawing model (CDocumentXMLParser, which
// also checks the nesting depth and reads path data, colours and transformations) against
// a bare TinyXML load of the same file. Run bench/drawing_ratio.sh for the ratio.

#include "CUtils.h"
#include "MKXProgressListener.h"
#include "documents/XMLParser.h"

#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
constexpr int kElements = 100000;

// A drawing of the kind the cadastre conversion writes: layers of paths, lines, polylines,
// circles and texts with pens, colours and a few transformations.
const std::string& DrawingPath()
{
    static const std::string path = []
    {
        char folder[] = "/tmp/korvex-drawing-bench-XXXXXX";
        if (mkdtemp(folder) == nullptr)
            std::abort();
        static const std::string created = folder;
        std::atexit([] { std::filesystem::remove_all(created); });
        const std::string file = created + "/plan.svg";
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
} // namespace

BENCHMARK(DrawingReader_Model)->Unit(benchmark::kMillisecond);
BENCHMARK(DrawingReader_TinyXml)->Unit(benchmark::kMillisecond);
