/*
 * Serves the profile interface on the system bus from one event loop: a call reaches dispatch,
 * which takes the service lock, refreshes the store and runs the handler its table names. Installs
 * from the bus and from the preinstalled directory share one pipeline that opens, checks, saves
 * and applies a document, while the ownership object turns installs and removals into handler
 * steps. Timers on the same loop verify stored profiles in short slices, react to changed files
 * and signal expiries under that same lock. Installs and removals only raise a flag; new folder
 * watches and the next expiry are worked out after the turn, when the handler has released the
 * lock.
 */
#include "NimbalProfileService.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <malloc.h>
#include <random>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include "BusMessages.h"
#include "JsonText.h"
#include "Log.h"
#include "ProfilePolicy.h"
#include "RootPath.h"
#include "StatusView.h"
#include "base/Files.h"
#include "base/Handles.h"
#include "payloads/PayloadHandler.h"

namespace nimbalos::profile {
namespace {

// This is 1,048,576 bytes. A document near the 8 MiB limit is well above it and gets a mapping of
// its own, while ordinary small messages stay in the pools.
constexpr int kOwnMappingBytes = 1 << 20;

// How long one slice of a verification pass may hold the service lock.
constexpr std::chrono::microseconds kSliceBudget{100};
// Changes in a watched folder are gathered this long before they are checked.
constexpr std::chrono::seconds kSettleTime{2};
// The periodic pass, with a random part so that a fleet does not run in step.
constexpr std::chrono::seconds kVerifyPeriod{90 * 60};
// With a 90 minute period, a share of 0.1 puts each pass between 81 and 99 minutes after the
// previous arming.
constexpr double kVerifyJitter = 0.1;
// The longest the expiry timer sleeps, in seconds.
constexpr int64_t kExpiryLookAhead = 24 * 60 * 60;

// Starts with a comma, so it must follow a member already written in an open object. An empty list
// still gives its key with [], so readers find the same keys in each summary.
void appendUuidList(std::string& out, const char* key, const std::vector<std::string>& uuids) {
    out += ',';
    appendJsonQuoted(out, key);
    out += ":[";
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        if (i > 0) out += ',';
        appendJsonQuoted(out, uuids[i]);
    }
    out += ']';
}

// The count goes first because it is the member without a leading comma. A pass over three
// profiles that repaired one gives {"checked":3,"drifted":["a"],"corrected":["a"],"failed":[]}.
std::string summaryJson(const Verification::Summary& summary) {
    std::string out = "{\"checked\":" + std::to_string(summary.checked);
    appendUuidList(out, "drifted", summary.drifted);
    appendUuidList(out, "corrected", summary.corrected);
    appendUuidList(out, "failed", summary.failed);
    out += '}';
    return out;
}

// The generator is seeded once and kept for later calls without a lock, so calls belong on the
// loop's thread, where run() and the periodic timer make them.
EventLoop::Clock::time_point periodicPassTime() {
    static std::mt19937 random{std::random_device{}()};
    std::uniform_real_distribution<double> factor(1.0 - kVerifyJitter, 1.0 + kVerifyJitter);
    const auto period = std::chrono::duration<double>(kVerifyPeriod) * factor(random);
    return EventLoop::Clock::now() + std::chrono::duration_cast<EventLoop::Clock::duration>(period);
}

// Here "trusted" is true for every level but UNSIGNED, so an UNVERIFIED signature counts as well;
// "trustLevel" carries the exact level for readers who need the difference.
std::string profileInfoJson(const ParsedProfile& p) {
    return "{\"uuid\":" + jsonQuoted(p.uuid) + ",\"id\":" + jsonQuoted(p.id) + ",\"name\":" + jsonQuoted(p.meta.name) +
           ",\"organization\":" + jsonQuoted(p.meta.organization) + ",\"scope\":" + jsonQuoted(p.scope) +
           ",\"removal\":" + jsonQuoted(p.lifecycle.removal) +
           ",\"trusted\":" + (p.trustLevel != SignatureVerifier::UNSIGNED ? "true" : "false") +
           ",\"payloadCount\":" + std::to_string(p.payloads.size()) +
           ",\"trustLevel\":" + jsonQuoted(trustLevelName(p.trustLevel)) + "}";
}

// Field keys are quoted here but their values are appended as they stand, so each value in
// payload.fields must already be JSON text. A plain unquoted string there would break the whole
// reply.
void appendPayloadJson(std::string& out, const std::string& profileUuid, const ParsedPayload& payload) {
    out += "{\"profileUuid\":";
    appendJsonQuoted(out, profileUuid);
    out += ",\"payloadUuid\":";
    appendJsonQuoted(out, payload.uuid);
    for (const auto& [key, text] : payload.fields) {
        out += ',';
        appendJsonQuoted(out, key);
        out += ':';
        out += text;
    }
    out += '}';
}

// Leaves `refusal` untouched when the replacement may go ahead; on false it holds the full
// sentence that the bus caller or the log gets.
bool replacementAllowed(const ParsedProfile& installed, const ParsedProfile& replacement, std::string& refusal) {
    if (mayTakeOver(installed, replacement.trustLevel)) return true;
    refusal = "Profile " + installed.uuid + " is " + protectionText(installed) +
              "; a replacement must be signed at least as trustworthily as the installed one (installed " +
              trustLevelName(installed.trustLevel) + ", offered " + trustLevelName(replacement.trustLevel) + ").";
    return false;
}

}  // namespace

