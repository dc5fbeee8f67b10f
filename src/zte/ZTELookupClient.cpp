/*
 * Carries out one enrollment attempt: asks the server about this device, downloads the profile it
 * names, checks it and hands it to the profile service over D-Bus. enroll() takes a lock file and
 * calls attempt(), which chains lookupOutcome() and downloadAndInstall(). Both HTTP exchanges go
 * through perform() and leave their result in mReport, which enroll() copies out for the retry
 * schedule. The enrollment state is a single line in a file, written by saveState() and read back
 * by loadState(). cancel() sets a flag that running transfers and the install loop watch.
 */
#include "zte/ZTELookupClient.h"

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "BusApi.h"
#include "zte/BusHandles.h"
#include "zte/CurlLibrary.h"
#include "JsonText.h"
#include "Log.h"
#include "zte/LookupAnswer.h"
#include "ProfileParser.h"
#include "RootPath.h"
#include "SignatureVerifier.h"
#include "base/Files.h"
#include "base/UniqueFd.h"

namespace nimbalos::zte {
namespace {

const char* const kDefaultServerUrl = "https://zte.nimbalos.org";
const char* const kConfigPath = "/etc/nimbalprofiled/zte.conf";
const char* const kStatePath = "/var/lib/nimbalprofiled/zte_state.json";
const char* const kLockPath = "/run/nimbalprofiled/zte.lock";
const char* const kCaBundle = "/etc/ssl/certs/ca-certificates.crt";
const char* const kUserAgent = "User-Agent: NimbalOS-ZTE/1.0";

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLookupTimeoutSeconds = 60;
constexpr long kDownloadTimeoutSeconds = 120;
constexpr long kMaxRedirects = 3;
constexpr size_t kMaxProfileBytes = 52428800;
// A lookup answer is a few hundred bytes; a server must not fill our memory.
constexpr size_t kMaxLookupResponseBytes = 1 << 20;
constexpr int kInstallTimeoutMs = 30000;
// How long to wait before asking again while the service has no bus name yet.
constexpr int kServiceWaitSliceMs = 100;

// A handle of the loaded library and its cleanup.
template <class T>
struct CurlFree {
    // A pointer and not a fixed function, because the library's entry points are known only after
    // loading. The library must therefore stay loaded for as long as such a handle exists.
    void (*free)(T*);
    void operator()(T* p) const { free(p); }
};
using EasyHandle = std::unique_ptr<CURL, CurlFree<CURL>>;
using HeaderList = std::unique_ptr<curl_slist, CurlFree<curl_slist>>;

// A response body and the most it may grow to.
template <class Buffer>
struct BoundedSink {
    Buffer& data;
    size_t limit;
};

// Taking fewer bytes than offered makes libcurl end the transfer with an error.
template <class Buffer>
size_t curlWrite(char* ptr, size_t size, size_t nmemb, void* ud) {
    auto* sink = static_cast<BoundedSink<Buffer>*>(ud);
    const size_t n = size * nmemb;
    // Written as a subtraction so that a huge `n` cannot overflow a sum. It relies on the buffer
    // starting no larger than `limit`, and this test then keeps it so.
    if (n > sink->limit - sink->data.size()) return 0;
    sink->data.insert(sink->data.end(), ptr, ptr + n);
    return n;
}
constexpr auto curlWriteString = &curlWrite<std::string>;
constexpr auto curlWriteBytes = &curlWrite<std::vector<uint8_t>>;

// A non-zero result makes libcurl abort the transfer, which perform() then reports as an error.
int curlProgress(void* cancelled, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(cancelled)->load() ? 1 : 0;
}

// Holds borrowed pointers: the body, the header texts and the write target must live until
// perform() returns.
struct HttpRequest {
    std::string url;
    std::vector<const char*> headers;
    long timeoutSeconds = 0;
    const std::string* postBody = nullptr;  // null: GET
    curl_write_callback write = nullptr;
    void* writeData = nullptr;
    curl_off_t maxFileSize = 0;  // 0: no limit announced to libcurl
};

// `code` and `status` are independent. A body that breaks off after a 200 gives status 200 with an
// error code, and a failed connection gives status 0.
struct HttpResult {
    CURLcode code = CURLE_OK;
    long status = 0;  // 0: no answer came
    std::string error;
    std::string retryAfter;  // the final answer's Retry-After header, if any
};

// The final answer's Retry-After header; "" without one.
std::string retryAfterOf(const CurlLibrary& lib, CURL* c) {
    curl_header* header = nullptr;
    // Request -1 selects the last response, so a header sent along with a redirect is not picked
    // up. The value belongs to the handle; returning a std::string copies it before the handle is
    // freed.
    if (lib.easyHeader(c, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr ||
        header->value == nullptr)
        return "";
    return header->value;
}

// One HTTPS transfer; the peer and its host name are always verified against
// the system CA bundle, and redirects may lead to https only. Empty when no
// handle could be made.
std::optional<HttpResult> perform(const CurlLibrary& lib, const HttpRequest& req, const std::atomic<bool>& cancelled) {
    EasyHandle curl(lib.easyInit(), {lib.easyCleanup});
    if (!curl) return std::nullopt;
    HeaderList headers(nullptr, {lib.slistFreeAll});
    for (const char* h : req.headers) {
        curl_slist* grown = lib.slistAppend(headers.get(), h);
        // A failed append leaves the old list intact and still owned by `headers`, which frees it
        // on this return.
        if (grown == nullptr) return std::nullopt;
        // On success `grown` heads the same list that `headers` owns. Without the release, reset()
        // would free the nodes just extended.
        headers.release();
        headers.reset(grown);
    }
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    const auto setopt = lib.easySetopt;
    setopt(c, CURLOPT_URL, req.url.c_str());
    setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (req.postBody != nullptr) {
        // libcurl does not copy this body. The explicit size below keeps it from measuring the
        // text up to a NUL.
        setopt(c, CURLOPT_POSTFIELDS, req.postBody->data());
        setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.postBody->size()));
    }
    setopt(c, CURLOPT_WRITEFUNCTION, req.write);
    setopt(c, CURLOPT_WRITEDATA, req.writeData);
    setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    setopt(c, CURLOPT_CAINFO, kCaBundle);
    setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    setopt(c, CURLOPT_TIMEOUT, req.timeoutSeconds);
    setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
    if (req.maxFileSize > 0) setopt(c, CURLOPT_MAXFILESIZE_LARGE, req.maxFileSize);
    // The daemon reads no environment, so no proxy variables either.
    setopt(c, CURLOPT_PROXY, "");
    // Another thread serves the bus: no signals for time-outs.
    setopt(c, CURLOPT_NOSIGNAL, 1L);
    // libcurl calls the progress function only with NOPROGRESS off. Without this line cancel()
    // could not end a running transfer.
    setopt(c, CURLOPT_NOPROGRESS, 0L);
    setopt(c, CURLOPT_XFERINFOFUNCTION, curlProgress);
    setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancelled));
    setopt(c, CURLOPT_ERRORBUFFER, errorText);

    HttpResult result;
    result.code = lib.easyPerform(c);
    // Asked for after failures too: the status stays 0 when no response arrived, which is how
    // noteExchange() tells an unreachable server from one that answered.
    lib.easyGetinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    if (result.code != CURLE_OK) result.error = errorText[0] != '\0' ? errorText : lib.easyStrerror(result.code);
    if (result.status != 0) result.retryAfter = retryAfterOf(lib, c);
    return result;
}

