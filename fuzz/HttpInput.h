#pragma once
// The checks of the HTTP fuzz target, shared with the regression test that replays its
// findings: message heads and bodies (Content-Length and chunked) read by HTTPInputStream
// from an in-memory connection, the way the server reads requests and the client responses.
//
// The first byte chooses the reader's side (request method) and limits; the rest is the
// bytes on the connection.

#include "Exceptions.h"
#include "Network/HTTPHeaders.h"
#include "Network/HTTPInputStream.h"
#include "streams/StringStreams.h"

#include <cstddef>
#include <string>

namespace KorvexFuzz
{
// Messages read from one connection at most.
constexpr int HttpMaxMessages = 16;

// "" when the head's fields, written out (as a sender writes them after its start line),
// read back as the same fields; else what went wrong.
inline std::string InspectHttpHead(const HTTPHeaders& head)
{
    head.IsResponse();
    head.GetStatusCode();
    head.GetStatusCodeText();
    head.GetReasonPhrase();
    head.GetProtocol();
    head.GetRequestMethod();
    head.GetRequestTarget();
    long long length = 0;
    head.GetHeader("Content-Length", length);
    std::string part;
    head.GetHeaderPart("Content-Type", "", part);
    head.GetHeaderPart("Content-Type", "boundary", part);
    head.GetHeaderPart("Content-Disposition", "name", part);
    head.GetHeaders("Set-Cookie");

    std::string fields;
    head.Serialize(fields);
    const std::string written = "GET / HTTP/1.1\r\n" + fields + "\r\n";
    HTTPHeaders reread;
    if (reread.Parse(written, true) != static_cast<int>(written.size()))
        return "written fields do not parse as one head";
    std::string rewritten;
    reread.Serialize(rewritten);
    return rewritten == fields ? "" : "written fields read back different";
}

// "" when the code behaved on the input, else what went wrong.
inline std::string CheckHttpInput(const std::string& input)
{
    if (input.empty())
        return "";
    static const char* const methods[] = {"", "GET", "HEAD", "CONNECT"};
    const auto choice = static_cast<unsigned char>(input[0]);
    const std::string connection = input.substr(1);

    HTTPInputStream::Limits limits;
    if ((choice & 0x10) != 0)
        limits.maxHeadSize = 64;
    if ((choice & 0x20) != 0)
        limits.maxBodyInMemory = 16;
    // Read sizes vary so that bodies are taken in pieces as well as whole.
    const size_t readSize = 1 + (choice >> 6) * 7;

    StringInputStream source(connection);
    HTTPInputStream stream(&source, methods[choice & 3]);
    stream.SetLimits(limits);
    try
    {
        for (int message = 0; message < HttpMaxMessages; ++message)
        {
            HTTPHeaders* head = stream.ReadHeaders();
            std::string problem = InspectHttpHead(*head);
            if (!problem.empty())
                return problem;
            if ((choice & 0x04) != 0)
            {
                stream.ReadBodyInMemory();
            }
            else
            {
                char buffer[64];
                while (stream.Read(buffer, readSize) >= 0)
                {
                }
            }
            stream.GetBodyLength();
            problem = InspectHttpHead(*head); // trailer fields joined the head
            if (!problem.empty())
                return problem;
        }
    }
    catch (const KXThrowable&)
    {
        // Malformed or incomplete messages and the limits end the connection.
    }

    HTTPHeaders direct;
    direct.Parse(connection, (choice & 0x08) != 0);
    return "";
}
} // namespace KorvexFuzz
