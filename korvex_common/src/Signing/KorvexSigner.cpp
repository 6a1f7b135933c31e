// Time-stamp metering and the native signing flow. No secret (the authority's password,
// the shared secret, the decrypted configuration) is ever written to the log.

#include "Signing/KorvexSigner.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "Exceptions.h"
#include "Network/HTTPConnector.h"
#include "Network/URI.h"
#include "Signing/JavaSignerHelper.h"
#include "text/LocalizationManager.h"

#include <json/reader.h>

#include <future>
#include <memory>

namespace
{
const char* const CountryCode = "CZ";
// These are values of the "code" member in the JSON answer, not HTTP statuses. 200 brings a
// time-stamp server, 400 only the stamp counts; 500 is also filled in here when the answer is
// unusable or has no code.
constexpr int StatusGranted = 200;
constexpr int StatusNoAuthority = 400;
constexpr int StatusFailed = 500;
constexpr size_t LoggedBodyBytes = 30;

// A negative value counts as not set and gives the default, as does a failure to read it. Zero is
// kept: a pause of 0 ms is a valid choice.
int IntSetting(const char* name, int defaultValue)
{
    try
    {
        Config config;
        const int value = config->GetIntProperty(name, defaultValue);
        return value >= 0 ? value : defaultValue;
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("The setting {0} cannot be read: {1}", name, e.what());
        return defaultValue;
    }
}

// An empty or unreadable setting falls back to the default secret. RunSigner uses the result to
// encrypt the configuration file for the signer.
std::string SharedSecret()
{
    try
    {
        Config config;
        const std::string secret =
            CUtils::WstringToStringUTF8(config->GetProperty(KorvexSigner::SharedSecretSetting));
        if (!secret.empty())
            return secret;
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("The signer secret setting cannot be read: {0}", e.what());
    }
    return KorvexSigner::DefaultSharedSecret;
}

std::wstring CurrentLanguage()
{
    return CUtils::StringUTF8ToWstring(LocalizationManager::GetLang(nullptr).short_code);
}

// The configuration file goes however the run ends.
class ConfigFileGuard
{
public:
    explicit ConfigFileGuard(std::wstring path) : m_path(std::move(path)) {}
    ~ConfigFileGuard()
    {
        CUtils::DeleteFileKX(m_path);
        KX_LOG_INFO("Temp file deleted: {0}", m_path);
    }
    ConfigFileGuard(const ConfigFileGuard&) = delete;
    ConfigFileGuard& operator=(const ConfigFileGuard&) = delete;

private:
    std::wstring m_path;
};

// The stamp counts every usable answer carries.
struct Quota
{
    int availableStamps = 0;
    int monthlyLimit = 0;
    std::wstring limitResetDate;
};

// Expects an answer whose fields HasMembers has confirmed. A member that is present but null still
// passes that check and reads as 0 or an empty text; a wrong type, such as a text for
// available_stamps, throws Json::LogicError, which Do_Signing catches.
Quota ReadQuota(const Json::Value& answer)
{
    Quota quota;
    quota.availableStamps = answer.get("available_stamps", 0).asInt();
    quota.limitResetDate = CUtils::StringUTF8ToWstring(answer.get("limit_reset_date", "").asString());
    quota.monthlyLimit = answer["limit"].get("month", 0).asInt();
    KX_LOG_INFO("Service details - AvailableStamps: {0}, MonthLimit: {1}", quota.availableStamps,
                quota.monthlyLimit);
    KX_LOG_INFO("Service details - LimitResetDate: {0}", quota.limitResetDate);
    return quota;
}

// Stops at the first missing name. The value must be an object or null: null has no members and
// gives false, but jsoncpp throws Json::LogicError for a text, number or array.
bool HasMembers(const Json::Value& value, std::initializer_list<const char*> names)
{
    for (const char* name : names)
    {
        if (!value.isMember(name))
            return false;
    }
    return true;
}

// Asks the service for the stamp counts, then starts the signer with or without a time-stamp
// authority, depending on the code. A result of 0 says that the answer was usable and the signer
// step is over; the signer's own exit code reaches only the log.
int SigningFlow(const std::string& baseUrl, const std::string& software)
{
    Json::Value answer(Json::objectValue);
    const int code = KorvexSigner::SigningStampsApi(answer, baseUrl, CountryCode, software, 0);
    KX_LOG_INFO("SigningStampsApi response code: {0}", code);
    // Signing goes on without time stamps: the three authority texts are empty, but the counts are
    // still handed over for the signer.
    if (code == StatusNoAuthority)
    {
        if (!HasMembers(answer, {"available_stamps", "limit_reset_date", "limit"}))
        {
            KX_LOG_INFO("Error code: {0} - Missing expected fields in the response for code 400", code);
            return 1;
        }
        const Quota quota = ReadQuota(answer);
        KorvexSigner::RunSignerAsync("", "", "", quota.availableStamps, quota.monthlyLimit,
                                     quota.limitResetDate);
        return 0;
    }
    if (code == StatusGranted)
    {
        if (!HasMembers(answer, {"available_stamps", "limit_reset_date", "limit", "timestamp_server"}))
        {
            KX_LOG_INFO("Error code: {0} - Missing expected fields in the response for code 200", code);
            return 1;
        }
        const Quota quota = ReadQuota(answer);
        // Looked up only after the member check above: on a non-const Json::Value, operator[] adds
        // a null member for a missing name. The reference points into answer, which must stay
        // unchanged while server is used.
        const Json::Value& server = answer["timestamp_server"];
        if (!HasMembers(server, {"username", "password", "url"}))
        {
            KX_LOG_INFO("Error code: {0} - Missing timestamp server fields in the response", code);
            return 1;
        }
        const std::string user = server.get("username", "").asString();
        const std::string password = server.get("password", "").asString();
        const std::string url = server.get("url", "").asString();
        KX_LOG_INFO("Timestamp server details - Username: {0}, Password: ****, URL: {1}", user, url);
        KorvexSigner::RunSignerAsync(url, user, password, quota.availableStamps, quota.monthlyLimit,
                                     quota.limitResetDate);
        return 0;
    }
    KX_LOG_INFO("Error in Do_Signing - will log the error code");
    // Reached with any code but 200 and 400, including the 500 set for an unusable answer and the
    // 0 of an aborted request. The service's "error" text is logged if it sent one.
    KX_LOG_INFO("Error code: {0} {1}", code, answer.get("error", "Unknown error").asString());
    KX_LOG_INFO("Exiting Do_Signing");
    return 1;
}
} // namespace