bool tryLater(long status) { return status == 429 || status == 503; }

// These two errors mean that nobody received the call; installViaDbus() repeats it for them alone.
bool serviceNotThere(const BusError& error) {
    const std::string name = error.name();
    return name == DBUS_ERROR_SERVICE_UNKNOWN || name == DBUS_ERROR_NAME_HAS_NO_OWNER;
}

MessagePtr installCall(const std::vector<uint8_t>& profileData) {
    MessagePtr call(dbus_message_new_method_call(profile::kServiceName, profile::kObjectPath, profile::kInterface,
                                                 "InstallProfile"));
    if (!call) return nullptr;
    const unsigned char* bytes = profileData.data();
    // The bytes are copied into the message. The download limit of 50 MiB keeps the length within
    // an int and below the 64 MiB that D-Bus allows for an array.
    if (!dbus_message_append_args(call.get(), DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &bytes,
                                  static_cast<int>(profileData.size()), DBUS_TYPE_INVALID))
        return nullptr;
    // The daemon is not bus-activated; it either owns its name or is starting.
    dbus_message_set_auto_start(call.get(), FALSE);
    return call;
}

}  // namespace

// These texts go into the state file and stateFromLine() searches for them. If one changes, files
// written earlier with it read as UNKNOWN.
const char* stateText(EnrollmentState state) {
    switch (state) {
        case EnrollmentState::NOT_MANAGED: return "not_managed";
        case EnrollmentState::PENDING: return "pending";
        case EnrollmentState::ENROLLED: return "enrolled";
        case EnrollmentState::ENROLL_FAILED: return "failed";
        case EnrollmentState::DISABLED: return "disabled";
        case EnrollmentState::UNKNOWN: break;
    }
    return "unknown";
}