NimbalProfileService::NimbalProfileService() {
    logMsg(LOG_INFO, "nimbalprofiled: starting");
    // A caller's large message, and the buffers libdbus reads it into, go
    // back to the system when freed, whichever thread frees them when:
    // blocks of this size are mapped on their own, never kept in the pools.
    mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
    // Signals also go out from the enrollment thread.
    dbus_threads_init_default();
    // Set before the ownership steps below run, so that states recorded during start-up also land
    // in mAnnounced. No signal leaves yet, because mSignalConn is still null and emitSignal drops
    // it.
    mStatus.setObserver([this](const std::string& profile, const std::string& payload, PayloadState state) {
        mAnnounced.insert({profile, payload});
        announcePayloadState(profile, payload, state);
    });
    mStore.load();
    // Needs the loaded store, which ownership reads. The announceHeldBack call after it fills
    // mHeldBack with the starting picture, so later calls announce only what differs from it.
    runSteps(mOwnership.load());
    announceHeldBack();
}

// The exchange reads and clears the flag in one step, so one request leads to one trim even if
// another thread raises the flag again meanwhile.
void NimbalProfileService::releaseMemoryIfPending() {
    if (mTrimPending.exchange(false)) malloc_trim(0);
}

void NimbalProfileService::stop() { mLoop.stop(); }

void NimbalProfileService::run() {
    if (mLoop.stopped()) return;
    BusError error;
    // libdbus hands out its shared connection to the bus here, which its users may unreference but
    // must not close.
    mConn.reset(dbus_bus_get(DBUS_BUS_SYSTEM, error.get()));
    if (!mConn) {
        logMsg(LOG_ERR, "nimbalprofiled: D-Bus connection error: %s", error.message());
        return;
    }
    // Without the do-not-queue flag, a name whose owner will not give way puts this process in the
    // queue instead of failing. That reply is not PRIMARY_OWNER, so the check below ends run() in
    // that case too.
    const int owned = dbus_bus_request_name(mConn.get(), kServiceName, DBUS_NAME_FLAG_REPLACE_EXISTING, error.get());
    if (error.isSet()) {
        logMsg(LOG_ERR, "nimbalprofiled: request name error: %s", error.message());
        return;
    }
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        logMsg(LOG_ERR, "nimbalprofiled: not primary owner of %s", kServiceName);
        return;
    }
    // From here on emitSignal sends. Setting this only after the name is owned keeps signals from
    // going out under a name that belongs to another process.
    mSignalConn = mConn.get();
    static const DBusObjectPathVTable kVTable = {nullptr, &NimbalProfileService::messageHandler,
                                                 nullptr, nullptr,
                                                 nullptr, nullptr};
    dbus_connection_register_object_path(mConn.get(), kObjectPath, &kVTable, this);
    // The calls to the bus above can block for a while, so a stop that arrived during them is
    // noticed before the loop is attached.
    if (mLoop.stopped()) return;
    mLoop.attach(mConn.get());
    // Has to precede startVerification and armPeriodicPass: it creates the timers they arm, whose
    // ids are still 0 before it.
    setUpVerification();
    sd_notify(0, "READY=1\nSTATUS=Serving profiles");
    logMsg(LOG_INFO, "nimbalprofiled: registered as %s", kServiceName);
    // Runtime effects lost at a reboot come back with this first pass.
    startVerification();
    armPeriodicPass();
    // An install made before the loop started has left mStoreChanged set, and this call works it
    // off. Otherwise it returns at once, and the end of the first pass raises the flag.
    followStoreChanges();
    mLoop.run();
    // Replies of the last call may still sit in the outgoing queue.
    dbus_connection_flush(mConn.get());
}

DBusHandlerResult NimbalProfileService::messageHandler(DBusConnection* conn, DBusMessage* msg, void* userData) {
    return static_cast<NimbalProfileService*>(userData)->dispatch(conn, msg);
}

// Both dispatch and methodNames read this table, so a new method needs a row here to be reachable
// and listed.
const NimbalProfileService::Method NimbalProfileService::kMethods[] = {
    {"InstallProfile", &NimbalProfileService::installProfile},
    {"RemoveProfile", &NimbalProfileService::removeProfile},
    {"ListProfiles", &NimbalProfileService::listProfiles},
    {"GetProfileInfo", &NimbalProfileService::getProfileInfo},
    {"IsDeviceManaged", &NimbalProfileService::isDeviceManaged},
    {"GetMdmServerUrl", &NimbalProfileService::getMdmServerUrl},
    {"IsSupervised", &NimbalProfileService::isSupervised},
    {"GetPayloadsOfType", &NimbalProfileService::getPayloadsOfType},
    {"GetProfileStatus", &NimbalProfileService::getProfileStatus},
    {"VerifyProfiles", &NimbalProfileService::verifyProfiles},
};

