// The signing address and the signing jobs, run against the stand-in signer jar of the
// signing tests: uploads, parameters, the queue, signing with progress, analysis and the
// certificate list, each answer as the page receives it.
#include "BrowserHandler.h"
#include "KorvexBuiltPaths.h"
#include "MessageTestSupport.h"
#include "RecordingListener.h"
#include "SigningJobs.h"
#include "SigningRequestHandler.h"
#include "TestSupport.h"
#include "platform/CefApp.h"
#include "platform/CefClient.h"
#include "platform/CefProcessMessage.h"

#include "CUtils.h"
#include "Signing/JavaSignerHelper.h"
#include "Signing/SignerRunStop.h"
#include "platform/CertificateStores.h"
#include "platform/UserInterface.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

namespace
{
using KorvexTest::N;
using KorvexTest::W;
namespace fs = std::filesystem;

// The analysis of the stand-in signer for a document without QR codes, as JSON text.
const char* const NoCodesFound = "Warning: [WARNING] test warningNo QR codes detected in the PDF.\\n";

class Signing : public testing::Test
{
protected:
    void SetUp() override
    {
        // The process-wide paths come before the handler is created, so nothing it does can land
        // in a folder that an earlier test used.
        CUtils::SetSystemProgramDataPath(W(m_dir.File("root")));
        fs::create_directories(m_dir.File("module"));
        CUtils::SetModuleFilePath(W(m_dir.File("module/libKorvex_Common.so")));
        fs::copy_file(KORVEX_STANDIN_SIGNER_JAR, m_dir.File("module/kxsigner.jar"));
        ::setenv("KX_STANDIN_SIGNER_LOG", m_dir.File("tasks.log").c_str(), 1);
        // An empty list means no override: the signings in these tests find Java with it. The test
        // for missing Java replaces it with a folder that does not exist, so it has to be put back
        // for the next test.
        JavaSignerHelper::SetJavaSearchRoots({});
        UserInterface::Reset();
        fs::create_directories(m_dir.File("out"));
        // Two workers let a second job run while a first one is blocked in the signer.
        m_workers = new WorkerThreadPool(2);
        m_signing = new SigningRequestHandler(m_workers);
    }

    void TearDown() override
    {
        // The pool stops first, while the paths, the log variable and the handler are still in
        // place. In the other order a job still on the pool could see the process-wide settings
        // change under it.
        m_workers->Stop();
        // A test may have pointed this at the signing handler of a BrowserHandler. Clearing the
        // pointer here drops the last use of it before the settings go.
        m_signing = nullptr;
        UserInterface::Reset();
        JavaSignerHelper::SetJavaSearchRoots({});
        ::unsetenv("KX_STANDIN_SIGNER_LOG");
        CUtils::SetModuleFilePath(L"");
        CUtils::SetSystemProgramDataPath(L"");
    }

    // The parts of a response that the tests compare. The header map is a multimap, so tests that
    // care for a single value check the count before they read the entry with find.
    struct Answer
    {
        int status;
        std::string statusText;
        std::string body;
        CefResponse::HeaderMap headers;
    };

    // One request to the signing address, answered as the engine would read it.
    Answer Request(const std::string& action, const std::string& method, const std::string& body,
                   const CefRequest::HeaderMap& headers = {})
    {
        CefRefPtr<CefRequest> request = CefRequest::Create();
        CefRefPtr<CefPostData> postData;
        // An empty body leaves the post data null instead of adding an element of zero bytes. That
        // is how a test sends a request without an upload, so that its action runs on the headers
        // alone.
        if (!body.empty())
        {
            CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
            element->SetToBytes(body.size(), body.data());
            postData = CefPostData::Create();
            postData->AddElement(element);
        }
        request->Set("https://signing/" + action, method, postData, headers);
        CefRefPtr<CefResourceHandler> handler = m_signing->Create("signing", request);
        // Process is called directly and not through the engine's open call, so the action has
        // finished on this thread when it returns and the headers below are final. The cast relies
        // on Create returning a SigningUploadHandler for the signing address.
        static_cast<SigningUploadHandler*>(handler.get())->Process(request);
        CefRefPtr<CefResponse> response = CefResponse::Create();
        int64_t length = 0;
        CefString redirect;
        handler->GetResponseHeaders(response, length, redirect);
        Answer answer{response->GetStatus(), response->GetStatusText(), std::string(), response->GetHeaderMap()};
        // Seven bytes is shorter than the JSON answers, so the body comes in pieces and the
        // handler must keep its place between reads. A body of 20 bytes read in full pieces
        // arrives as 7, 7 and 6, and then Read returns false.
        char buffer[7];
        int read = 0;
        while (handler->Read(buffer, sizeof buffer, read))
            answer.body.append(buffer, static_cast<size_t>(read));
        // The announced length must match the bytes really read. The check does not end the test,
        // so the answer is still returned and compared by the caller.
        EXPECT_EQ(length, static_cast<int64_t>(answer.body.size()));
        return answer;
    }