ZTELookupClient::ZTELookupClient(std::string serverUrl) : mServerUrl(std::move(serverUrl)) {}

ZTELookupClient::~ZTELookupClient() = default;

// Only sets the flag and waits for nothing. No method here clears it, so transfers started later
// are aborted as well.
void ZTELookupClient::cancel() { mCancelled = true; }

// The first line whose key is exactly "server_url" wins, and its value is everything after the
// first '='. Nothing is trimmed: "server_url = x" has the key "server_url " and does not match. An
// empty value is returned as it is, without the fallback.
std::string ZTELookupClient::serverUrlFromConfig(const std::string& text, const std::string& fallback) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (line.substr(0, eq) == "server_url") return line.substr(eq + 1);
    }
    return fallback;
}

std::string ZTELookupClient::loadConfiguredServerUrl() {
    std::string text;
    if (!readFile(kConfigPath, text)) return kDefaultServerUrl;
    return serverUrlFromConfig(text, kDefaultServerUrl);
}

std::string ZTELookupClient::buildLookupRequest(const DeviceIdentity& id) {
    std::string macs;
    // The separator goes in front of every MAC but the first, so none trails and no MACs give an
    // empty list.
    for (const auto& [name, mac] : id.permanentMacs) macs += (macs.empty() ? "" : ", ") + profile::jsonQuoted(mac);
    std::string body;
    body += "{\n";
    body += "  \"protocol\": \"nimbal-zte/1\",\n";
    body += "  \"identity\": {\n";
    body += "    \"primarySerial\": " + profile::jsonQuoted(id.primarySerial) + ",\n";
    body += "    \"hardwareFingerprint\": " + profile::jsonQuoted(id.hardwareFingerprint) + ",\n";
    body += "    \"dmiSystemUuid\": " + profile::jsonQuoted(id.dmiSystemUuid) + ",\n";
    body += "    \"dmiSystemSerial\": " + profile::jsonQuoted(id.dmiSystemSerial) + ",\n";
    body += "    \"dmiBoardSerial\": " + profile::jsonQuoted(id.dmiBoardSerial) + ",\n";
    body += "    \"machineId\": " + profile::jsonQuoted(id.machineId) + ",\n";
    body += "    \"productName\": " + profile::jsonQuoted(id.dmiProductName) + ",\n";
    body += "    \"manufacturer\": " + profile::jsonQuoted(id.dmiManufacturer) + ",\n";
    // The leading std::string is needed because two character literals cannot be joined with +.
    body += std::string("    \"isVirtualMachine\": ") + (id.isVirtualMachine ? "true" : "false") + ",\n";
    body += "    \"macs\": [" + macs + "]\n";
    body += "  }\n";
    body += "}\n";
    return body;
}