// No exception leaves this method; each one is logged and becomes 1. The two Json types derive
// from std::exception, so their handlers must stand before the general one or they would not be
// reached.
int KorvexSigner::Do_Signing(std::string baseUrl, const std::string& software)
{
    KX_LOG_INFO("Entering Do_Signing");
    try
    {
        return SigningFlow(baseUrl, software);
    }
    catch (const Json::LogicError& e)
    {
        KX_LOG_INFO("JSON Logic Error: {0}", e.what());
    }
    catch (const Json::RuntimeError& e)
    {
        KX_LOG_INFO("JSON Runtime Error: {0}", e.what());
    }
    catch (const std::exception& e)
    {
        KX_LOG_INFO("General Exception: {0}", e.what());
    }
    catch (...)
    {
        KX_LOG_INFO("Unknown Exception occurred!");
    }
    return 1;
}

// Fills answer and returns its "code". Connection failures are tried again up to
// StampsRequestAttempts requests, while a reply that arrived is final, even if it cannot be
// parsed.
int KorvexSigner::SigningStampsApi(Json::Value& answer, std::string baseUrl, const std::string& countryCode,
                                   const std::string& software, int stamps)
{
    KX_LOG_INFO("Entering SigningStampsApi");
    answer = Json::Value(Json::objectValue);
    // The path is appended directly, so baseUrl must end with a slash. Only software is
    // URL-encoded; countryCode goes in as it is and must hold no reserved characters.
    const std::string address = baseUrl + "tools/use-signing-stamps?code=" + countryCode +
                                "&stamps=" + std::to_string(stamps) +
                                "&software=" + URI::UrlEncode(software, false);
    KX_LOG_INFO("Constructed URL: {0}", address);
    const int pauseMs = IntSetting(RetryPauseSetting, DefaultRetryPauseMs);
    bool answered = false;
    // The counter moves only in the KXException handler. The loop ends when a reply has come or
    // when that many requests have failed.
    for (int attempt = 0; attempt < StampsRequestAttempts && !answered;)
    {
        try
        {
            HTTPConnector connector(URI(address), nullptr);
            const std::string& body = connector.GetReceivedBody();
            KX_LOG_INFO("Received response - first 30 chars: {0}", body.substr(0, LoggedBodyBytes));
            Json::CharReaderBuilder builder;
            builder["collectComments"] = true;
            const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
            std::string errors;
            answer = Json::Value();
            // Only a JSON object is an answer; the HTTP status is not looked at.
            if (!reader->parse(body.data(), body.data() + body.size(), &answer, &errors) ||
                !answer.isObject())
            {
                // Replaced by a fresh object, because the failed parse may have left a partial
                // value or an array, on which setting a named member would throw.
                answer = Json::Value(Json::objectValue);
                answer["error"] = "Unexpected server response";
                answer["code"] = StatusFailed;
                KX_LOG_INFO("Error parsing response: Unexpected server response");
            }
            else if (!answer.isMember("code"))
            {
                // An answer without a code keeps its other members but counts as failed.
                answer["code"] = StatusFailed;
            }
            answered = true;
        }
        catch (const KXException& e)
        {
            KX_LOG_INFO("Exception caught: {0}", e.what());
            ++attempt;
            if (attempt < StampsRequestAttempts)
            {
                // After the first failure attempt is 1, and the log shows 2, the number of the
                // request about to be made.
                KX_LOG_INFO("Retrying... Attempt: {0}", attempt + 1);
            }
            else
            {
                answer["code"] = StatusFailed;
                KX_LOG_INFO("Max retries reached, aborting.");
            }
            CUtils::SleepMs(pauseMs);
        }
        catch (...)
        {
            KX_LOG_INFO("Unknown Exception occurred! Aborting.");
            // Other exceptions are not retried. The 0 matches neither 200 nor 400, so SigningFlow
            // takes its error branch.
            return 0;
        }
    }
    // A code sent as text, such as "200" in quotes, is not converted: asInt throws
    // Json::LogicError, and Do_Signing returns 1.
    const int code = answer["code"].asInt();
    KX_LOG_INFO("Exiting SigningStampsApi with code: {0}", code);
    return code;
}