    // The text holds the tag and the test's own folder, so documents with different tags or from
    // different tests differ in content as well as in name. A subfolder in the name has to exist
    // before the call.
    std::string Pdf(const std::string& name, const std::string& tag)
    {
        const std::string path = m_dir.File(name);
        KorvexTest::WriteFileBytes(path, "%PDF-1.4\n% " + tag + " " + m_dir.Path() + "\n%%EOF\n");
        return path;
    }

    // The parameters travel as headers with an empty body. The certificate is named here, so a
    // signing set up this way does not ask the user to choose one. The time stamp address is sent
    // percent-encoded and is expected decoded in the signer's task.
    Answer Parameters(const std::string& outputFolder, const std::string& display)
    {
        return Request("parameters", "POST", "",
                       {{"KX-Signing-OutputDir", outputFolder}, {"KX-Signing-DisplaySignature", display},
                        {"KX-Signing-Certificate", "00ff"}, {"KX-Signing-Tsa", "http%3A%2F%2Ftsa.example%2F"}});
    }

    // The name is put between the quotes as it stands, so it must not hold a quote itself. The
    // content must not be empty, because Request would then send no upload.
    Answer Enqueue(const std::string& name, const std::string& content)
    {
        return Request("batchfile", "POST", content, {{"Content-Disposition", "attachment; filename=\"" + name + "\""}});
    }

    // The queued copy of the document of that name (the last queued of the name).
    std::string Queued(const std::string& name)
    {
        // A later match overwrites an earlier one, which gives the last queued copy. The result
        // stays empty when no copy has the name, and tests use that to tell whether a document is
        // still queued.
        std::string found;
        for (const std::wstring& copy : m_signing->GetQueue())
            if (fs::path(N(copy)).filename() == name)
                found = N(copy);
        return found;
    }

    // The tasks of one kind ("sign", "qrdetect") the jar read, in order.
    std::vector<Json::Value> Tasks(const std::string& kind)
    {
        std::vector<Json::Value> tasks;
        // The whole log is read again on each call, so a test can poll this while a signer is
        // still running.
        for (const Json::Value& task : AllTasks())
        {
            if (task["task"] == kind)
                tasks.push_back(task);
        }
        return tasks;
    }

    std::vector<Json::Value> AllTasks()
    {
        std::vector<Json::Value> tasks;
        // A missing log counts as an empty one: the jar has not run yet, and the list of tasks is
        // empty.
        const std::string log = fs::exists(m_dir.File("tasks.log")) ? KorvexTest::ReadFileBytes(m_dir.File("tasks.log")) : "";
        const std::string marker = "=== task ===\n";
        // Each turn takes the text between one marker and the next. The marker has 13 characters,
        // so with a first task of 20 bytes begin is 13, the next marker is found at 33 and the 20
        // bytes between are parsed.
        for (size_t at = log.find(marker); at != std::string::npos;)
        {
            const size_t begin = at + marker.size();
            at = log.find(marker, begin);
            Json::Value task;
            // The last task has no marker after it and runs to the end of the log. The result of
            // the parse is not checked: text that does not parse still adds an entry, which Tasks
            // leaves out unless its kind could be read.
            Json::Reader().parse(log.substr(begin, at == std::string::npos ? std::string::npos : at - begin), task);
            tasks.push_back(task);
        }
        return tasks;
    }

    // Turns a CEF value into JSON by recursion, so that a reply can be compared as text. JsonCpp
    // keeps object keys sorted, so the text does not depend on the order in which the job set
    // them. Types without a case here, and a dictionary without keys, come out as null.
    static Json::Value ToJson(CefRefPtr<CefValue> value)
    {
        Json::Value json;
        switch (value->GetType())
        {
        case VTYPE_BOOL: return value->GetBool();
        case VTYPE_INT: return value->GetInt();
        case VTYPE_DOUBLE: return value->GetDouble();
        case VTYPE_STRING: return value->GetString();
        case VTYPE_DICTIONARY:
        {
            CefDictionaryValue::KeyList keys;
            value->GetDictionary()->GetKeys(keys);
            for (const auto& key : keys)
                json[key] = ToJson(value->GetDictionary()->GetValue(key));
            return json;
        }
        case VTYPE_LIST:
            // Made an array before the loop, so that an empty list is written as [] and not as
            // null. The reply to listCertificates with no certificate depends on this.
            json = Json::Value(Json::arrayValue);
            for (size_t i = 0; i < value->GetList()->GetSize(); ++i)
                json.append(ToJson(value->GetList()->GetValue(i)));
            return json;
        default: return json;
        }
    }

    // Each reply as "<name> <id> <value as JSON>".
    static std::vector<std::string> Replies(MessageTest::TestFrame& frame)
    {
        std::vector<std::string> replies;
        Json::StreamWriterBuilder writer;
        // An empty indentation makes the writer put the value on one line without spaces, which is
        // the form the expected strings have.
        writer["indentation"] = "";
        for (const MessageTest::Sent& sent : frame.Messages())
            replies.push_back(sent.name + " " + std::to_string(sent.id) + " " +
                              Json::writeString(writer, ToJson(sent.value)));
        return replies;
    }

