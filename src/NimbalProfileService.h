#pragma once
// The daemon's one service object: owns the store, the parser and the
// verifier, runs the install pipeline and answers the profile interface on
// the system bus.
#include <atomic>
#include <cstdint>
#include <dbus/dbus.h>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "BusApi.h"
#include "DBusHandles.h"
#include "EventLoop.h"
#include "FolderWatch.h"
#include "PayloadTypes.h"
#include "ProfileParser.h"
#include "ProfileStore.h"
#include "RemovalBackoff.h"
#include "SignatureVerifier.h"
#include "StatusBook.h"
#include "TargetOwnership.h"
#include "Verification.h"

namespace nimbalos::profile {

inline constexpr const char* kPreinstalledDir = "/etc/nimbalprofiled/preinstalled";
// Which entries of kPreinstalledDir are documents to install.
inline bool namesPreinstalledDocument(const std::string& name) {
    return name != "." && name != ".." && name.find(".nconfig") != std::string::npos;
}

// No uuid or type name is longer: a longer argument names nothing.
inline constexpr std::size_t kMaxNameBytes = 255;
// Well above any real profile; InstallProfile refuses larger documents.
inline constexpr std::size_t kMaxDocumentBytes = 8u << 20;

class NimbalProfileService {
public:
    NimbalProfileService();
    ~NimbalProfileService() = default;
    NimbalProfileService(const NimbalProfileService&) = delete;
    NimbalProfileService& operator=(const NimbalProfileService&) = delete;

    // Owns the bus name and serves until stop(); returns at once when the bus
    // or the name cannot be had, or when stop() came first.
    void run();
    // Ends run() at once; async-signal-safe, so a signal handler may call it.
    void stop();
    DBusHandlerResult dispatch(DBusConnection* conn, DBusMessage* msg);
    // The members of kInterface that dispatch answers, in table order.
    static std::vector<std::string> methodNames();

    // Sends signal `member` of kInterface from the service's object with
    // string arguments; safe from any thread. Dropped (false) before the
    // service owns its name.
    bool emitSignal(const char* member, std::initializer_list<std::string> args);

    // How one pass of the install pipeline ended; each caller turns it into
    // its own reply or log line.
    enum class InstallOutcome {
        INSTALLED,
        ALREADY_INSTALLED,  // only when a stored profile is kept
        SIGNATURE_INVALID,
        MALFORMED,
        NEEDS_SIGNATURE,  // `detail`: the first type that needs a trusted signer
        PROTECTED,        // `detail`: why the installed version stays
        SAVE_FAILED,
    };
    struct InstallResult {
        InstallOutcome outcome = InstallOutcome::MALFORMED;
        std::string uuid;  // set once the document parsed
        std::string detail;
    };

    // The pipeline for documents found inside the system; a uuid that is
    // already stored counts as installed and is left alone.
    bool installProfileDirect(const std::vector<uint8_t>& profileData, std::string& outUuid);
    // Offers every "*.nconfig*" file of the preinstalled directory to the pipeline.
    void installPreinstalled();

private:
    // What an install does with a stored profile of the same uuid.
    enum class Stored { REPLACE, KEEP };

    using Handler = bool (NimbalProfileService::*)(DBusConnection*, DBusMessage*);
    struct Method {
        const char* name;
        Handler handler;
    };
    // The members of kInterface and their handlers.
    static const Method kMethods[];

    static DBusHandlerResult messageHandler(DBusConnection* conn, DBusMessage* msg, void* userData);
    void sendError(DBusConnection* conn, DBusMessage* msg, const char* name, const std::string& message);

    // Reads the uuid argument and finds its stored profile, or answers with
    // the error and gives null.
    const ParsedProfile* requestedProfile(DBusConnection* conn, DBusMessage* msg, const char* missingText,
                                          const char* notFoundPrefix, std::string& uuid);
    bool installProfile(DBusConnection* conn, DBusMessage* msg);
    bool removeProfile(DBusConnection* conn, DBusMessage* msg);
    // Checks the call's removal password unless guessing has put the
    // profile's checks on hold.
    bool removalPasswordAccepted(DBusMessage* msg, const std::string& uuid);
    bool listProfiles(DBusConnection* conn, DBusMessage* msg);
    bool getProfileInfo(DBusConnection* conn, DBusMessage* msg);
    bool isDeviceManaged(DBusConnection* conn, DBusMessage* msg);
    bool getMdmServerUrl(DBusConnection* conn, DBusMessage* msg);
    bool isSupervised(DBusConnection* conn, DBusMessage* msg);
    bool getPayloadsOfType(DBusConnection* conn, DBusMessage* msg);
    bool getProfileStatus(DBusConnection* conn, DBusMessage* msg);
    // Root only; answered when the pass it starts or joins has ended.
    bool verifyProfiles(DBusConnection* conn, DBusMessage* msg);