// Runs the signer on a thread of its own but waits for it, so the caller is blocked until the
// signer has ended and the final wait is over. An exception of the run is logged and goes no
// further.
void KorvexSigner::RunSignerAsync(std::string tsaUrl, std::string tsaUser, std::string tsaPassword,
                                  int availableStamps, int monthlyLimit, std::wstring limitResetDate)
{
    KX_LOG_INFO("Starting RunSignerAsync");
    std::future<void> task = std::async(
        std::launch::async,
        [=]()
        {
            try
            {
                KorvexSigner().RunSigner(tsaUrl, tsaUser, tsaPassword, availableStamps, monthlyLimit,
                                         limitResetDate, CurrentLanguage());
                KX_LOG_INFO("Async operation completed. Updated available stamps: {0}", availableStamps);
            }
            catch (const std::exception& e)
            {
                KX_LOG_INFO("Async operation failed: {0}", e.what());
                // Thrown again so that the future stores it; task.get() then raises it on the
                // calling thread.
                throw;
            }
        });
    try
    {
        task.get();
    }
    catch (const std::exception& e)
    {
        KX_LOG_INFO("Error occurred in async signer task: {0}", e.what());
    }
    CUtils::SleepMs(IntSetting(FinalWaitSetting, DefaultFinalWaitMs));
}

// Returns the exit code of the signer, or -1 if one is already running, in which case that one is
// brought to the front and no configuration is written. Other failures leave as exceptions, which
// RunSignerAsync logs.
int KorvexSigner::RunSigner(std::string tsaUrl, std::string tsaUser, std::string tsaPassword,
                            int availableStamps, int monthlyLimit, std::wstring limitResetDate,
                            std::wstring language)
{
    int64_t processId = 0;
    if (CUtils::IsProcessRunning(JavaSignerHelper::NativeSignerProgramName, false, processId))
    {
        CUtils::BringProcessToForeground(processId);
        KX_LOG_INFO("kxsigner_win.exe is already running. Aborting RunSigner.");
        return -1;
    }
    const std::wstring configPath = JavaSignerHelper::CreateAndEncryptConfig(tsaUrl, tsaUser, tsaPassword,
                                                                             availableStamps, SharedSecret());
    // Set up before the file is read back, so that a failure there or in the run still deletes it.
    ConfigFileGuard removeAfterwards(configPath);
    KX_LOG_INFO("Config encrypted and written to tempfile: {0}", configPath);
    // A check that the file reads back; its content (secrets) stays out of the log.
    const std::string check = JavaSignerHelper::ReadAndDecrypt(configPath);
    KX_LOG_INFO("Config file decrypted. Decrypted JSON bytes: {0}", check.size());

    // The authority's address, user and password travel only inside the encrypted file.
    // Command-line arguments can be seen in the system's process list, so these get just its path,
    // the counts, the reset date and the language.
    SignerRunParameters parameters;
    parameters.config = configPath;
    parameters.remainingTimeStamps = availableStamps;
    parameters.monthlyLimit = monthlyLimit;
    parameters.resetDate = std::move(limitResetDate);
    parameters.language = std::move(language);
    SignerDummyProgressListener listener;
    // Returns only after the signer has ended, so the configuration file can be deleted when this
    // method is left.
    const int result = JavaSignerHelper::DecompressAndRun(parameters, &listener);
    KX_LOG_INFO("DecompressAndRun completed with result: {0}", result);
    return result;
}