    // Declared first and so destroyed last: the folder outlives the handler and the pool that work
    // in it.
    KorvexTest::TempDir m_dir;
    CefRefPtr<WorkerThreadPool> m_workers;
    // The helpers go through this pointer. The tests that close a window set it to the signing
    // handler of their BrowserHandler, so uploads and page messages then share one queue.
    CefRefPtr<SigningRequestHandler> m_signing;
};

TEST_F(Signing, AnalysisOfAnUploadAnswersTheJsonObjectAndALineFeed)
{
    const Answer answer = Request("analyze", "POST", "%PDF-1.4\n% analyse me\n%%EOF\n",
                                  {{"Content-Disposition", "attachment; filename=\"plan.pdf\""},
                                   {"Origin", "client://ui"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.statusText, "OK");
    // NoCodesFound holds a backslash and an n, the escape inside the JSON string. The real line
    // feed is the one after the closing brace.
    EXPECT_EQ(answer.body, "{\"code\":0,\"message\":\"" + std::string(NoCodesFound) + "\",\"okToSign\":true}\n");
    // Shared with the document that asked (the routing admitted it), never with "*".
    ASSERT_EQ(answer.headers.count("Access-Control-Allow-Origin"), 1u);
    EXPECT_EQ(answer.headers.find("Access-Control-Allow-Origin")->second, "client://ui");
    EXPECT_EQ(answer.headers.find("Vary")->second, "Origin");
    EXPECT_EQ(answer.headers.find("Content-Length")->second, std::to_string(answer.body.size()));
    const std::vector<Json::Value> tasks = Tasks("qrdetect");
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]["task"], "qrdetect");
    EXPECT_EQ(fs::path(tasks[0]["documents"][0]["input"].asString()).filename(), "plan.pdf");
    EXPECT_FALSE(fs::exists(tasks[0]["documents"][0]["input"].asString())) << "the upload goes with its request";
}

TEST_F(Signing, UploadsWithoutAUsableNameFailAndEmptyRequestsRunTheAction)
{
    // Three ways to have no usable name: an empty header, a header without a filename, and a
    // filename that is just the parent folder. The upload fails before the action is looked at, so
    // the unknown action name does not matter here.
    for (const char* disposition : {"", "attachment", "attachment; filename=\"..\""})
    {
        const Answer answer = Request("whatever", "POST", "bytes", {{"Content-Disposition", disposition}});
        EXPECT_EQ(answer.status, 500) << disposition;
        EXPECT_EQ(answer.statusText, "Failed to write data to temp") << disposition;
    }
    // Without a body there is nothing to store, so the action itself answers: sign refuses an
    // empty queue with 400, while an unknown action gives 200 and an empty body.
    const Answer sign = Request("sign", "GET", "");
    EXPECT_EQ(sign.status, 400);
    EXPECT_EQ(sign.statusText, "No files enqueued for signing");
    EXPECT_EQ(sign.headers.count("Access-Control-Allow-Origin"), 0u) << "no document named: shared with none";
    const Answer other = Request("other", "POST", "");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "");
}

