#pragma once
// The enrollment client: asks the enrollment server whether this device is
// managed, downloads the profile it names, installs it through the daemon's
// own InstallProfile method and records the outcome in the state file.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zte/DeviceIdentity.h"
#include "zte/RetrySchedule.h"

namespace nimbalos::zte {

enum class EnrollmentState : int32_t {
    UNKNOWN = 0,
    NOT_MANAGED = 1,
    PENDING = 2,
    ENROLLED = 3,
    ENROLL_FAILED = 4,
    DISABLED = 5,
};

// The state's text in the state file ("unknown" for a value out of range).
const char* stateText(EnrollmentState state);

struct EnrollmentRecord {
    std::string organizationName;
    std::string organizationDomain;
    std::string profileUrl;
    std::string profileUuid;
    std::string mdmServerUrl;
    bool allowSkip = false;
    bool mandatory = true;
    std::string customMessage;
};

// How an attempt ended, as the retry schedule needs to know it.
struct AttemptReport {
    AttemptEnd end = AttemptEnd::NO_ANSWER;
    // A usable Retry-After of the 429 or 503 answer that ended the attempt.
    std::optional<RetryDelay> retryAfter;
};

class CurlLibrary;

class ZTELookupClient {
public:
    // Called after every change of the recorded state, with the new state and
    // the profile uuid recorded with it.
    using StateObserver = std::function<void(EnrollmentState state, const std::string& uuid)>;

    explicit ZTELookupClient(std::string serverUrl);
    ~ZTELookupClient();
    ZTELookupClient(const ZTELookupClient&) = delete;
    ZTELookupClient& operator=(const ZTELookupClient&) = delete;

    // The base URL from the configuration file, or the built-in default.
    static std::string loadConfiguredServerUrl();
    // The "server_url" value of a configuration text; `fallback` without one.
    static std::string serverUrlFromConfig(const std::string& text, const std::string& fallback);

    // One attempt under the enrollment lock. libcurl is loaded for its first
    // request, and unloaded again once the result is final.
    EnrollmentState enroll(const DeviceIdentity& identity, AttemptReport& report);
    EnrollmentState enroll(const DeviceIdentity& identity);
    EnrollmentState loadState();
    void saveState(EnrollmentState state, const std::string& uuid);
    void setStateObserver(StateObserver observer);
    bool downloadAndInstall(const EnrollmentRecord& record);
    // Whether downloaded bytes are the profile the lookup named: the document
    // they hold, inside its envelope if signed, parses and has that uuid (any
    // bytes are when the answer named none). Logs why not.
    static bool isNamedProfile(const std::vector<uint8_t>& bytes, const std::string& uuid);

    // True when the server reports the device managed and names a profile.
    bool lookup(const DeviceIdentity& identity, EnrollmentRecord& record);
    static std::string buildLookupRequest(const DeviceIdentity& id);
    static bool parseLookupResponse(const std::string& json, EnrollmentRecord& record);

    // The state file's one line, and the state a line records.
    static std::string stateLine(EnrollmentState state, const std::string& uuid, long long unixTime);
    static EnrollmentState stateFromLine(const std::string& line);

    // Makes a running transfer or installation call end soon and refuses new
    // ones; async-signal-safe, for shutdown.
    void cancel();

private:
    enum class LookupOutcome { MANAGED, NOT_MANAGED, PENDING, FAILED };

    EnrollmentState attempt(const DeviceIdentity& identity);
    LookupOutcome lookupOutcome(const DeviceIdentity& identity, EnrollmentRecord& record);
    static LookupOutcome interpretLookupResponse(const std::string& json, EnrollmentRecord& record);
    bool httpPost(const std::string& url, const std::string& body, std::string& responseOut, long& codeOut);
    bool httpDownload(const std::string& url, std::vector<uint8_t>& bytesOut);
    bool installViaDbus(const std::vector<uint8_t>& profileData, std::string& uuidOut);
    // The loaded libcurl, loaded first if need be; null when it cannot be.
    const CurlLibrary* curl();
    // Records in mReport what the answer of an exchange (0: none came)
    // tells the retry schedule.
    void noteExchange(long status, const std::string& retryAfter);

    std::string mServerUrl;
    std::atomic<bool> mCancelled{false};
    std::unique_ptr<CurlLibrary> mCurl;
    AttemptReport mReport;
    StateObserver mObserver;
};

}  // namespace nimbalos::zte