// True means that a complete answer came, whatever its status; the caller judges `codeOut`. It is
// set even when the transfer broke off, but not when the library or a handle was unavailable.
bool ZTELookupClient::httpPost(const std::string& url, const std::string& body, std::string& responseOut,
                               long& codeOut) {
    BoundedSink<std::string> sink{responseOut, kMaxLookupResponseBytes};
    HttpRequest req;
    req.url = url;
    req.headers = {"Content-Type: application/json", "Accept: application/json", kUserAgent};
    req.timeoutSeconds = kLookupTimeoutSeconds;
    req.postBody = &body;
    req.write = curlWriteString;
    req.writeData = &sink;
    const CurlLibrary* lib = curl();
    const std::optional<HttpResult> result = lib ? perform(*lib, req, mCancelled) : std::nullopt;
    if (!result) return false;
    codeOut = result->status;
    // Noted before the error check, so an exchange that broke off after its status line counts as
    // answered and not as a server out of reach.
    noteExchange(result->status, result->retryAfter);
    if (result->code != CURLE_OK) {
        logMsg(LOG_ERR, "[ZTE] HTTP POST failed: %s", result->error.c_str());
        return false;
    }
    return true;
}

// Reads the body of a 200 answer. `record` is written for "managed" only, and may be filled
// already when a missing profile URL turns the outcome into FAILED. A missing status is treated
// like an unknown one.
ZTELookupClient::LookupOutcome ZTELookupClient::interpretLookupResponse(const std::string& json,
                                                                        EnrollmentRecord& record) {
    LookupAnswer answer;
    std::string whyNot;
    if (!readLookupAnswer(json, answer, whyNot)) {
        logMsg(LOG_WARNING, "[ZTE] malformed lookup answer: %s", whyNot.c_str());
        return LookupOutcome::FAILED;
    }
    const std::string status = answer.status.value_or("");
    if (status == "not_managed") return LookupOutcome::NOT_MANAGED;
    if (status == "pending") {
        logMsg(LOG_INFO, "[ZTE] device registered but enrollment profile not ready");
        return LookupOutcome::PENDING;
    }
    if (status != "managed") {
        logMsg(LOG_WARNING, "[ZTE] unexpected lookup status: %s", status.c_str());
        return LookupOutcome::FAILED;
    }
    record.organizationName = answer.name.value_or("");
    record.organizationDomain = answer.domain.value_or("");
    record.profileUrl = answer.url.value_or("");
    record.profileUuid = answer.uuid.value_or("");
    record.mdmServerUrl = answer.mdmServerUrl.value_or("");
    record.customMessage = answer.message.value_or("");
    // Members left out take the stricter meaning: the enrollment cannot be skipped and is
    // mandatory.
    record.allowSkip = answer.allowSkip.value_or(false);
    record.mandatory = answer.mandatory.value_or(true);
    if (record.profileUrl.empty()) {
        logMsg(LOG_ERR, "[ZTE] server returned 'managed' but no profile URL");
        return LookupOutcome::FAILED;
    }
    return LookupOutcome::MANAGED;
}

bool ZTELookupClient::parseLookupResponse(const std::string& json, EnrollmentRecord& record) {
    return interpretLookupResponse(json, record) == LookupOutcome::MANAGED;
}

// The status code comes first, and the body is interpreted for 200 only. For other codes `record`
// stays as it was.
ZTELookupClient::LookupOutcome ZTELookupClient::lookupOutcome(const DeviceIdentity& identity,
                                                              EnrollmentRecord& record) {
    const std::string url = mServerUrl + "/api/v1/lookup";
    const std::string body = buildLookupRequest(identity);
    logMsg(LOG_INFO, "[ZTE] querying %s serial=%s", url.c_str(), identity.primarySerial.c_str());
    std::string response;
    long code = 0;
    if (!httpPost(url, body, response, code)) return LookupOutcome::FAILED;
    switch (code) {
        case 404: logMsg(LOG_INFO, "[ZTE] not_managed (404)"); return LookupOutcome::NOT_MANAGED;
        case 202:
            logMsg(LOG_INFO, "[ZTE] pending (202)");
            saveState(EnrollmentState::PENDING, "");
            return LookupOutcome::PENDING;
        case 200: return interpretLookupResponse(response, record);
        default: logMsg(LOG_WARNING, "[ZTE] lookup HTTP %ld", code); return LookupOutcome::FAILED;
    }
}