TEST_F(Signing, PreflightIsAllowedWithoutAction)
{
    const Answer answer = Request("parameters", "OPTIONS", "",
                                  {{"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "kx-signing-outputdir,kx-signing-tsa"},
                                   {"Origin", "http://127.0.0.1:48080"}});
    // A browser compares the allowed origin, method and header names with its own request before
    // it sends it, so the answer has to repeat what was asked for.
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(answer.headers.count("Access-Control-Allow-Origin"), 1u);
    EXPECT_EQ(answer.headers.find("Access-Control-Allow-Origin")->second, "http://127.0.0.1:48080");
    EXPECT_EQ(answer.headers.find("Access-Control-Allow-Methods")->second, "POST");
    EXPECT_EQ(answer.headers.find("Access-Control-Allow-Headers")->second, "kx-signing-outputdir,kx-signing-tsa");
}

TEST_F(Signing, UploadNamesStayInsideTheirFolder)
{
    ASSERT_EQ(Parameters(m_dir.File("out"), "0").status, 200);
    const Answer answer = Enqueue("../../escaped.pdf", "%PDF-1.4\n% escape\n");
    ASSERT_EQ(answer.status, 200) << answer.statusText;
    const std::vector<std::wstring> queue = m_signing->GetQueue();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(fs::path(N(queue[0])).filename(), "escaped.pdf");
    // The copy lies in a folder directly below the parent of the signing folder: the upload kept
    // its last name part and lost both steps upwards.
    EXPECT_EQ(fs::path(N(queue[0])).parent_path().parent_path(), fs::path(N(m_signing->GetSigningFolder())).parent_path());
    EXPECT_FALSE(fs::exists(m_dir.File("root/escaped.pdf")));
    EXPECT_FALSE(fs::exists(m_dir.File("escaped.pdf")));
}

TEST_F(Signing, DisplayFlagIsSetOnlyByOneAndAMissingOutputFolderKeepsTheEarlierState)
{
    for (const char* display : {"true", "1"})
    {
        ASSERT_EQ(Parameters(m_dir.File("out"), display).status, 200);
        ASSERT_EQ(Enqueue("a.pdf", "%PDF-1.4\n% a " + std::string(display)).status, 200);
        // The refused call asks for "1" in both rounds. In the first round the flag was set from
        // "true", which counts as off, and the signing below still reports false, so a refused
        // call changes neither the flag nor the queue.
        const Answer refused = Parameters(m_dir.File("missing"), "1");
        EXPECT_EQ(refused.status, 400);
        EXPECT_EQ(refused.statusText, "Output directory is not a valid existing directory");
        EXPECT_EQ(m_signing->GetQueue().size(), 1u) << "the queue stays";
        const Answer signedAnswer = Request("sign", "GET", "");
        EXPECT_EQ(signedAnswer.status, 200) << signedAnswer.statusText;
        // A finished signing empties the queue, so the second round starts with its own document
        // alone.
        EXPECT_TRUE(m_signing->GetQueue().empty());
    }
    const std::vector<Json::Value> tasks = Tasks("sign");
    ASSERT_EQ(tasks.size(), 2u);
    // The log keeps both rounds in order: the first task comes from "true" and the second from
    // "1".
    EXPECT_EQ(tasks[0]["toIncludeSignature"], false);
    EXPECT_EQ(tasks[1]["toIncludeSignature"], true);
    EXPECT_EQ(tasks[1]["thumbprint"], "00ff");
    EXPECT_EQ(tasks[1]["tsa"], "http://tsa.example/");
    EXPECT_EQ(fs::path(tasks[1]["documents"][0]["output"].asString()), fs::path(m_dir.File("out")));
    EXPECT_TRUE(fs::exists(m_dir.File("out/a.pdf")));
}

TEST_F(Signing, SignFilesSendsProgressThenHeldResultsThenTheFinalReply)
{
    ASSERT_EQ(Parameters(m_dir.File("out"), "1").status, 200);
    ASSERT_EQ(Enqueue("noted.pdf", "%PDF-1.4\n% noted\n").status, 200);
    ASSERT_EQ(Enqueue("plain.pdf", "%PDF-1.4\n% plain\n").status, 200);
    ASSERT_EQ(Enqueue("broken fail.pdf", "%PDF-1.4\n% fails\n").status, 200);
    // The stand-in reports a signature that is not qualified for the first document.
    KorvexTest::WriteFileBytes(Queued("noted.pdf") + ".sig.json", "{\"signatureValid\":true}");
    CefRefPtr<MessageTest::TestFrame> frame(new MessageTest::TestFrame("client://ui/index.html"));
    // Executed directly on this thread, so the replies are complete when the call returns and no
    // waiting is needed.
    CefRefPtr<CefTask> job(new SignFilesJob(frame, 7, m_signing));
    job->Execute();

    const std::vector<std::string> replies = Replies(*frame);
    // Three documents give three iteration replies, and one final reply closes the call. The rfind
    // calls below, with position 0, test that a reply begins with the given text.
    ASSERT_EQ(replies.size(), 4u) << testing::PrintToString(replies);
    // The note at once, the failure at once, the plain result only at the end.
    EXPECT_EQ(replies[0].rfind("js_callback_iteration 7 {\"file\":\"noted.pdf\",\"message\":\"", 0), 0u) << replies[0];
    EXPECT_NE(replies[0].find("\"result\":100}"), std::string::npos) << replies[0];
    // The queue order was noted, plain, broken, but the replies come as noted, broken, plain,
    // because the plain success is held back until the others are reported.
    EXPECT_EQ(replies[1].rfind("js_callback_iteration 7 {\"file\":\"broken fail.pdf\",", 0), 0u) << replies[1];
    EXPECT_EQ(replies[2].rfind("js_callback_iteration 7 {\"file\":\"plain.pdf\",", 0), 0u) << replies[2];
    EXPECT_NE(replies[2].find("\"result\":0}"), std::string::npos) << replies[2];
    EXPECT_EQ(replies[3].rfind("js_callback 7 {\"earNote\":\"", 0), 0u) << replies[3];
    // The final result is 0 although one document failed: a failure is reported in that document's
    // own iteration.
    EXPECT_NE(replies[3].find("\"result\":0}"), std::string::npos) << replies[3];
    // The failed document leaves the queue as well, so it would have to be uploaded again for
    // another try.
    EXPECT_TRUE(m_signing->GetQueue().empty());
}

// A signing request that goes (the engine cancels its handler) ends its signing at once:
// the jar is ended, and the request answers that the signing was cancelled.
TEST_F(Signing, ACancelledSigningRequestEndsItsSigning)
{
    ASSERT_EQ(Parameters(m_dir.File("out"), "1").status, 200);
    ASSERT_EQ(Enqueue("long.pdf", "%PDF-1.4\n% long\n").status, 200);
    // The stand-in waits that long after signing it.
    KorvexTest::WriteFileBytes(Queued("long.pdf") + ".signdelay", "600000");
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->Set("https://signing/sign", "POST", nullptr, {});
    CefRefPtr<CefResourceHandler> handler = m_signing->Create("signing", request);
    // Process blocks until the signing ends, so it runs on a thread of its own while this one
    // queues another document and cancels.
    std::future<void> signing =
        std::async(std::launch::async, [&] { static_cast<SigningUploadHandler*>(handler.get())->Process(request); });
    // Waits up to 30 seconds, 3000 turns of 10 ms, for the jar to log its task. Cancelling earlier
    // would test a signing that had not reached the signer yet.
    for (int i = 0; i < 3000 && Tasks("sign").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Tasks("sign").size(), 1u);
    // A document queued meanwhile waits for the next signing.
    const std::string longCopy = Queued("long.pdf");
    ASSERT_EQ(Enqueue("late.pdf", "%PDF-1.4\n% late\n").status, 200);
    handler->Cancel();
    if (signing.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    {
        ADD_FAILURE() << "the signing went on";
        // Ends the signer after the failure is noted, because signing.get() below would otherwise
        // block for the whole delay.
        SignerRunStop::StopAll();
    }
    signing.get();
    CefRefPtr<CefResponse> response = CefResponse::Create();
    int64_t length = 0;
    CefString redirect;
    handler->GetResponseHeaders(response, length, redirect);
    EXPECT_EQ(response->GetStatus(), 400);
    EXPECT_EQ(response->GetStatusText(), "Signing was cancelled.");
    // The late document alone is left, since the cancelled signing had already taken its own from
    // the queue.
    EXPECT_EQ(m_signing->GetQueue().size(), 1u);
    EXPECT_FALSE(Queued("late.pdf").empty());
    EXPECT_FALSE(fs::exists(longCopy)) << "the signing's own copy went with it";
}

// A page and its pop-up (one handler) queue documents of one name, and another browser (a
// handler of its own) sets its parameters meanwhile: each queued copy keeps its own text, the
// signing hands the signer each of them once, and the other's parameters take nothing of
// this queue.
TEST_F(Signing, DocumentsOfOneNameKeepTheirOwnCopies)
{
    ASSERT_EQ(Parameters(m_dir.File("out"), "0").status, 200);
    ASSERT_EQ(Enqueue("doc.pdf", "%PDF-1.4\n% page\n").status, 200);
    ASSERT_EQ(Enqueue("doc.pdf", "%PDF-1.4\n% popup\n").status, 200);
    // A second handler on the same pool. The pool is shared, but the signing folder, the
    // parameters and the queue belong to the handler.
    CefRefPtr<SigningRequestHandler> other(new SigningRequestHandler(m_workers));
    EXPECT_NE(other->GetSigningFolder(), m_signing->GetSigningFolder());
    fs::create_directories(m_dir.File("other"));
    other->SetParameters(W(m_dir.File("out")), false, L"", "", "", "", "00ff");
    ASSERT_TRUE(other->EnqueueFile(W(Pdf("other/doc.pdf", "other"))));

    const std::vector<std::wstring> queue = m_signing->GetQueue();
    ASSERT_EQ(queue.size(), 2u);
    // Both copies are called doc.pdf, so different paths mean different folders, and the second
    // upload cannot overwrite the first.
    EXPECT_NE(queue[0], queue[1]);
    EXPECT_EQ(KorvexTest::ReadFileBytes(N(queue[0])), "%PDF-1.4\n% page\n");
    EXPECT_EQ(KorvexTest::ReadFileBytes(N(queue[1])), "%PDF-1.4\n% popup\n");
    const Answer answer = Request("sign", "GET", "");
    EXPECT_EQ(answer.status, 200) << answer.statusText;
    const std::vector<Json::Value> tasks = Tasks("sign");
    // Both documents go to the signer in a single task, in queue order.
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_EQ(tasks[0]["documents"].size(), 2u);
    EXPECT_EQ(tasks[0]["documents"][0]["input"].asString(), N(queue[0]));
    EXPECT_EQ(tasks[0]["documents"][1]["input"].asString(), N(queue[1]));
    EXPECT_FALSE(fs::exists(N(queue[0])));
    EXPECT_EQ(other->GetQueue().size(), 1u) << "the other's queue stays";
    EXPECT_TRUE(fs::exists(N(other->GetQueue().front())));
}

TEST_F(Signing, SignFilesWithoutJavaShowsTheBoxAndKeepsTheQueue)
{
    ASSERT_EQ(Parameters(m_dir.File("out"), "1").status, 200);
    ASSERT_EQ(Enqueue("a.pdf", "%PDF-1.4\n").status, 200);
    // Set after the upload, so the missing Java is met by the signing and not by an earlier step.
    JavaSignerHelper::SetJavaSearchRoots({W(m_dir.File("no java here"))});
    CefRefPtr<MessageTest::TestFrame> frame(new MessageTest::TestFrame("client://ui/index.html"));
    CefRefPtr<CefTask>(new SignFilesJob(frame, 3, m_signing))->Execute();
    // The refusal is a single final reply: no iteration is sent for the queued document.
    EXPECT_EQ(Replies(*frame), std::vector<std::string>({"js_callback 3 {\"message\":\"Java is not installed\",\"result\":1}"}));
    const auto shown = UserInterface::GetShownRequests();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, L"Java is not installed");
    EXPECT_EQ(m_signing->GetQueue().size(), 1u);
}

TEST_F(Signing, SignFilesWithoutACertificateChosenKeepsTheQueue)
{
    // The Parameters helper is not used because it names a certificate. Here none is named and the
    // store is empty, so there is nothing to choose from.
    ASSERT_EQ(Request("parameters", "POST", "", {{"KX-Signing-OutputDir", m_dir.File("out")}}).status, 200);
    ASSERT_EQ(Enqueue("a.pdf", "%PDF-1.4\n").status, 200);
    CefRefPtr<MessageTest::TestFrame> frame(new MessageTest::TestFrame("client://ui/index.html"));
    CefRefPtr<CefTask>(new SignFilesJob(frame, 4, m_signing))->Execute();
    EXPECT_EQ(Replies(*frame),
              std::vector<std::string>({"js_callback 4 {\"message\":\"No valid certificate available for signign or no "
                                        "certificate selected\",\"result\":1}"}));
    EXPECT_EQ(m_signing->GetQueue().size(), 1u);
}

TEST_F(Signing, AnalysisOfThePagesTextWritesTheDefaultNameAndItsBytes)
{
    // The text is UTF-8, and each character gives one byte, its low eight bits. C3 BF is U+00FF
    // and becomes FF; C4 80 is U+0100 and becomes 00. The length 6 is given because the string
    // ends in a zero byte.
    EXPECT_EQ(AnalyzeFileJob::BytesOfText("%PDF\xC3\xBF\xC4\x80"), std::string("%PDF\xFF\x00", 6));
    CefRefPtr<MessageTest::TestFrame> frame(new MessageTest::TestFrame("client://ui/index.html"));
    CefRefPtr<CefTask>(new AnalyzeFileJob(frame, 9, m_signing, "%PDF-1.4\n% text\n", ""))->Execute();
    // The same JSON object as the signing address sends, but as a reply value, so without the line
    // feed at the end.
    EXPECT_EQ(Replies(*frame), std::vector<std::string>({"js_callback 9 {\"code\":0,\"message\":\"" +
                                                         std::string(NoCodesFound) + "\",\"okToSign\":true}"}));
    const std::vector<Json::Value> tasks = Tasks("qrdetect");
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(fs::path(tasks[0]["documents"][0]["input"].asString()).filename(), "document.pdf");
}

TEST_F(Signing, PageMessagesRunTheirJobs)
{
    BrowserTest::RecordingListener listener;
    CefRefPtr<BrowserHandler> handler(new BrowserHandler(listener));
    CefRefPtr<MessageTest::TestFrame> frame(new MessageTest::TestFrame("client://ui/index.html"));
    // Sends a message the way the page does: the text is argument 0 and the callback id is
    // argument 2. Argument 0 stays unset when there is no text.
    auto send = [&](const std::string& name, int callbackId, const std::string& text) {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        if (!text.empty())
            message->GetArgumentList()->SetString(0, text);
        message->GetArgumentList()->SetInt(2, callbackId);
        return handler->OnProcessMessageReceived(nullptr, frame, PID_RENDERER, message);
    };
    EXPECT_TRUE(send("analyzeFileForSignature", 21, "%PDF-1.4\n"));
    EXPECT_TRUE(send("listCertificates", 22, ""));
    EXPECT_TRUE(send("signFiles", 23, ""));
    // The jobs do not run inside the call, so the replies are awaited for up to 30 seconds, 600
    // turns of 50 ms.
    for (int i = 0; i < 600 && frame->Messages().size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::string> replies = Replies(*frame);
    // The three jobs may finish in any order. Sorting puts the replies in the order of their
    // callback ids, which have the same number of digits.
    std::sort(replies.begin(), replies.end());
    ASSERT_EQ(replies.size(), 3u) << testing::PrintToString(replies);
    EXPECT_EQ(replies[0].rfind("js_callback 21 {\"code\":0,", 0), 0u) << replies[0];
    EXPECT_EQ(replies[1], "js_callback 22 []");
    EXPECT_EQ(replies[2], "js_callback 23 {\"message\":\"No files enqueued for signing\",\"result\":1}");
}

// A window of the browser, enough for the handler's life-span calls.
class WindowHost : public CefBrowserHost
{
public:
    CefRefPtr<CefBrowser> GetBrowser() override { return nullptr; }
    void CloseBrowser(bool) override {}
    void* GetWindowHandle() override { return nullptr; }
    void ShowDevTools(const CefPoint&) override {}
    void CloseDevTools() override {}
    CefRefPtr<CefClient> GetClient() override { return nullptr; }
    CefRefPtr<CefRequestContext> GetRequestContext() override { return nullptr; }
};

class Window : public CefBrowser
{
public:
    CefRefPtr<CefBrowserHost> GetHost() override { return m_host; }
    CefRefPtr<CefFrame> GetMainFrame() override { return nullptr; }
    int GetIdentifier() override { return 1; }
    // Identity is the object itself, so the tests pass the same window to OnAfterCreated and
    // OnBeforeClose.
    bool IsSame(CefRefPtr<CefBrowser> other) override { return other.get() == this; }
    void Reload() override {}
    void ReloadIgnoreCache() override {}
    bool IsLoading() override { return false; }

private:
    CefRefPtr<WindowHost> m_host = new WindowHost;
};

// The page's signing ends with its window: the signer is ended at once and the page's job
// answers that the signing was cancelled, and what the page asks for afterwards (before the
// bridge ends) starts no signer: signings and analyses are refused.
TEST_F(Signing, ClosingTheWindowEndsItsSigningsAndRefusesLaterOnes)
{
    BrowserTest::RecordingListener listener;
    CefRefPtr<BrowserHandler> handler(new BrowserHandler(listener));
    // From here on the upload helpers fill the queue that the page's signFiles message reads.
    m_signing = &handler->GetSigningHandler();
    CefRefPtr<CefBrowser> window(new Window);
    handler->OnAfterCreated(window);
    ASSERT_EQ(Parameters(m_dir.File("out"), "1").status, 200);
    ASSERT_EQ(Enqueue("long.pdf", "%PDF-1.4\n% long\n").status, 200);
    // The stand-in waits that long after signing it.
    KorvexTest::WriteFileBytes(Queued("long.pdf") + ".signdelay", "600000");
    CefRefPtr<MessageTest::TestFrame> frame(new MessageTest::TestFrame("client://ui/index.html"));
    // Takes the frame to answer to, so that the replies before and after the close are collected
    // apart.
    auto send = [&](CefRefPtr<MessageTest::TestFrame> to, const std::string& name, int callbackId,
                    const std::string& text) {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create(name);
        if (!text.empty())
            message->GetArgumentList()->SetString(0, text);
        message->GetArgumentList()->SetInt(2, callbackId);
        return handler->OnProcessMessageReceived(nullptr, to, PID_RENDERER, message);
    };
    ASSERT_TRUE(send(frame, "signFiles", 31, ""));
    for (int i = 0; i < 3000 && Tasks("sign").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Tasks("sign").size(), 1u);

    // The signing's own detections, if the process had not detected its document before.
    const size_t detections = Tasks("qrdetect").size();
    handler->OnBeforeClose(window);
    const std::vector<MessageTest::Sent> sent = frame->WaitForLast();
    if (sent.empty() || sent.back().name != "js_callback")
    {
        ADD_FAILURE() << "the signing went on after its window closed";
        // Frees the job that is still in the signer, so that its last reply can arrive and the
        // comparisons below show what it said.
        SignerRunStop::StopAll();
        frame->WaitForLast();
    }
    const std::vector<std::string> replies = Replies(*frame);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), "js_callback 31 {\"message\":\"Signing was cancelled.\",\"result\":1}");

    // Asked for after the close: answered at once, no signer started.
    ASSERT_EQ(Enqueue("late.pdf", "%PDF-1.4\n% late\n").status, 200);
    CefRefPtr<MessageTest::TestFrame> later(new MessageTest::TestFrame("client://ui/index.html"));
    ASSERT_TRUE(send(later, "signFiles", 32, ""));
    ASSERT_TRUE(send(later, "analyzeFileForSignature", 33, "%PDF-1.4\n"));
    for (int i = 0; i < 600 && later->Messages().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<std::string> refused = Replies(*later);
    std::sort(refused.begin(), refused.end());
    ASSERT_EQ(refused.size(), 2u) << testing::PrintToString(refused);
    EXPECT_EQ(refused[0], "js_callback 32 {\"message\":\"Signing was cancelled.\",\"result\":1}");
    // A refused analysis answers in its own form, with a code and not with a result as a signing
    // does.
    EXPECT_EQ(refused[1].rfind("js_callback 33 {\"code\":-30,", 0), 0u) << refused[1];
    // Still the one task from before the close, which shows that the refused signing did not reach
    // the jar.
    EXPECT_EQ(Tasks("sign").size(), 1u);
    EXPECT_EQ(Tasks("qrdetect").size(), detections);
    EXPECT_FALSE(Queued("late.pdf").empty()) << "a refused signing takes nothing from the queue";
}

// The window closes while the signing waits for the user to choose the certificate (on the
// host's console, which answers nobody meanwhile): the close never waits for the user, the
// choice ends as cancelled, the page hears that the signing was cancelled, and no signer
// starts.
TEST_F(Signing, ClosingTheWindowWhileTheCertificateIsChosenEndsTheSigningAtOnce)
{
    const std::string store = N(CertificateStores::GetStoreFolder("MY"));
    fs::create_directories(store);
    // Puts a self-signed certificate with its key into the store. With an empty store the signing
    // would be refused at once, and the user would not be asked to choose.
    const KorvexTest::CommandResult made = KorvexTest::RunCommand(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Signer", "-days", "30",
         "-keyout", store + "/signer.key", "-out", store + "/signer.pem"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    // The user never answers; only the canceller ends the wait.
    std::mutex lock;
    std::condition_variable changed;
    bool asked = false;
    bool cancelled = false;
    // Runs on the thread that asks and holds it there. The flag is checked under the lock, so a
    // cancel that comes before the wait is not lost. Once a list choice has been seen, asked stays
    // true even if another kind of request follows.
    UserInterface::SetAnswerer([&](const UserInterface::Request& request) {
        std::unique_lock<std::mutex> held(lock);
        asked = request.kind == UserInterface::Kind::ListChoice || asked;
        changed.notify_all();
        changed.wait(held, [&] { return cancelled; });
        return UserInterface::Answer{};
    });
    // Sets the flag under the same lock that the answerer waits with, so the wake-up cannot fall
    // between its check and its wait.
    UserInterface::SetAnswerCanceller([&] {
        std::lock_guard<std::mutex> held(lock);
        cancelled = true;
        changed.notify_all();
    });
    BrowserTest::RecordingListener listener;
    CefRefPtr<BrowserHandler> handler(new BrowserHandler(listener));
    m_signing = &handler->GetSigningHandler();
    CefRefPtr<CefBrowser> window(new Window);
    handler->OnAfterCreated(window);
    // Sent without a certificate header, so that the signing has to ask for one.
    ASSERT_EQ(Request("parameters", "POST", "", {{"KX-Signing-OutputDir", m_dir.File("out")}}).status, 200);
    ASSERT_EQ(Enqueue("chosen.pdf", "%PDF-1.4\n% chosen\n").status, 200);
    CefRefPtr<MessageTest::TestFrame> frame(new MessageTest::TestFrame("client://ui/index.html"));
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("signFiles");
    message->GetArgumentList()->SetInt(2, 41);
    ASSERT_TRUE(handler->OnProcessMessageReceived(nullptr, frame, PID_RENDERER, message));
    {
        std::unique_lock<std::mutex> held(lock);
        // The close must meet a choice that is already open. The wait gives up after two minutes
        // and so cannot hang the test.
        ASSERT_TRUE(changed.wait_for(held, std::chrono::minutes(2), [&] { return asked; }))
            << "the certificate was never asked for";
    }
    // On this thread, as the engine closes it: returns without an answer from the user.
    std::future<void> closed = std::async(std::launch::async, [&] { handler->OnBeforeClose(window); });
    // The close runs on a thread of its own, so a close that blocks is noticed here after two
    // minutes instead of hanging the test.
    if (closed.wait_for(std::chrono::minutes(2)) != std::future_status::ready)
    {
        ADD_FAILURE() << "the window's close waits for the user's choice";
        // Ends the open choice, so that closed.get() below can return.
        UserInterface::CancelWaitingDialogs();
    }
    closed.get();
    frame->WaitForLast();
    const std::vector<std::string> replies = Replies(*frame);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back(), "js_callback 41 {\"message\":\"Signing was cancelled.\",\"result\":1}");
    EXPECT_TRUE(Tasks("sign").empty());
    EXPECT_FALSE(Queued("chosen.pdf").empty()) << "a cancelled signing takes nothing from the queue";
    // Both functions refer to variables of this test body, which are gone before TearDown resets
    // the user interface, so they are taken out here.
    UserInterface::SetAnswerer(nullptr);
    UserInterface::SetAnswerCanceller(nullptr);
}

TEST_F(Signing, CertificatesPast2038KeepTheirDates)
{
    const std::string store = N(CertificateStores::GetStoreFolder("MY"));
    fs::create_directories(store);
    // 9000 days are 777,600,000 seconds, which added to the present time passes 2147483647, the
    // largest signed 32-bit number.
    const KorvexTest::CommandResult made = KorvexTest::RunCommand(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Long Lived", "-days", "9000",
         "-keyout", store + "/long.key", "-out", store + "/long.pem"});
    ASSERT_EQ(made.exitCode, 0) << made.output;
    CefRefPtr<MessageTest::TestFrame> frame(new MessageTest::TestFrame("client://ui/index.html"));
    CefRefPtr<CefTask>(new ListCertificatesJob(frame, 5))->Execute();
    const auto messages = frame->Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].name, "js_callback");
    CefRefPtr<CefListValue> list = messages[0].value->GetList();
    ASSERT_EQ(list->GetSize(), 1u);
    CefRefPtr<CefDictionaryValue> certificate = list->GetDictionary(0);
    EXPECT_EQ(certificate->GetString("subjectName"), "Long Lived");
    // 40 characters are the hexadecimal form of a hash of 20 bytes.
    EXPECT_EQ(certificate->GetString("thumbprint").size(), 40u);
    EXPECT_TRUE(certificate->GetBool("canSignDocuments"));
    // The date is read as a double, because a CEF integer has 32 bits and could not hold it.
    EXPECT_GT(certificate->GetDouble("notAfter"), 2147483647.0);
    const double now = static_cast<double>(std::time(nullptr));
    // openssl starts the validity at the time of the call. The 120 seconds leave room for making
    // the key and for the job.
    EXPECT_NEAR(certificate->GetDouble("notBefore"), now, 120.0);
    // Windows file times count steps of 100 ns from 1601, and 116444736000000000 of them lead to
    // the Unix epoch. One day more, 86400 times 10,000,000 steps, must give 86400 seconds.
    EXPECT_EQ(ListCertificatesJob::ToUnixSeconds(116444736000000000ull + 10000000ull * 86400), 86400.0);
}
} // namespace