    // The verification's turns on the main loop: a slice of the running
    // pass, the folders that changed, the periodic pass, the profiles that
    // expired, and what an install or removal changed for them.
    void setUpVerification();
    void startVerification();
    void verificationSlice();
    void filesChanged();
    void changedFoldersDue();
    void armPeriodicPass();
    void profilesExpired();
    void followStoreChanges();
    void answerVerifyCallers(const Verification::Summary& summary);

    // The install pipeline: unwrap, parse, signing rule, store, apply.
    InstallResult installDocument(const std::vector<uint8_t>& data, Stored stored);
    // Unwraps and parses a document; the profile carries its trust level. On
    // false `failure` says how it failed.
    bool openDocument(const std::vector<uint8_t>& data, ParsedProfile& profile, InstallOutcome& failure) const;
    // Stores and applies a profile, replacing an installed version of it;
    // on PROTECTED `refusal` says why and nothing has changed.
    InstallOutcome commitProfile(const ParsedProfile& profile, std::string& refusal);
    // The handler work of a saved profile that replaced `previous` (null
    // when new), and of a profile about to leave the store, as the owners of
    // the targets they write decide.
    void applyProfile(const ParsedProfile* previous, const ParsedProfile& profile);
    void revertProfile(const ParsedProfile& profile);
    void runSteps(const std::vector<HandlerStep>& steps);
    // Applies one payload of `profile` through its handler and records the
    // outcome in the payload's status; a success is recorded as `succeeded`
    // (a verification's re-apply records "corrected").
    PayloadState applyStep(const std::string& profile, const ParsedPayload& payload,
                           PayloadState succeeded = PayloadState::APPLIED);
    void announcePayloadState(const std::string& profile, const std::string& payload, PayloadState state);
    // Announces the payloads that ownership now holds back or no longer
    // does; called once an install, a removal or the start-up is done.
    void announceHeldBack();
    // Large calls leave freed memory in the allocator's pools; it goes back
    // to the system once libdbus has let go of the message too.
    void releaseMemoryIfPending();
    // Calls `visit` for each stored profile that reads back, in list order,
    // until it returns false.
    void forEachStoredProfile(const std::function<bool(const ParsedProfile&)>& visit) const;
    // Whether a stored profile holds a payload of a type with that role.
    bool hasPayloadWithRole(DeviceRole role) const;

    std::mutex mLock;
    ProfileStore mStore;
    TargetOwnership mOwnership{mStore};
    StatusBook mStatus{mStore};
    Verification mVerification{mStore, mOwnership, mStatus, [this](const std::string& profile, const ParsedPayload& p) {
                                   return applyStep(profile, p, PayloadState::CORRECTED);
                               }};
    RemovalBackoff mBackoff;
    ProfileParser mParser;
    SignatureVerifier mVerifier;
    SharedConnectionPtr mConn;
    // A stop requested before run() serves ends run() at once.
    EventLoop mLoop;
    // mConn once the name is owned, for signals from any thread.
    std::atomic<DBusConnection*> mSignalConn{nullptr};
    using PayloadKey = std::pair<std::string, std::string>;  // profile, payload
    // The held-back payloads with their states as last announced, and the
    // payloads whose records announced a state since.
    std::map<PayloadKey, PayloadState> mHeldBack;
    std::set<PayloadKey> mAnnounced;
    std::atomic<bool> mTrimPending{false};

    // The folders holding the files that payloads in effect wrote.
    FolderWatch mFileWatch;
    std::set<std::string> mWatchedFolders;
    std::set<std::string> mChangedFolders;
    // VerifyProfiles calls waiting for the running pass.
    std::vector<MessagePtr> mVerifyCallers;
    // An install or removal happened: the watched folders and the next
    // expiry are looked at again after the turn.
    bool mStoreChanged = false;
    // Each profile's expiry is signalled once, by uuid and expiry time.
    std::set<std::pair<std::string, int64_t>> mExpirySignalled;
    EventLoop::TimerId mSliceTimer = 0;
    EventLoop::TimerId mDebounceTimer = 0;
    EventLoop::TimerId mPeriodicTimer = 0;
    EventLoop::TimerId mExpiryTimer = 0;
    bool mDebounceArmed = false;
};

}  // namespace nimbalos::profile