bool ZTELookupClient::lookup(const DeviceIdentity& identity, EnrollmentRecord& record) {
    return lookupOutcome(identity, record) == LookupOutcome::MANAGED;
}

bool ZTELookupClient::httpDownload(const std::string& url, std::vector<uint8_t>& bytesOut) {
    // Collected in a local buffer, so that `bytesOut` changes only after all checks have passed.
    std::vector<uint8_t> bytes;
    // libcurl refuses a too large announced size itself; the sink stops a body
    // that grows past the limit without announcing it.
    BoundedSink<std::vector<uint8_t>> sink{bytes, kMaxProfileBytes};
    HttpRequest req;
    req.url = url;
    req.headers = {"Accept: application/x-nimbalos-profile, application/pkcs7-mime", kUserAgent};
    req.timeoutSeconds = kDownloadTimeoutSeconds;
    req.write = curlWriteBytes;
    req.writeData = &sink;
    req.maxFileSize = static_cast<curl_off_t>(kMaxProfileBytes);
    const CurlLibrary* lib = curl();
    const std::optional<HttpResult> result = lib ? perform(*lib, req, mCancelled) : std::nullopt;
    if (!result) return false;
    // Replaces what the lookup noted. If the lookup succeeded but the download is answered with
    // 503, the attempt ends as TRY_LATER with the download's Retry-After.
    noteExchange(result->status, result->retryAfter);
    if (result->code != CURLE_OK) {
        logMsg(LOG_ERR, "[ZTE] download failed: %s", result->error.c_str());
        return false;
    }
    // A finished transfer may still carry an error page, which must not be taken for a profile.
    if (result->status != 200) {
        logMsg(LOG_ERR, "[ZTE] download HTTP %ld from %s", result->status, url.c_str());
        return false;
    }
    if (bytes.empty()) {
        logMsg(LOG_ERR, "[ZTE] downloaded empty profile from %s", url.c_str());
        return false;
    }
    logMsg(LOG_INFO, "[ZTE] downloaded %zu bytes from %s", bytes.size(), url.c_str());
    bytesOut = std::move(bytes);
    return true;
}

// Sends the profile to the service's InstallProfile method and waits for its reply, asking again
// while the service has no bus name. Returns true once a reply has come, with the UUID from it if
// its first argument is a string; otherwise `uuidOut` keeps its value.
bool ZTELookupClient::installViaDbus(const std::vector<uint8_t>& profileData, std::string& uuidOut) {
    // A connection of its own: the call never waits on a connection that the
    // service or the watcher dispatches.
    BusError error;
    PrivateConnection conn = openPrivateSystemBus(error);
    if (!conn) {
        logMsg(LOG_ERR, "[ZTE] D-Bus connect: %s", error.message());
        return false;
    }
    MessagePtr call = installCall(profileData);
    if (!call) return false;
    using Clock = std::chrono::steady_clock;
    // One deadline covers all tries together, so the retries do not add up to more than the
    // install timeout plus small overruns.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kInstallTimeoutMs);
    MessagePtr reply;
    // The enrollment thread starts before the service owns its name: while the
    // name has no owner the call was never delivered, so asking again is safe.
    for (;;) {
        const int left =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        BusError callError;
        // `left` can drop to zero or below between tries; max() keeps the time-out passed on
        // positive.
        reply = callAndWait(conn.get(), call.get(), std::max(left, 1), mCancelled, callError);
        if (reply) break;
        // After any other error the service may have received the call, and repeating it could
        // install the profile twice. The last condition stops when no full wait slice is left
        // before the deadline.
        if (!serviceNotThere(callError) || mCancelled || left <= kServiceWaitSliceMs) {
            logMsg(LOG_ERR, "[ZTE] InstallProfile D-Bus error: %s: %s", callError.name(), callError.message());
            return false;
        }
        // The slice is short so that the loop notices cancel() soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(kServiceWaitSliceMs));
        // libdbus keeps the serial of a message once it is sent, so each try goes out as a new
        // one.
        call = installCall(profileData);
        if (!call) return false;
    }
    const char* uuid = nullptr;
    DBusMessageIter it;
    if (dbus_message_iter_init(reply.get(), &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_STRING) {
        dbus_message_iter_get_basic(&it, &uuid);
        // The text belongs to the reply and is copied here, before the reply is freed.
        uuidOut = uuid;
    }
    logMsg(LOG_INFO, "[ZTE] profile installed uuid=%s", uuidOut.c_str());
    return true;
}

// Loads the library on first use and keeps it for later exchanges. A failed load leaves mCurl
// null, so the next call tries again.
const CurlLibrary* ZTELookupClient::curl() {
    if (!mCurl) mCurl = CurlLibrary::load();
    return mCurl.get();
}

// Turns the outcome of one exchange into the report for the schedule. Status 0 gives NO_ANSWER,
// 500 gives ANSWERED, and 503 with "120" gives TRY_LATER with a wait of 120 s.
void ZTELookupClient::noteExchange(long status, const std::string& retryAfter) {
    mReport = AttemptReport{status == 0 ? AttemptEnd::NO_ANSWER : AttemptEnd::ANSWERED, std::nullopt};
    if (!tryLater(status)) return;
    mReport.end = AttemptEnd::TRY_LATER;
    if (retryAfter.empty()) return;
    // An unusable value leaves the wait empty but the end at TRY_LATER; nextAttemptTime() then
    // uses the ordinary back-off window.
    mReport.retryAfter = parseRetryAfter(retryAfter, std::time(nullptr));
    if (mReport.retryAfter)
        logMsg(LOG_INFO, "[ZTE] server asks to retry after %lld s",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(*mReport.retryAfter).count()));
    else
        logMsg(LOG_WARNING, "[ZTE] ignoring an unusable Retry-After of HTTP %ld", status);
}

