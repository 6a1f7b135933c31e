// A stand-in signer program: replays the script file it is given, so tests decide what a
// signer prints, where, in which pieces and with which exit code. One command a line:
//   out TEXT    TEXT to standard output, then a flush
//   err TEXT    TEXT to standard error, then a flush
//   pause MS    waits MS milliseconds (the reader then sees what came before on its own)
//   exit CODE   ends with CODE (the end of the script ends with 0)
// TEXT takes the escapes \n, \r, \t, \\ and \xHH (any byte). Empty lines and lines
// beginning with "#" are skipped.

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

namespace
{
bool IsHexPair(const std::string& text, size_t at)
{
    return at + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[at])) &&
           std::isxdigit(static_cast<unsigned char>(text[at + 1]));
}

std::string Unescape(const std::string& text)
{
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] != '\\' || i + 1 == text.size())
        {
            bytes += text[i];
            continue;
        }
        const char kind = text[++i];
        if (kind == 'n')
            bytes += '\n';
        else if (kind == 'r')
            bytes += '\r';
        else if (kind == 't')
            bytes += '\t';
        else if (kind == 'x' && IsHexPair(text, i + 1))
        {
            bytes += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        }
        else
            bytes += kind;
    }
    return bytes;
}

void Write(FILE* stream, const std::string& bytes)
{
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: signer_output_standin SCRIPT\n";
        return 64;
    }
    std::ifstream script(argv[1], std::ios::binary);
    if (!script)
    {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 66;
    }
    std::string line;
    while (std::getline(script, line))
    {
        const size_t blank = line.find(' ');
        const std::string command = line.substr(0, blank);
        const std::string argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (command.empty() || command[0] == '#')
            continue;
        if (command == "out")
            Write(stdout, Unescape(argument));
        else if (command == "err")
            Write(stderr, Unescape(argument));
        else if (command == "pause")
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argument.c_str())));
        else if (command == "exit")
            return std::atoi(argument.c_str());
        else
        {
            std::cerr << "unknown command " << command << "\n";
            return 65;
        }
    }
    return 0;
}