std::vector<std::string> NimbalProfileService::methodNames() {
    std::vector<std::string> names;
    for (const Method& method : kMethods) names.emplace_back(method.name);
    return names;
}

// Returning NOT_YET_HANDLED leaves the message to libdbus, which answers an unhandled method call
// with an error of its own. A call that names no interface is passed on this way too. The
// handlers' bool results are not used here, because each handler sends its own reply or, like
// verifyProfiles, keeps the call to answer later.
DBusHandlerResult NimbalProfileService::dispatch(DBusConnection* conn, DBusMessage* msg) {
    if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (answerStandardInterfaces(conn, msg)) return DBUS_HANDLER_RESULT_HANDLED;
    const char* interface = dbus_message_get_interface(msg);
    if (interface == nullptr || std::string(interface) != kInterface) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char* member = dbus_message_get_member(msg);
    if (member == nullptr) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // The previous call's message is gone by now.
    releaseMemoryIfPending();
    for (const auto& [name, handler] : kMethods) {
        if (std::string(member) != name) continue;
        // Held until the handler returns, so installs from other threads and verification slices
        // wait. Handlers therefore must not call methods that take mLock themselves, such as
        // startVerification or installProfileDirect: the mutex is not recursive and the thread
        // would block on itself.
        std::lock_guard<std::mutex> guard(mLock);
        mStore.refresh();
        (this->*handler)(conn, msg);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void NimbalProfileService::sendError(DBusConnection* conn, DBusMessage* msg, const char* name,
                                     const std::string& message) {
    sendErrorReply(conn, msg, name, message);
}

// Takes no lock of the service, so it can be called both with and without mLock held. True means
// that the signal was queued, not that anyone received it.
bool NimbalProfileService::emitSignal(const char* member, std::initializer_list<std::string> args) {
    DBusConnection* conn = mSignalConn.load();
    if (conn == nullptr) return false;
    MessagePtr signal(dbus_message_new_signal(kObjectPath, kInterface, member));
    if (!signal) return false;
    DBusMessageIter it;
    dbus_message_iter_init_append(signal.get(), &it);
    for (const std::string& arg : args) {
        // libdbus wants the address of a char pointer for a string argument, hence the named
        // local. It copies the text into the message.
        const char* text = arg.c_str();
        if (!dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text)) return false;
    }
    return dbus_connection_send(conn, signal.get(), nullptr);
}

// Writes `profile` only on success and `failure` only on false. A signature that comes back
// UNVERIFIED does not end the install here; it lowers the trust level, and later rules decide what
// that level may do. A document without a CMS wrapper is parsed as it is and stays UNSIGNED.
bool NimbalProfileService::openDocument(const std::vector<uint8_t>& data, ParsedProfile& profile,
                                        InstallOutcome& failure) const {
    std::vector<uint8_t> yamlBytes;
    SignatureVerifier::TrustLevel trust = SignatureVerifier::UNSIGNED;
    if (mVerifier.isCmsWrapped(data)) {
        switch (mVerifier.verify(data, yamlBytes)) {
            case SignatureVerifier::VerifyResult::TRUSTED: trust = SignatureVerifier::TRUSTED; break;
            case SignatureVerifier::VerifyResult::UNVERIFIED: trust = SignatureVerifier::UNVERIFIED; break;
            case SignatureVerifier::VerifyResult::INVALID: failure = InstallOutcome::SIGNATURE_INVALID; return false;
        }
    } else {
        yamlBytes = data;
    }
    ParsedProfile parsed;
    if (!mParser.parse(yamlBytes, parsed)) {
        failure = InstallOutcome::MALFORMED;
        return false;
    }
    // Set after parsing, so the level comes from the signature check whatever the parser left in
    // the field.
    parsed.trustLevel = trust;
    profile = std::move(parsed);
    return true;
}

// Callers hold mLock and have refreshed the store. The checks run before anything is written, so
// every outcome before commitProfile leaves store and system as they were. With KEEP, a known uuid
// returns before the signing rule is looked at.
NimbalProfileService::InstallResult NimbalProfileService::installDocument(const std::vector<uint8_t>& data,
                                                                          Stored stored) {
    InstallResult result;
    ParsedProfile profile;
    if (!openDocument(data, profile, result.outcome)) return result;
    result.uuid = profile.uuid;
    if (stored == Stored::KEEP && mStore.find(profile.uuid)) {
        result.outcome = InstallOutcome::ALREADY_INSTALLED;
        return result;
    }
    // An empty answer means that no payload type stands in the way. The same field is then reused
    // by commitProfile for its refusal text.
    result.detail = firstTypeNeedingSignature(profile);
    if (!result.detail.empty()) {
        result.outcome = InstallOutcome::NEEDS_SIGNATURE;
        return result;
    }
    result.outcome = commitProfile(profile, result.detail);
    return result;
}

NimbalProfileService::InstallOutcome NimbalProfileService::commitProfile(const ParsedProfile& profile,
                                                                         std::string& refusal) {
    // A copy: saving drops the store's own. What the new version no longer
    // carries is reverted from it once the new one is saved.
    ParsedProfile installed;
    const ParsedProfile* previous = nullptr;
    if (const ParsedProfile* stored = mStore.find(profile.uuid)) {
        installed = *stored;
        previous = &installed;
        if (!replacementAllowed(installed, profile, refusal)) return InstallOutcome::PROTECTED;
    }
    // Saved before any handler runs: when saving fails, nothing has been applied that would need
    // to be undone.
    if (!mStore.save(profile)) return InstallOutcome::SAVE_FAILED;
    // Goes out before the payloads are applied, so listeners hear of the profile before the
    // payload states that its handlers produce.
    emitSignal(kSignalProfileInstalled, {profile.uuid});
    applyProfile(previous, profile);
    // Only a replaced version can have had payloads that the new one lacks, so a first install
    // skips this.
    if (previous != nullptr) mStatus.retain(profile.uuid, profile.payloads);
    announceHeldBack();
    return InstallOutcome::INSTALLED;
}

// The flag is raised instead of calling followStoreChanges directly, because that takes mLock,
// which the caller of this method already holds.
void NimbalProfileService::applyProfile(const ParsedProfile* previous, const ParsedProfile& profile) {
    runSteps(mOwnership.install(previous, profile));
    mStoreChanged = true;
}

void NimbalProfileService::revertProfile(const ParsedProfile& profile) {
    runSteps(mOwnership.remove(profile));
    mStoreChanged = true;
}

// Steps run in the order ownership gave them, and the status batch stays open until the last one
// is done. A failed revert is logged and the remaining steps go on; a revert for a type without a
// handler is passed over. The result of applyStep is not needed here because it records the state
// itself.
void NimbalProfileService::runSteps(const std::vector<HandlerStep>& steps) {
    const StatusBook::Batch batch(mStatus);
    for (const HandlerStep& step : steps) {
        if (step.action == HandlerStep::APPLY) {
            applyStep(step.profile, step.payload);
        } else if (PayloadHandler* handler = PayloadHandlerRegistry::get(step.payload.type);
                   handler != nullptr && !handler->revert(step.payload)) {
            logMsg(LOG_WARNING, "nimbalprofiled: revert failed type=%s uuid=%s", step.payload.type.c_str(),
                   step.payload.uuid.c_str());
        }
    }
}

// A missing handler and a failing one both end as FAILED with a reason. On success the state is
// `succeeded`, unless the type is only logged: a re-apply that passes CORRECTED for such a type
// still records LOGGED_ONLY, so a status never claims an effect that the type does not have.
PayloadState NimbalProfileService::applyStep(const std::string& profile, const ParsedPayload& payload,
                                             PayloadState succeeded) {
    PayloadHandler* handler = PayloadHandlerRegistry::get(payload.type);
    StepReport report;
    PayloadState state = succeeded;
    if (handler == nullptr) {
        logMsg(LOG_WARNING, "nimbalprofiled: no handler for type=%s", payload.type.c_str());
        report.reason = "no handler for type " + payload.type;
        state = PayloadState::FAILED;
    } else {
        // Declared outside the inner block so that it outlives the recording. The block ends the
        // recording as soon as the handler returns, before the report is read or changed below.
        bool applied = false;
        {
            StepRecording recording(report);
            applied = handler->apply(payload);
        }
        if (!applied) {
            logMsg(LOG_WARNING, "nimbalprofiled: handler failed type=%s uuid=%s", payload.type.c_str(),
                   payload.uuid.c_str());
            // A handler that failed without giving a reason still leaves some text in the status.
            if (report.reason.empty()) report.reason = "handler failed";
            state = PayloadState::FAILED;
        } else {
            // A step that failed on the way without failing the apply is no failure of the payload.
            report.reason.clear();
            const PayloadType* row = findPayloadType(payload.type);
            if (row != nullptr && row->loggedOnly()) state = PayloadState::LOGGED_ONLY;
        }
    }
    // All paths meet here, so each attempt leaves a record with the current time in seconds,
    // whether it worked or not.
    mStatus.recordApply(profile, payload, state, report, static_cast<int64_t>(std::time(nullptr)));
    return state;
}

void NimbalProfileService::announcePayloadState(const std::string& profile, const std::string& payload,
                                                PayloadState state) {
    emitSignal(kSignalPayloadStatusChanged, {profile, payload, stateName(state)});
}

// Compares the payloads held back now with those of the last call. If profile A's payload was held
// back by profile B and B is removed, the payload is in mHeldBack but not in `now`, so the second
// loop announces its recorded state. A payload held back both times is announced again only if its
// state changed.
void NimbalProfileService::announceHeldBack() {
    std::map<PayloadKey, PayloadState> now;
    for (const HeldBack& held : heldBackPayloads(mOwnership.targets())) now[{held.profile, held.payload}] = held.state;
    for (const auto& [key, state] : now) {
        const auto before = mHeldBack.find(key);
        if (before == mHeldBack.end() || before->second != state) announcePayloadState(key.first, key.second, state);
    }
    // Back in effect: its record tells, unless it did so itself just now.
    for (const auto& [key, state] : mHeldBack) {
        // Skips payloads that are still held back, those whose own record already announced a
        // state since the last call, and those whose profile has left the store. Without the
        // second test, listeners would get the same state twice.
        if (now.count(key) || mAnnounced.count(key) || mStore.find(key.first) == nullptr) continue;
        const PayloadStatus* recorded = mStatus.record(key.first).find(key.second);
        announcePayloadState(key.first, key.second, recorded ? recorded->state : PayloadState::UNKNOWN);
    }
    // Both sets start afresh together: the next call compares with this picture and counts only
    // announcements made after it.
    mHeldBack = std::move(now);
    mAnnounced.clear();
}

// Takes mLock itself, so it is for callers outside the bus handlers. A profile that is already
// stored gives true and its uuid, so repeating the call does no harm; on false outUuid keeps its
// old value.
bool NimbalProfileService::installProfileDirect(const std::vector<uint8_t>& profileData, std::string& outUuid) {
    std::lock_guard<std::mutex> guard(mLock);
    mStore.refresh();
    const InstallResult result = installDocument(profileData, Stored::KEEP);
    switch (result.outcome) {
        case InstallOutcome::SIGNATURE_INVALID:
            logMsg(LOG_ERR, "[installProfileDirect] signature invalid");
            return false;
        case InstallOutcome::MALFORMED: logMsg(LOG_ERR, "[installProfileDirect] parse failed"); return false;
        case InstallOutcome::ALREADY_INSTALLED:
            logMsg(LOG_INFO, "[installProfileDirect] already installed uuid=%s, skipping", result.uuid.c_str());
            outUuid = result.uuid;
            return true;
        case InstallOutcome::NEEDS_SIGNATURE:
            logMsg(LOG_ERR, "[installProfileDirect] type=%s requires signed profile", result.detail.c_str());
            return false;
        case InstallOutcome::PROTECTED:
            logMsg(LOG_ERR, "[installProfileDirect] %s", result.detail.c_str());
            return false;
        case InstallOutcome::SAVE_FAILED:
            logMsg(LOG_ERR, "[installProfileDirect] save failed uuid=%s", result.uuid.c_str());
            return false;
        case InstallOutcome::INSTALLED: break;
    }
    outUuid = result.uuid;
    logMsg(LOG_INFO, "[installProfileDirect] installed uuid=%s", result.uuid.c_str());
    return true;
}

void NimbalProfileService::installPreinstalled() {
    const std::string dir = rooted(kPreinstalledDir);
    struct stat st {};
    // A system without this directory is a normal case and passes without a log line.
    if (stat(dir.c_str(), &st) != 0) return;
    const OwnedDir handle(opendir(dir.c_str()));
    if (!handle) return;
    logMsg(LOG_INFO, "nimbalprofiled: scanning %s for preinstalled profiles", kPreinstalledDir);
    while (const dirent* entry = readdir(handle.get())) {
        const std::string name = entry->d_name;
        if (!namesPreinstalledDocument(name)) continue;
        const std::string path = std::string(kPreinstalledDir) + "/" + name;
        std::string text;
        if (!readFile(path, text)) {
            logMsg(LOG_WARNING, "nimbalprofiled: cannot read %s", path.c_str());
            continue;
        }
        const std::vector<uint8_t> bytes(text.begin(), text.end());
        std::string uuid;
        // The lock is taken and released per file, so other work can run between two documents.
        // One that fails is logged and the scan goes on. Profiles stored by an earlier start count
        // as success and are not applied again here.
        if (installProfileDirect(bytes, uuid))
            logMsg(LOG_INFO, "nimbalprofiled: preinstalled %s → uuid=%s", name.c_str(), uuid.c_str());
        else
            logMsg(LOG_WARNING, "nimbalprofiled: failed to apply %s", name.c_str());
    }
}

bool NimbalProfileService::installProfile(DBusConnection* conn, DBusMessage* msg) {
    std::vector<uint8_t> bytes;
    // Raised before the argument is read, so a refused document leads to a trim as well. The trim
    // itself waits until after the turn or the next call, because libdbus still holds the message
    // now.
    mTrimPending = true;
    switch (byteArrayArg(msg, bytes, kMaxDocumentBytes)) {
        case Arg::ABSENT: sendError(conn, msg, kErrParse, "Expected profile data argument."); return false;
        case Arg::TOO_LONG:
            sendError(conn, msg, kErrParse,
                      "Profile document is larger than the limit of " + std::to_string(kMaxDocumentBytes >> 20) +
                          " MiB.");
            return false;
        case Arg::PRESENT: break;
    }
    // With REPLACE a stored uuid is overwritten if the protection rule allows it, so
    // ALREADY_INSTALLED does not come back here; its case below only completes the switch.
    const InstallResult result = installDocument(bytes, Stored::REPLACE);
    switch (result.outcome) {
        case InstallOutcome::SIGNATURE_INVALID:
            sendError(conn, msg, kErrSignature, "Profile signature is invalid or tampered.");
            return false;
        case InstallOutcome::MALFORMED:
            sendError(conn, msg, kErrParse, "Profile YAML is malformed or schema-invalid.");
            return false;
        case InstallOutcome::NEEDS_SIGNATURE:
            sendError(conn, msg, kErrSigningRequired,
                      "Payload type '" + result.detail + "' requires a signed profile.");
            return false;
        case InstallOutcome::PROTECTED: sendError(conn, msg, kErrLocked, result.detail); return false;
        case InstallOutcome::SAVE_FAILED: sendError(conn, msg, kErrParse, "Failed to persist profile."); return false;
        case InstallOutcome::INSTALLED:
        case InstallOutcome::ALREADY_INSTALLED: break;
    }
    logMsg(LOG_INFO, "nimbalprofiled: installed profile uuid=%s", result.uuid.c_str());
    return replyString(conn, msg, result.uuid);
}

// On null the error reply has already been sent, so callers just return. The pointer refers to the
// store's own entry and is for use under mLock, before other profiles are looked up; `uuid` is
// filled for the caller's later steps.
const ParsedProfile* NimbalProfileService::requestedProfile(DBusConnection* conn, DBusMessage* msg,
                                                            const char* missingText, const char* notFoundPrefix,
                                                            std::string& uuid) {
    switch (stringArg(msg, 0, uuid, kMaxNameBytes)) {
        case Arg::ABSENT: sendError(conn, msg, kErrParse, missingText); return nullptr;
        case Arg::TOO_LONG:
            // Too long for a folder name: no profile is stored under it.
            mTrimPending = true;
            sendError(conn, msg, kErrNotFound, notFoundPrefix + uuid);
            return nullptr;
        case Arg::PRESENT: break;
    }
    const ParsedProfile* profile = mStore.find(uuid);
    if (profile == nullptr) sendError(conn, msg, kErrNotFound, notFoundPrefix + uuid);
    return profile;
}

bool NimbalProfileService::removeProfile(DBusConnection* conn, DBusMessage* msg) {
    std::string uuid;
    const ParsedProfile* profile = requestedProfile(conn, msg, "Missing uuid argument.", "Profile not found: ", uuid);
    if (profile == nullptr) return false;
    // Checked before the password rule, so a locked profile is refused whatever password the call
    // carries.
    if (profile->lifecycle.removal == "locked") {
        sendError(conn, msg, kErrLocked, "This profile can only be removed by the MDM server.");
        return false;
    }
    if (profile->lifecycle.removal == "password" && !removalPasswordAccepted(msg, uuid)) {
        sendError(conn, msg, kErrWrongPassword, "Incorrect removal password.");
        return false;
    }
    // A copy: looking other profiles up may read this one's entry again.
    const ParsedProfile removed = *profile;
    // Runs while the profile is still stored. The removals after it use `uuid` and the copy, since
    // the store's entry is gone by then.
    revertProfile(removed);
    mStore.remove(uuid);
    mStatus.forget(uuid);
    mBackoff.forget(uuid);
    emitSignal(kSignalProfileRemoved, {uuid});
    // Comes after the store has dropped the profile, so payloads it held back in other profiles
    // are announced, while its own are skipped because their profile is no longer found.
    announceHeldBack();
    mTrimPending = true;
    logMsg(LOG_INFO, "nimbalprofiled: removed profile uuid=%s", uuid.c_str());
    return replyEmpty(conn, msg);
}

// One time is taken for both the check and the count, so a slow password check does not shift it.
// A missing password is refused without counting as an attempt; a wrong or overlong one counts.
bool NimbalProfileService::removalPasswordAccepted(DBusMessage* msg, const std::string& uuid) {
    const auto now = RemovalBackoff::Clock::now();
    // While attempts are on hold even the right password is refused, and the caller gets the same
    // error as for a wrong one.
    if (!mBackoff.mayCheck(uuid, now)) return false;
    // No password can be longer than the document that carried it.
    std::string password;
    const Arg given = stringArg(msg, 1, password, kMaxDocumentBytes);
    if (given == Arg::ABSENT) return false;
    if (given == Arg::PRESENT && mStore.checkRemovalPassword(uuid, password)) {
        mBackoff.forget(uuid);
        return true;
    }
    // A count of zero means that this failure did not start a hold, so only failures that do are
    // logged.
    const std::chrono::seconds refusal = mBackoff.failed(uuid, now);
    if (refusal.count() > 0)
        logMsg(LOG_WARNING, "nimbalprofiled: wrong removal passwords for profile uuid=%s, attempts refused for %lld s",
               uuid.c_str(), static_cast<long long>(refusal.count()));
    return false;
}

bool NimbalProfileService::listProfiles(DBusConnection* conn, DBusMessage* msg) {
    return replyStrings(conn, msg, mStore.listUuids());
}

bool NimbalProfileService::getProfileInfo(DBusConnection* conn, DBusMessage* msg) {
    std::string uuid;
    const ParsedProfile* profile = requestedProfile(conn, msg, "Missing uuid.", "Not found: ", uuid);
    return profile != nullptr && replyString(conn, msg, profileInfoJson(*profile));
}

bool NimbalProfileService::getProfileStatus(DBusConnection* conn, DBusMessage* msg) {
    std::string uuid;
    const ParsedProfile* profile = requestedProfile(conn, msg, "Missing uuid.", "Not found: ", uuid);
    if (profile == nullptr) return false;
    return replyString(conn, msg,
                       profileStatusJson(*profile, mStatus.record(uuid), mOwnership.targets(), mStore.installedAt(uuid),
                                         static_cast<int64_t>(std::time(nullptr))));
}

// Profiles that are listed but cannot be read are passed over without ending the walk. The
// reference given to `visit` is for that call only; copy what has to last longer.
void NimbalProfileService::forEachStoredProfile(const std::function<bool(const ParsedProfile&)>& visit) const {
    for (const std::string& uuid : mStore.listUuids()) {
        const ParsedProfile* profile = mStore.find(uuid);
        if (profile != nullptr && !visit(*profile)) return;
    }
}

bool NimbalProfileService::hasPayloadWithRole(DeviceRole role) const {
    bool found = false;
    forEachStoredProfile([&](const ParsedProfile& profile) {
        for (const ParsedPayload& p : profile.payloads) found = found || typeHasRole(p.type, role);
        // Ends the walk at the first profile with a match, so later ones need not be read.
        return !found;
    });
    return found;
}

bool NimbalProfileService::isDeviceManaged(DBusConnection* conn, DBusMessage* msg) {
    return replyBool(conn, msg, hasPayloadWithRole(DeviceRole::MANAGES));
}

bool NimbalProfileService::isSupervised(DBusConnection* conn, DBusMessage* msg) {
    return replyBool(conn, msg, hasPayloadWithRole(DeviceRole::SUPERVISES));
}

// In each profile only the first managing payload is asked. If its address is empty the walk goes
// on to the next profile, and when none has one the caller gets an empty string instead of an
// error.
bool NimbalProfileService::getMdmServerUrl(DBusConnection* conn, DBusMessage* msg) {
    std::string url;
    forEachStoredProfile([&](const ParsedProfile& profile) {
        for (const ParsedPayload& p : profile.payloads) {
            if (!typeHasRole(p.type, DeviceRole::MANAGES)) continue;
            url = scalarOf(p.tree, "server-url");
            break;
        }
        return url.empty();
    });
    return replyString(conn, msg, url);
}

bool NimbalProfileService::getPayloadsOfType(DBusConnection* conn, DBusMessage* msg) {
    std::string type;
    switch (stringArg(msg, 0, type, kMaxNameBytes)) {
        case Arg::ABSENT: sendError(conn, msg, kErrParse, "Missing payloadType."); return false;
        // A name beyond the limit matches no type, so the answer is the same empty list that an
        // unknown type gets.
        case Arg::TOO_LONG: mTrimPending = true; return replyString(conn, msg, "[]");
        case Arg::PRESENT: break;
    }
    std::string out = "[";
    forEachStoredProfile([&](const ParsedProfile& profile) {
        for (const ParsedPayload& p : profile.payloads) {
            if (p.type != type) continue;
            // The opening bracket alone has size 1, so the first match gets no comma and each
            // later one does, also across profiles.
            if (out.size() > 1) out += ",";
            appendPayloadJson(out, profile.uuid, p);
        }
        return true;
    });
    out += ']';
    return replyString(conn, msg, out);
}

bool NimbalProfileService::verifyProfiles(DBusConnection* conn, DBusMessage* msg) {
    // The bus policy keeps other callers out already; a lax policy must not
    // let them start re-applying every profile.
    const char* sender = dbus_message_get_sender(msg);
    BusError error;
    // A call without a sender gets 1, which is not root, so it cannot pass the test below.
    const unsigned long uid = sender != nullptr ? dbus_bus_get_unix_user(conn, sender, error.get()) : 1;
    if (sender == nullptr || error.isSet() || uid != 0) {
        sendError(conn, msg, DBUS_ERROR_ACCESS_DENIED, "VerifyProfiles may only be called by root.");
        return false;
    }
    // The reference keeps the call alive after dispatch returns, until answerVerifyCallers replies
    // to it. Several waiting callers get the same summary.
    mVerifyCallers.emplace_back(dbus_message_ref(msg));
    // Queued directly instead of through startVerification, which would take the mLock that
    // dispatch holds. The slice runs on a later timer turn, after this handler has let the lock
    // go.
    mVerification.queueAll();
    mLoop.arm(mSliceTimer, EventLoop::Clock::now());
    return true;
}

void NimbalProfileService::setUpVerification() {
    mSliceTimer = mLoop.addTimer([this] { verificationSlice(); });
    mDebounceTimer = mLoop.addTimer([this] { changedFoldersDue(); });
    // A timer fires once per arming, so the periodic one sets its next time itself, with a newly
    // drawn random part.
    mPeriodicTimer = mLoop.addTimer([this] {
        startVerification();
        armPeriodicPass();
    });
    mExpiryTimer = mLoop.addTimer([this] { profilesExpired(); });
    mLoop.watch(mFileWatch.fd(), [this] { filesChanged(); });
    // After the turn no handler holds mLock, which followStoreChanges needs to take, and the
    // message of a finished call has been released, so trimming can give its memory back.
    mLoop.afterTurn([this] {
        followStoreChanges();
        releaseMemoryIfPending();
    });
}

void NimbalProfileService::startVerification() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStore.refresh();
        mVerification.queueAll();
    }
    mLoop.arm(mSliceTimer, EventLoop::Clock::now());
}