// Checks that the download is the profile the lookup answer named. Without a UUID in that answer
// there is nothing to compare, and the bytes pass unparsed.
bool ZTELookupClient::isNamedProfile(const std::vector<uint8_t>& bytes, const std::string& uuid) {
    if (uuid.empty()) return true;
    const profile::SignatureVerifier verifier;
    std::vector<uint8_t> document;
    bool whole = true;
    // Whether the signer is trusted is the install pipeline's question; an
    // envelope that does not hold together has no document to look at.
    if (verifier.isCmsWrapped(bytes))
        whole = verifier.verify(bytes, document) != profile::SignatureVerifier::VerifyResult::INVALID;
    else
        document = bytes;
    profile::ParsedProfile parsed;
    // `whole` is tested first, so nothing from a broken envelope reaches the parser.
    if (!whole || !profile::ProfileParser().parse(document, parsed)) {
        logMsg(LOG_ERR, "[ZTE] downloaded profile is not a valid profile document");
        return false;
    }
    if (parsed.uuid != uuid) {
        logMsg(LOG_ERR, "[ZTE] downloaded profile UUID mismatch");
        return false;
    }
    return true;
}

// The steps run in a fixed order, each only if the one before succeeded. ENROLLED is recorded
// after the service has replied, so a crash before that leaves the earlier state and the next run
// can try again.
bool ZTELookupClient::downloadAndInstall(const EnrollmentRecord& record) {
    std::vector<uint8_t> bytes;
    if (!httpDownload(record.profileUrl, bytes) || !isNamedProfile(bytes, record.profileUuid)) return false;
    std::string installedUuid;
    if (!installViaDbus(bytes, installedUuid)) return false;
    // Records the UUID that the service returned, which may be empty, and not the one from the
    // lookup.
    saveState(EnrollmentState::ENROLLED, installedUuid);
    return true;
}

EnrollmentState ZTELookupClient::enroll(const DeviceIdentity& identity) {
    AttemptReport report;
    return enroll(identity, report);
}

