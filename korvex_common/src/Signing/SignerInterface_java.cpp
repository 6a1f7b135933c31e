// Signing, analysis and QR-code detection through the Java signer jar. The QR codes of a
// document are detected once per content for the whole process: the cache is keyed by the
// file's CRC-32 and size, so a document analysed before it is signed is not searched again.

#include "Signing/SignerInterface.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "DirEntry.h"
#include "MTUtils.h"
#include "Signing/JavaSignerHelper.h"
#include "Signing/SignerTaskFolder.h"
#include "crypto/Crc32.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

namespace
{
// A runtime that cannot reserve its memory says so with this; the run is repeated after a
// pause, at most MaxDetectionRuns times in all.
const wchar_t* const HeapFailureText = L"object heap";
constexpr int MaxDetectionRuns = 1000;
constexpr int HeapRetryPauseMs = 600;
constexpr size_t CrcReadBytes = 8192;
const wchar_t* const SignerErrorPhrase = L"An error occurred";
const wchar_t* const UnknownSignerError = L"Unknown error occurred.";

struct QRCodeCacheEntry
{
    std::string key;
    bool inProgress = false;
    std::vector<ImageDataDump> images;
};

// Documents whose detections the cache keeps at most: each signing job may bring another,
// and the cache lives as long as the process.
constexpr size_t MaxCachedDocuments = 256;

// Process-wide: made on first use, never destroyed (callers may still run at exit).
struct QRCodeCache
{
    MTUtils::Mutex mutex;
    MTUtils::CondVar changed;
    std::map<std::string, QRCodeCacheEntry> entries;
    // Keys of the finished entries, oldest first: the oldest goes when there are too many.
    std::deque<std::string> finished;

    void Keep(const std::string& key, std::vector<ImageDataDump> images)
    {
        entries[key] = QRCodeCacheEntry{key, false, std::move(images)};
        finished.push_back(key);
        while (finished.size() > MaxCachedDocuments)
        {
            entries.erase(finished.front());
            finished.pop_front();
        }
    }
};

QRCodeCache& Cache()
{
    static QRCodeCache* cache = new QRCodeCache();
    return *cache;
}

std::string Utf8(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

// Reads the file's bytes in pieces; false when it cannot be opened or read.
bool ReadInPieces(const std::wstring& path, const std::function<void(const unsigned char*, size_t)>& piece)
{
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        std::fopen(Utf8(CUtils::ToSystemPath(path)).c_str(), "rb"), std::fclose);
    if (!file)
        return false;
    unsigned char buffer[CrcReadBytes];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        piece(buffer, n);
    return std::ferror(file.get()) == 0;
}

std::wstring ResolvePath(const std::wstring& path)
{
    if (!path.empty() && path[0] == L'/')
        return path;
    return CUtils::GetCurrentDirPath() + CUtils::GetPathSeparatorW() + path;
}

// Writes the task into the folder's task file (made new: the signer of an earlier run
// has taken it) and reads it back once, so that a file the signer could not read fails here.
void WriteTask(SignerTaskFolder& folder, const std::string& task, KXConfigPdfParameters& settings,
               const std::vector<KXConfigPdfParameters>& documents)
{
    settings.tempdir = Utf8(folder.Folder());
    folder.RenewTaskFile();
    JavaSignerHelper::EncryptContentToFile(SignerInterface::WriteTaskJson(task, settings, documents),
                                           folder.TaskFile());
    JavaSignerHelper::ReadAndDecrypt(folder.TaskFile());
}

// The user's text for a run that a bound or a stop ended.
std::wstring EndedRunError(SignerRunEnding ending)
{
    if (ending == SignerRunEnding::Stopped)
        return L"Signing was cancelled.";
    const int seconds = JavaSignerHelper::LimitSetting(JavaSignerHelper::SilenceLimitSetting,
                                                       JavaSignerHelper::DefaultSilenceLimitMs) /
                        1000;
    return L"The signer gave no sign of progress for " + std::to_wstring(seconds) + L" seconds and was ended.";
}

// The last line that begins with a character above "0": stack-trace lines (a tab or
// blanks first) and empty lines are passed over. The whole text when none does.
std::wstring LastErrorLine(const std::wstring& text)
{
    const std::vector<std::wstring> lines = CUtils::Split(text, L'\n', false, false);
    for (auto line = lines.rbegin(); line != lines.rend(); ++line)
    {
        if (!line->empty() && (*line)[0] > L'0')
            return *line;
    }
    return text;
}
// Passes every report on and notes the names of the documents reported signed.
class SignedNamesListener : public ISignerProgressListener
{
public:
    explicit SignedNamesListener(ISignerProgressListener& listener) : m_listener(listener) {}
    void OnProgress(const SignerProgressEvent& event) override
    {
        if (event.code == 0)
            signedNames.push_back(event.fileName);
        m_listener.OnProgress(event);
    }

