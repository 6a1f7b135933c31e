// Reads one IFC file with IFC++ (the peer of run_step_bench.sh) and prints the entities it
// holds and the seconds the read took; given a second path, it then writes the model there
// with IFC++'s writer and prints the seconds of that too.
//   ifcpp_bench <file.ifc> [written.ifc]
#include <ifcpp/model/BuildingModel.h>
#include <ifcpp/reader/ReaderSTEP.h>
#include <ifcpp/writer/WriterSTEP.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace
{
// IFC++ reports failures through its message callback only.
void PrintMessage(void*, shared_ptr<StatusCallback::Message> message)
{
    if (message->m_message_type == StatusCallback::MESSAGE_TYPE_ERROR ||
        message->m_message_type == StatusCallback::MESSAGE_TYPE_WARNING)
    {
        const std::wstring& text = message->m_message_text;
        std::fprintf(stderr, "ifc++: %s\n", std::string(text.begin(), text.end()).c_str());
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3)
    {
        std::fprintf(stderr, "usage: ifcpp_bench <file.ifc> [written.ifc]\n");
        return 2;
    }
    const std::string path = argv[1];
    const auto start = std::chrono::steady_clock::now();
    shared_ptr<BuildingModel> model(new BuildingModel());
    shared_ptr<ReaderSTEP> reader(new ReaderSTEP());
    reader->setMessageCallBack(nullptr, &PrintMessage);
    model->setMessageCallBack(nullptr, &PrintMessage);
    // Its file entry opens nothing under this platform's wide paths: the bytes go in as a
    // string, read as loadModelFromFile reads them.
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    reader->loadModelFromString(content, model);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double writeSeconds = 0;
    if (argc == 3)
    {
        const auto writeStart = std::chrono::steady_clock::now();
        std::stringstream text;
        WriterSTEP writer;
        writer.writeModelToStream(text, model);
        std::ofstream out(argv[2], std::ios::binary);
        out << text.rdbuf();
        writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - writeStart).count();
    }
    std::printf("%zu %.3f %.3f\n", model->getMapIfcEntities().size(), seconds, writeSeconds);
    return 0;
}