void NimbalProfileService::armPeriodicPass() { mLoop.arm(mPeriodicTimer, periodicPassTime()); }

// slice() gives false while work remains; the timer is then armed for now instead of looping here.
// Between two slices the lock is free and the loop can serve calls, so a long pass delays a caller
// by about one slice rather than by the whole pass.
void NimbalProfileService::verificationSlice() {
    std::lock_guard<std::mutex> guard(mLock);
    mStore.refresh();
    if (!mVerification.slice(kSliceBudget)) {
        mLoop.arm(mSliceTimer, EventLoop::Clock::now());
        return;
    }
    answerVerifyCallers(mVerification.takeSummary());
    // Corrections may have written into folders not watched yet.
    mStoreChanged = true;
}

// The calls arrived on mConn, so the replies go out on it. Clearing the list drops the references,
// and a second pass cannot answer the same call again.
void NimbalProfileService::answerVerifyCallers(const Verification::Summary& summary) {
    if (mVerifyCallers.empty()) return;
    const std::string text = summaryJson(summary);
    for (const MessagePtr& call : mVerifyCallers) replyString(mConn.get(), call.get(), text);
    mVerifyCallers.clear();
}

void NimbalProfileService::filesChanged() {
    const FolderWatch::Changes changes = mFileWatch.take();
    // `all` stands for changes that cannot be tied to single folders, so each watched folder is
    // taken as changed.
    if (changes.all) mChangedFolders.insert(mWatchedFolders.begin(), mWatchedFolders.end());
    mChangedFolders.insert(changes.keys.begin(), changes.keys.end());
    // The wait runs from the first change and later ones do not extend it: changes at 0 s and 1.5
    // s are both checked at 2 s. A file that is written constantly therefore cannot put the check
    // off for good.
    if (mChangedFolders.empty() || mDebounceArmed) return;
    mDebounceArmed = true;
    mLoop.arm(mDebounceTimer, EventLoop::Clock::now() + kSettleTime);
}