    std::vector<std::wstring> signedNames;

private:
    ISignerProgressListener& m_listener;
};

// The name of the document a failed run failed at: the first of those the signer was handed
// that it did not report signed (a file that is not there is never handed over, and a signer
// may go on after a failure, so neither the caller's list nor the count of signed ones
// points at it). Where every one was reported, the one after as many as it signed.
std::wstring FailedDocument(const std::vector<KXConfigPdfParameters>& documents,
                            std::vector<std::wstring> signedNames, int signedCount,
                            const std::vector<std::wstring>& files)
{
    for (const KXConfigPdfParameters& document : documents)
    {
        const std::wstring name = CUtils::GetFileNameFromPath(CUtils::StringUTF8ToWstring(document.input));
        const auto reported = std::find(signedNames.begin(), signedNames.end(), name);
        if (reported == signedNames.end())
            return name;
        signedNames.erase(reported);
    }
    if (!documents.empty())
        return CUtils::GetFileNameFromPath(CUtils::StringUTF8ToWstring(
            documents[std::min(static_cast<size_t>(std::max(signedCount, 0)), documents.size() - 1)].input));
    return files.empty() ? std::wstring() : CUtils::GetFileNameFromPath(files.back());
}
} // namespace

bool SignerInterface::Sign(const std::vector<std::wstring>& files, const KXConfigPdfParameters& settings,
                           std::wstring& error, ISignerProgressListener& listener)
{
    return Sign(files, settings, error, listener, nullptr);
}

bool SignerInterface::Sign(const std::vector<std::wstring>& files, const KXConfigPdfParameters& settings,
                           std::wstring& error, ISignerProgressListener& listener, SignerRunStop* stop)
{
    try
    {
        KXConfigPdfParameters task = settings;
        // Removed with everything in it on every way out.
        SignerTaskFolder folder;
        const std::vector<KXConfigPdfParameters> documents =
            BuildSignDocuments(files, task.output, task.image, task.reason, task.location, task.contact);
        WriteTask(folder, "sign", task, documents);
        SignedNamesListener heard(listener);
        const CommandResult result = JavaSignerHelper::RunJar(folder.TaskFile(), folder.Folder(), &heard, stop);
        const std::vector<std::wstring>& signedNames = heard.signedNames;
        if (result.ending != SignerRunEnding::Exited)
        {
            error = EndedRunError(result.ending);
            return false;
        }
        if (result.exitCode == 0)
        {
            JavaSignerHelper::CleanUpTempDirectory(folder.Folder());
            return true;
        }
        const std::wstring text = result.output.empty() ? UnknownSignerError : result.output;
        const size_t phrase = text.find(SignerErrorPhrase);
        if (phrase == std::wstring::npos)
        {
            error = LastErrorLine(text);
            return false;
        }
        error = text.substr(phrase);
        SignerProgressEvent event;
        event.code = SignerFailedCode;
        event.message = error;
        event.fileName = FailedDocument(documents, signedNames, result.signedCount, files);
        listener.OnProgress(event);
        return false;
    }
    catch (const std::exception& e)
    {
        KX_LOG_INFO("SignerInterface::Sign encountered an error: {0}", e.what());
        error = L"Failed to sign the PDF using the external Java signer: " + CUtils::StringUTF8ToWstring(e.what());
        return false;
    }
}

int SignerInterface::Analyze(const std::vector<std::wstring>& files, std::string& report)
{
    if (files.empty())
        return 1;
    try
    {
        const std::wstring& file = files.front();
        if (!ReadInPieces(file, [](const unsigned char*, size_t) {}))
            throw std::runtime_error("Unable to open file.");
        if (!CUtils::FileExists(file))
        {
            report += "PDF file not found.\n";
            return 0;
        }
        std::wstring warnings;
        const std::vector<ImageDataDump> images = GetFoundImages(file, warnings);
        report += Utf8(warnings);
        if (images.empty())
        {
            report += "No QR codes detected in the PDF.\n";
            return 0;
        }
        report += "QR codes successfully detected.\n";
        return 1;
    }
    catch (const std::exception& e)
    {
        KX_LOG_INFO("SignerInterface::Analyze encountered an error: {0}", e.what());
        report = std::string("Error during analysis: ") + e.what();
        return AnalysisFailed;
    }
}

