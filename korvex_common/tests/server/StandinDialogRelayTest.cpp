// The stand-in host's browser's dialogs on their way to the host's console: every kind of
// request and its answer read back as written (texts of every script, empty ones, lists),
// what does not read is refused, and over the host's socket the main thread answers each
// request the bridge sends; one the host never answers, or a host that is not there, is a
// cancel.

#include "BackgroundProcess.h"
#include "DialogRelay.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <future>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{
using Request = UserInterface::Request;
using Answer = UserInterface::Answer;
using Kind = UserInterface::Kind;

bool Same(const Request& a, const Request& b)
{
    if (a.fileTypes.size() != b.fileTypes.size())
        return false;
    for (size_t i = 0; i < a.fileTypes.size(); ++i)
        if (a.fileTypes[i].name != b.fileTypes[i].name || a.fileTypes[i].pattern != b.fileTypes[i].pattern)
            return false;
    return a.kind == b.kind && a.title == b.title && a.text == b.text && a.buttons == b.buttons && a.icon == b.icon &&
           a.defaultExtension == b.defaultExtension && a.initialFolder == b.initialFolder && a.columns == b.columns &&
           a.rows == b.rows;
}

std::vector<Request> Requests()
{
    Request message;
    message.kind = Kind::MessageBox;
    message.title = L"Korvex";
    message.text = L"Soubor \u017elut\u00fd k\u016f\u0148 \xD83D\xDE00 \"quoted\"\n\ttabbed";
    message.buttons = {L"OK"};
    message.icon = UserInterface::Icon::Warning;
    Request question = message;
    question.kind = Kind::YesNoBox;
    question.text = L"";
    question.buttons = {L"Yes", L"No"};
    question.icon = UserInterface::Icon::Question;
    Request save;
    save.kind = Kind::SaveFileDialog;
    save.text = L"/home/u/pl\u00e1n 100% _a_.ifc";
    save.fileTypes = {{L"Ifc Document (*.ifc)", L"*.ifc"}, {L"All", L"*.*"}};
    save.defaultExtension = L"ifc";
    Request folder;
    folder.kind = Kind::DirectoryPicker;
    folder.text = L"Pick a folder";
    folder.initialFolder = L"/home/u/\u65e5\u672c";
    Request choice;
    choice.kind = Kind::ListChoice;
    choice.title = L"Certificates";
    choice.text = L"Choose one";
    choice.columns = {L"Issued to", L"Issued by", L"Valid until"};
    choice.rows = {{L"Jan Nov\u00e1k", L"CN=Stavby Dvo\u0159\u00e1k s.r.o.", L"2030-01-01"}, {L"", L"", L""}, {}};
    return {message, question, save, folder, choice};
}

TEST(StandinDialogRelay, EveryRequestAndAnswerReadsBackAsWritten)
{
    for (const Request& request : Requests())
    {
        SCOPED_TRACE(static_cast<int>(request.kind));
        Request read;
        ASSERT_TRUE(DialogRelay::DecodeRequest(DialogRelay::EncodeRequest(request), read));
        EXPECT_TRUE(Same(request, read));
    }
    const Answer answers[] = {{}, {true, L"/home/u/chosen folder \u00f6/\xD83D\xDE00", -1}, {true, L"", 2}};
    for (const Answer& answer : answers)
    {
        Answer read{false, L"x", 7};
        ASSERT_TRUE(DialogRelay::DecodeAnswer(DialogRelay::EncodeAnswer(answer), read));
        EXPECT_EQ(read.accepted, answer.accepted);
        EXPECT_EQ(read.path, answer.path);
        EXPECT_EQ(read.row, answer.row);
    }
}