EnrollmentState ZTELookupClient::enroll(const DeviceIdentity& identity, AttemptReport& report) {
    // Drops the report of the previous attempt, which would otherwise be returned when the lock is
    // taken or libcurl cannot be loaded.
    mReport = AttemptReport{};
    // Held until this function returns; closing the descriptor releases it.
    UniqueFd lock(::open(rooted(kLockPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    // LOCK_NB makes a second caller return at once with the recorded state instead of waiting
    // through the other's transfers.
    if (lock.get() >= 0 && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        logMsg(LOG_INFO, "[ZTE] enrollment already in progress");
        report = mReport;
        return loadState();
    }
    const EnrollmentState result = attempt(identity);
    report = mReport;
    // After any other end a further attempt may follow, so the library stays loaded for it.
    if (report.end != AttemptEnd::FINAL) return result;
    // Nothing will be fetched again in this run.
    mCurl.reset();
    return result;
}

EnrollmentState ZTELookupClient::attempt(const DeviceIdentity& identity) {
    EnrollmentRecord record;
    switch (lookupOutcome(identity, record)) {
        case LookupOutcome::MANAGED:
            logMsg(LOG_INFO, "[ZTE] managed by %s", record.organizationName.c_str());
            if (downloadAndInstall(record)) {
                // Overrides the ANSWERED that the download left in the report; without this the
                // schedule would plan another attempt.
                mReport = AttemptReport{AttemptEnd::FINAL, std::nullopt};
                return EnrollmentState::ENROLLED;
            }
            // The report keeps what the last exchange noted. If the download went well but the
            // install failed, that is ANSWERED, and the schedule backs off without reacting to new
            // networks.
            saveState(EnrollmentState::ENROLL_FAILED, "");
            return EnrollmentState::ENROLL_FAILED;
        case LookupOutcome::NOT_MANAGED:
            mReport = AttemptReport{AttemptEnd::FINAL, std::nullopt};
            return EnrollmentState::NOT_MANAGED;
        case LookupOutcome::PENDING: return EnrollmentState::PENDING;
        case LookupOutcome::FAILED: break;
    }
    return EnrollmentState::ENROLL_FAILED;
}

// Builds the one line of the state file, for example {"state":"pending","timestamp":5}. The state
// text needs no escaping because it is one of the fixed words of stateText(). An empty UUID leaves
// its member out.
std::string ZTELookupClient::stateLine(EnrollmentState state, const std::string& uuid, long long unixTime) {
    std::string line = std::string("{\"state\":\"") + stateText(state) + "\",\"timestamp\":" + std::to_string(unixTime);
    if (!uuid.empty()) line += ",\"profileUuid\":" + profile::jsonQuoted(uuid);
    return line + "}\n";
}

// Searches for the text instead of parsing JSON, so it depends on the exact spelling of
// stateLine(), with no space after the colon. The quotes around the word keep it from matching
// part of a longer one. An empty or damaged line gives UNKNOWN.
EnrollmentState ZTELookupClient::stateFromLine(const std::string& line) {
    for (EnrollmentState state : {EnrollmentState::ENROLLED, EnrollmentState::NOT_MANAGED, EnrollmentState::PENDING,
                                  EnrollmentState::ENROLL_FAILED, EnrollmentState::DISABLED}) {
        if (line.find(std::string("\"state\":\"") + stateText(state) + "\"") != std::string::npos) return state;
    }
    return EnrollmentState::UNKNOWN;
}

void ZTELookupClient::saveState(EnrollmentState state, const std::string& uuid) {
    // Has to be read before the write replaces it. Saving the same state again refreshes the
    // timestamp but does not call the observer, and neither does a failed write. The observer runs
    // on the calling thread after the new line is in place; during enroll() it runs before the
    // lock is released.
    const EnrollmentState before = loadState();
    // Temporary file, fsync, rename: a crash leaves the old line or the new one.
    if (writeFile(kStatePath, stateLine(state, uuid, static_cast<long long>(std::time(nullptr))), 0600) &&
        state != before && mObserver)
        mObserver(state, uuid);
}

void ZTELookupClient::setStateObserver(StateObserver observer) { mObserver = std::move(observer); }

EnrollmentState ZTELookupClient::loadState() {
    std::string text;
    if (!readFile(kStatePath, text)) return EnrollmentState::UNKNOWN;
    // Without a newline find() gives npos, and substr() then takes the whole text.
    return stateFromLine(text.substr(0, text.find('\n')));
}

}  // namespace nimbalos::zte