std::vector<ImageDataDump> SignerInterface::GetFoundImages(const std::wstring& pdfPath, std::wstring& warnings)
{
    const std::wstring path = ResolvePath(pdfPath);
    if (!CUtils::FileExists(path))
        throw std::runtime_error("PDF file not found: " + Utf8(path));
    std::string key = ComputeFileCrcKey(path);
    DirEntry info;
    if (CUtils::FileInfo(path, info) == 0)
        key += "-" + std::to_string(info.size);

    QRCodeCache& cache = Cache();
    MTUtils::LockedSection lock(cache.mutex);
    for (;;)
    {
        const auto found = cache.entries.find(key);
        if (found != cache.entries.end())
        {
            std::cout << "Cache hit. Returning cached results." << std::endl;
            if (!found->second.inProgress)
                return found->second.images;
            cache.changed.Wait(cache.mutex, -1);
            continue;
        }
        cache.entries[key] = QRCodeCacheEntry{key, true, {}};
        std::vector<ImageDataDump> images;
        try
        {
            // Other documents are detected meanwhile; requests for this one wait.
            MTUtils::UnlockedSection unlock(cache.mutex);
            images = GetQRCodeImagesFromPdfWithJava(path, warnings);
        }
        catch (...)
        {
            // The next request detects anew; nobody waits for a result that will not come.
            cache.entries.erase(key);
            cache.changed.Broadcast();
            throw;
        }
        cache.Keep(key, images);
        cache.changed.Broadcast();
        return images;
    }
}

std::vector<ImageDataDump> SignerInterface::GetQRCodeImagesFromPdfWithJava(const std::wstring& pdfPath,
                                                                           std::wstring& warnings)
{
    KXConfigPdfParameters document;
    document.input = Utf8(pdfPath);
    KXConfigPdfParameters settings = document;
    SignerTaskFolder folder;
    std::vector<ImageDataDump> images;
    for (int run = 1;; ++run)
    {
        // Each run's signer takes its task file.
        WriteTask(folder, "qrdetect", settings, {document});
        SignerDummyProgressListener nobody;
        const CommandResult result = JavaSignerHelper::RunJar(folder.TaskFile(), folder.Folder(), &nobody);
        if (result.ending != SignerRunEnding::Exited)
            throw std::runtime_error(Utf8(EndedRunError(result.ending)));
        images = ParseQRCodeResults(result.output);
        warnings = ExtractSignerWarnings(result.output);
        if (result.output.find(HeapFailureText) == std::wstring::npos || run == MaxDetectionRuns)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(HeapRetryPauseMs));
    }
    JavaSignerHelper::CleanUpTempDirectory(folder.Folder());
    return images;
}

std::vector<KXConfigPdfParameters> SignerInterface::BuildSignDocuments(const std::vector<std::wstring>& files,
                                                                       const std::string& output,
                                                                       const std::string& image,
                                                                       const std::string& reason,
                                                                       const std::string& location,
                                                                       const std::string& contact)
{
    std::vector<KXConfigPdfParameters> documents;
    for (const std::wstring& file : files)
    {
        if (!CUtils::FileExists(file))
            continue;
        std::wstring warnings;
        const std::vector<ImageDataDump> codes = GetFoundImages(file, warnings);
        KXConfigPdfParameters record;
        record.input = Utf8(file);
        record.output = output;
        record.image = image;
        record.reason = reason;
        record.location = location;
        record.contact = contact;
        // The signature goes on the last code the detection listed.
        for (const ImageDataDump& code : codes)
        {
            record.page = code.Page;
            record.x = code.QRCodeRectangle.X;
            record.y = code.QRCodeRectangle.Y;
            record.width = code.QRCodeRectangle.Width;
            record.height = code.QRCodeRectangle.Height;
            record.angle = static_cast<int32_t>(code.Angle);
            record.imageId = code.Identificator;
        }
        documents.push_back(record);
    }
    return documents;
}

std::string SignerInterface::ComputeFileCrcKey(const std::wstring& path)
{
    if (!CUtils::FileExists(path))
        throw std::runtime_error("File does not exist: " + Utf8(path));
    Crc32 crc(Crc32::kStandardPolynomial);
    if (!ReadInPieces(path, [&](const unsigned char* data, size_t n) { crc.Update(data, static_cast<unsigned>(n)); }))
        throw std::runtime_error("Failed to open file for CRC computation: " + Utf8(path));
    unsigned char digest[4];
    crc.Finish(digest, sizeof digest);
    std::string key = CUtils::StringToHex(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
    std::transform(key.begin(), key.end(), key.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    return key;
}