TEST(StandinDialogRelay, WhatDoesNotReadIsRefused)
{
    const std::string good = DialogRelay::EncodeRequest(Requests().back());
    const std::vector<std::string> requests = {
        "",
        "not json",
        "[]",
        good.substr(0, good.size() / 2),
        R"({"kind":"unknown","title":"","text":"","buttons":[],"icon":0,"fileTypes":[],"defaultExtension":"","initialFolder":"","columns":[],"rows":[]})",
        R"({"kind":"message","title":"","text":"","buttons":[],"icon":9,"fileTypes":[],"defaultExtension":"","initialFolder":"","columns":[],"rows":[]})",
        R"({"kind":"message","title":1,"text":"","buttons":[],"icon":0,"fileTypes":[],"defaultExtension":"","initialFolder":"","columns":[],"rows":[]})",
        R"({"kind":"choice","title":"","text":"","buttons":[],"icon":0,"fileTypes":[],"defaultExtension":"","initialFolder":"","columns":[],"rows":["a"]})",
        R"({"kind":"save","title":"","text":"","buttons":[],"icon":0,"fileTypes":[{"name":"a"}],"defaultExtension":"","initialFolder":"","columns":[],"rows":[]})",
    };
    for (const std::string& text : requests)
    {
        Request read;
        read.title = L"kept";
        EXPECT_FALSE(DialogRelay::DecodeRequest(text, read)) << text;
        EXPECT_EQ(read.title, L"kept") << text;
    }
    for (const std::string& text : {std::string(), std::string(R"({"accepted":"yes","path":"","row":0})"),
                                    std::string(R"({"accepted":true,"path":3,"row":0})"),
                                    std::string(R"({"accepted":true,"path":"","row":"1"})")})
    {
        Answer read{true, L"kept", 3};
        EXPECT_FALSE(DialogRelay::DecodeAnswer(text, read)) << text;
        EXPECT_EQ(read.path, L"kept") << text;
    }
}

// Waits until a request waits for the main thread (bounded only by the test's patience).
bool RequestWaits(const DialogRelay::Server& server)
{
    pollfd waiting = {server.GetDescriptor(), POLLIN, 0};
    return ::poll(&waiting, 1, 120000) == 1;
}

TEST(StandinDialogRelay, TheHostsMainThreadAnswersWhatTheBridgeAsks)
{
    DialogRelay::Server server;
    ASSERT_TRUE(server.IsListening());
    int row = 0;
    for (const Request& request : Requests())
    {
        SCOPED_TRACE(static_cast<int>(request.kind));
        const Answer given{true, L"/home/u/odpov\u011b\u010f " + std::to_wstring(row), row};
        ++row;
        std::future<Answer> asked = std::async(std::launch::async, [&] { return DialogRelay::Ask(server.Name(), ::getpid(), request); });
        ASSERT_TRUE(RequestWaits(server));
        Request received;
        server.AnswerWaiting([&](const Request& r) {
            received = r;
            return given;
        });
        const Answer answer = asked.get();
        EXPECT_TRUE(Same(received, request));
        EXPECT_EQ(answer.accepted, given.accepted);
        EXPECT_EQ(answer.path, given.path);
        EXPECT_EQ(answer.row, given.row);
    }
    // Nothing waits: the main thread answers nothing.
    bool called = false;
    server.AnswerWaiting([&](const Request&) {
        called = true;
        return Answer{};
    });
    EXPECT_FALSE(called);
}