void NimbalProfileService::changedFoldersDue() {
    // Cleared first, so a change that arrives after this turn arms the timer again.
    mDebounceArmed = false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStore.refresh();
        mVerification.queueFolders(mChangedFolders);
    }
    mChangedFolders.clear();
    mLoop.arm(mSliceTimer, EventLoop::Clock::now());
}

void NimbalProfileService::followStoreChanges() {
    if (!mStoreChanged) return;
    // Lowered before the work starts, so a change noted later leads to another round instead of
    // being wiped out at the end.
    mStoreChanged = false;
    std::lock_guard<std::mutex> guard(mLock);
    mStore.refresh();
    // Watching a folder again costs one call and brings back the watch of
    // a folder that was deleted and made anew.
    for (const std::string& folder : mVerification.recordedFolders())
        if (mFileWatch.add(rooted(folder), folder)) mWatchedFolders.insert(folder);
    int64_t next = 0;
    forEachStoredProfile([&](const ParsedProfile& profile) {
        const int64_t at = expiryTime(profile, mStore.installedAt(profile.uuid));
        // Picks the earliest expiry not yet signalled, with 0 for none. Leaving out the signalled
        // ones matters: a past time gives a wait of 0, and since profilesExpired raises
        // mStoreChanged, the timer would otherwise fire without pause for an expired profile.
        if (at > 0 && mExpirySignalled.count({profile.uuid, at}) == 0 && (next == 0 || at < next)) next = at;
        return true;
    });
    if (next == 0) {
        mLoop.disarm(mExpiryTimer);
        return;
    }
    // A far expiry is looked at again within a day: the loop's clock counts
    // nanoseconds and would overflow centuries ahead.
    const int64_t seconds = std::clamp<int64_t>(next - static_cast<int64_t>(std::time(nullptr)), 0, kExpiryLookAhead);
    // An expiry three days away sleeps 86,400 seconds; profilesExpired then finds nothing due, and
    // the timer is armed again for the rest. One that has already passed fires at once.
    mLoop.arm(mExpiryTimer, EventLoop::Clock::now() + std::chrono::seconds(seconds));
}

void NimbalProfileService::profilesExpired() {
    {
        std::lock_guard<std::mutex> guard(mLock);
        mStore.refresh();
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        forEachStoredProfile([&](const ParsedProfile& profile) {
            const int64_t at = expiryTime(profile, mStore.installedAt(profile.uuid));
            // The insert both tests and marks: it gives false when this uuid and time were
            // signalled before. If a profile that expired at 1000 is replaced by a version that
            // expires at 2000, the new pair leads to a second signal. The set lives in memory, so
            // a restarted daemon signals again.
            if (at == 0 || at > now || !mExpirySignalled.insert({profile.uuid, at}).second) return true;
            // Removal stays the administrator's or the server's decision.
            logMsg(LOG_INFO, "nimbalprofiled: profile uuid=%s has expired", profile.uuid.c_str());
            emitSignal(kSignalProfileExpired, {profile.uuid});
            return true;
        });
    }
    // Makes the after-turn step arm the timer for the next expiry, also when nothing was due yet.
    mStoreChanged = true;
}

}  // namespace nimbalos::profile
