#pragma once
// Signing with the native signer package: the signing-stamps service says how many time
// stamps remain, the monthly limit and its reset date and, when it grants one, the
// time-stamp authority to use; the native signer then runs with an encrypted
// configuration carrying that authority and the remaining count.

#include "KXExport.h"

#include <json/value.h>

#include <string>

class KX_EXPORT KorvexSigner
{
public:
    // The secret the native signer checks in its configuration (28 letters and digits),
    // a setting whose default is the value shared with the signer.
    static constexpr const char* SharedSecretSetting = "SignerSharedSecret";
    static constexpr const char* DefaultSharedSecret = "Kx7SgnR4mQ2vT9pL6wZ3hB8nD5cF";
    // The pause after a failed request to the service, and the wait after a signer run
    // before Do_Signing returns (milliseconds; settings with these defaults).
    static constexpr const char* RetryPauseSetting = "SigningStampsRetryPauseMs";
    static constexpr int DefaultRetryPauseMs = 1000;
    static constexpr const char* FinalWaitSetting = "SignerRunFinalWaitMs";
    static constexpr int DefaultFinalWaitMs = 5000;
    static constexpr int StampsRequestAttempts = 3;

    KorvexSigner() = default;
    explicit KorvexSigner(std::string /*unused*/) {}

    // Asks the service at baseUrl (ending in "/") for the time stamps, then runs the native
    // signer and waits for its end. 0 when the signer run was started (whatever its
    // outcome), 1 when nothing was run (service error, incomplete answer, exception).
    static int Do_Signing(std::string baseUrl, const std::string& software);

    // GET <baseUrl>tools/use-signing-stamps?code=..&stamps=..&software=.. (the software
    // identifier escaped as a query value), up to three attempts over connection
    // failures. The answer's "code" (500 for an answer that is not a JSON object or has
    // none, and after three failures); 0 after an unexpected failure.
    static int SigningStampsApi(Json::Value& answer, std::string baseUrl, const std::string& countryCode,
                                const std::string& software, int stamps);

    // Runs the signer on a task of its own and returns when it has ended.
    static void RunSignerAsync(std::string tsaUrl, std::string tsaUser, std::string tsaPassword,
                               int availableStamps, int monthlyLimit, std::wstring limitResetDate);

    // The native run's exit code, or -1 (no file written) when the native signer is
    // already running: its window is brought to the front instead.
    int RunSigner(std::string tsaUrl, std::string tsaUser, std::string tsaPassword, int availableStamps,
                  int monthlyLimit, std::wstring limitResetDate, std::wstring language);
};