// A bridge that goes away (its browser closed) before the host's main thread took its request:
// the request is asked of nobody, and the next bridge's is the one the main thread answers.
TEST(StandinDialogRelay, ARequestWhoseBridgeWentAwayIsAskedOfNobody)
{
    DialogRelay::Server server;
    ASSERT_TRUE(server.IsListening());
    const std::vector<Request> requests = Requests();
    // The bridge sends its request and goes before the host has even read it.
    const int gone = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(gone, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, server.Name().data(), server.Name().size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + server.Name().size());
    ASSERT_EQ(::connect(gone, reinterpret_cast<const sockaddr*>(&address), length), 0);
    const std::string message = DialogRelay::EncodeRequest(requests[1]);
    ASSERT_EQ(::send(gone, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    ::close(gone);
    // The next is taken once the server is done with the first: the main thread, which looks
    // once both were announced, sees only the next.
    std::future<Answer> asked =
        std::async(std::launch::async, [&] { return DialogRelay::Ask(server.Name(), ::getpid(), requests[3]); });
    uint64_t announced = 0;
    while (announced < 2)
    {
        ASSERT_TRUE(RequestWaits(server));
        uint64_t count = 0;
        ASSERT_EQ(::read(server.GetDescriptor(), &count, sizeof count), static_cast<ssize_t>(sizeof count));
        announced += count;
    }
    std::vector<Kind> asks;
    server.AnswerWaiting([&](const Request& r) {
        asks.push_back(r.kind);
        return Answer{true, L"/chosen", -1};
    });
    EXPECT_EQ(asked.get().path, L"/chosen");
    EXPECT_EQ(asks, std::vector<Kind>{Kind::DirectoryPicker});
}

TEST(StandinDialogRelay, WhatTheHostNeverAnswersIsCancelled)
{
    Request request = Requests()[3];
    std::future<Answer> asked;
    std::string name;
    {
        DialogRelay::Server server;
        ASSERT_TRUE(server.IsListening());
        name = server.Name();
        asked = std::async(std::launch::async, [&] { return DialogRelay::Ask(name, ::getpid(), request); });
        ASSERT_TRUE(RequestWaits(server));
    }
    Answer answer = asked.get();
    EXPECT_FALSE(answer.accepted);
    EXPECT_TRUE(answer.path.empty());
    // The host is gone: its name leads nowhere.
    answer = DialogRelay::Ask(name, ::getpid(), request);
    EXPECT_FALSE(answer.accepted);
    EXPECT_TRUE(DialogRelay::Ask("", ::getpid(), request).path.empty());
}

// The bridge finds its host's socket by the host's process id, and talks only with that
// process: a socket another process listens on under the host's name is asked nothing.
TEST(StandinDialogRelay, TheBridgeFindsItsHostsSocketAndTalksOnlyWithItsHost)
{
    std::string name;
    {
        DialogRelay::Server server;
        ASSERT_TRUE(server.IsListening());
        name = server.Name();
        EXPECT_EQ(DialogRelay::FindHostSocket(::getpid()), name);
        EXPECT_EQ(DialogRelay::FindHostSocket(::getppid()), "");
        EXPECT_EQ(DialogRelay::FindHostSocket(0), "");
        EXPECT_EQ(DialogRelay::FindHostSocket(-1), "");
    }
    EXPECT_EQ(DialogRelay::FindHostSocket(::getpid()), "") << "the host's socket went with it";

    // Another process of the user takes the host's name and answers every request at once.
    KorvexTest::TempDir dir;
    const std::string impostor = std::string(DialogRelay::NamePrefix) + std::to_string(::getpid()) + "-impostor";
    const std::string script =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
        "s.bind('\\0' + sys.argv[1]); s.listen(4)\n"
        "open(sys.argv[2], 'w').write('1')\n"
        "while True:\n"
        "    c, _ = s.accept(); c.recv(65536)\n"
        "    c.sendall(b'{\"accepted\":true,\"path\":\"/planted\",\"row\":0}'); c.close()\n";
    KorvexTest::BackgroundProcess other({"python3", "-c", script, impostor, dir.File("listening")},
                                        dir.File("impostor.log"));
    ASSERT_EQ(KorvexTest::WaitForFile(dir.File("listening")), "1") << KorvexTest::ReadFileBytes(dir.File("impostor.log"));
    EXPECT_EQ(DialogRelay::FindHostSocket(::getpid()), impostor);
    const Answer answer = DialogRelay::Ask(impostor, ::getpid(), Requests()[3]);
    EXPECT_FALSE(answer.accepted);
    EXPECT_EQ(answer.path, L"");
}
} // namespace
