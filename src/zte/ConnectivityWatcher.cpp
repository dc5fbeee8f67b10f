/*
 * Attempts enrollment once NetworkManager reports full connectivity and the retry policy's time
 * has come. Signals from the private bus connection only update the connectivity flag and count
 * events; after each turn of the loop, queued events are turned into a planned time and a due plan
 * is run. mPlanned holds the one pending attempt, and the report of each attempt replaces or
 * clears it. The recorded enrollment state is read again before each attempt, so a final state
 * ends the planning.
 */
#include "zte/ConnectivityWatcher.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Log.h"

namespace nimbalos::zte {
namespace {

const char* const kNmName = "org.freedesktop.NetworkManager";
const char* const kNmPath = "/org/freedesktop/NetworkManager";
const char* const kNmInterface = "org.freedesktop.NetworkManager";

const char* const kStateChangedRule =
    "type='signal',sender='org.freedesktop.NetworkManager',interface='org.freedesktop.NetworkManager',"
    "member='StateChanged'";
const char* const kPropertiesChangedRule =
    "type='signal',sender='org.freedesktop.NetworkManager',interface='org.freedesktop.DBus.Properties',"
    "member='PropertiesChanged',path='/org/freedesktop/NetworkManager'";
const char* const kOwnerChangedRule =
    "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged',"
    "arg0='org.freedesktop.NetworkManager'";

constexpr uint32_t kNmConnectivityFull = 4;
constexpr int kStateQueryTimeoutMs = 5000;

// The same three states make stateAllowsAttempts return false; a new final state has to be added
// in both places.
bool isFinal(EnrollmentState state) {
    return state == EnrollmentState::ENROLLED || state == EnrollmentState::NOT_MANAGED ||
           state == EnrollmentState::DISABLED;
}

// Fractions of a second are cut off, so 1500 ms reads "1 s".
std::string secondsText(RetryDelay d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// The type is tested first because libdbus writes a value of the message's own type through the
// pointer. On a mismatch `value` keeps what the caller put there.
bool readUint32(DBusMessageIter* it, uint32_t& value) {
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_UINT32) return false;
    dbus_message_iter_get_basic(it, &value);
    return true;
}

// The text belongs to the message, so it must be used or copied while that message lives. Null
// means the argument is not a string.
const char* readString(DBusMessageIter* it) {
    const char* text = nullptr;
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRING) return nullptr;
    dbus_message_iter_get_basic(it, &text);
    return text;
}

}  // namespace

ConnectivityWatcher::ConnectivityWatcher() : ConnectivityWatcher(RetryPolicy{}) {}

ConnectivityWatcher::ConnectivityWatcher(const RetryPolicy& policy)
    : mClient(ZTELookupClient::loadConfiguredServerUrl()), mPolicy(policy) {}

ConnectivityWatcher::~ConnectivityWatcher() {
    // The filter was registered with this object's address; left in place, a later dispatch could
    // call into a destroyed watcher. The function and pointer must match those given to
    // add_filter.
    if (mConn) dbus_connection_remove_filter(mConn.get(), signalFilter, this);
}

void ConnectivityWatcher::stop() {
    // The flag goes up first, so code woken by the two calls below already finds stopping
    // requested. callAndWait watches the same flag, which also ends the start-up queries.
    mStopRequested = true;
    mLoop.stop();
    mClient.cancel();
}

void ConnectivityWatcher::setStateObserver(ZTELookupClient::StateObserver observer) {
    mClient.setStateObserver(std::move(observer));
}

void ConnectivityWatcher::run() {
    // With enrollment over, the identity is collected only should an attempt
    // become possible again: collecting it sets up OpenSSL's digests, about
    // 2 MiB that an enrolled device would carry for nothing.
    if (!isFinal(mClient.loadState()) && !collectIdentity()) return;
    if (!subscribe()) return;
    logMsg(LOG_INFO, "[ZTE watcher] listening for NetworkManager connectivity events");
    // The network may have been up before the watcher subscribed, and then no signal need follow.
    // The state is therefore asked for once, and an attempt that is already due runs before the
    // loop starts.
    queryInitialState();
    runDue();
    if (stopping() || mNoIdentity) return;
    // The timer's own callback is empty: it is there to wake the loop at the planned time, and the
    // callback below does the work.
    const EventLoop::TimerId attemptDue = mLoop.addTimer([] {});
    mLoop.afterTurn([this, attemptDue] {
        // Events come before due attempts: an event can move the plan to now, and runDue then
        // starts it in the same turn. The timer is set last because an attempt leaves a new plan
        // behind.
        runQueued();
        runDue();
        if (stopping() || mNoIdentity) {
            mLoop.stop();
        } else if (mPlanned) {
            mLoop.arm(attemptDue, *mPlanned);
        } else {
            mLoop.disarm(attemptDue);
        }
    });
    // The callback above has not run yet, so a plan made during start-up has to be armed here.
    if (mPlanned) mLoop.arm(attemptDue, *mPlanned);
    mLoop.attach(mConn.get());
    mLoop.run();
    // The loop also ends on a stop request or a missing identity; only a lost connection is logged
    // as an error.
    if (!stopping() && !mNoIdentity && !dbus_connection_get_is_connected(mConn.get()))
        logMsg(LOG_ERR, "[ZTE watcher] D-Bus error: %s", "lost the bus connection");
}

bool ConnectivityWatcher::collectIdentity() {
    if (mIdentityCollected) return true;
    if (!DeviceIdentityCollector::collect(mIdentity)) {
        logMsg(LOG_ERR, "[ZTE watcher] cannot collect device identity — ZTE disabled");
        // This flag makes run() end its loop, since later attempts would need the same identity.
        mNoIdentity = true;
        return false;
    }
    mIdentityCollected = true;
    return true;
}

bool ConnectivityWatcher::subscribe() {
    // A connection of the watcher's own: attempts never hold a connection
    // that the service dispatches.
    BusError error;
    mConn = openPrivateSystemBus(error);
    if (!mConn) {
        logMsg(LOG_ERR, "[ZTE watcher] D-Bus error: %s", error.message());
        return false;
    }
    DBusConnection* conn = mConn.get();
    // Owner changes first, so no change between the owner query and the
    // first signal goes unseen.
    for (const char* rule : {kOwnerChangedRule, kStateChangedRule}) {
        BusError matchError;
        dbus_bus_add_match(conn, rule, matchError.get());
        // A rule that fails is logged and the watcher carries on with the others.
        if (matchError.isSet()) logMsg(LOG_ERR, "[ZTE watcher] add_match error: %s", matchError.message());
    }
    // Without an error argument libdbus sends the rule and does not wait for the bus to answer, so
    // a failure here goes unreported.
    dbus_bus_add_match(conn, kPropertiesChangedRule, nullptr);
    // The filter must be in place before the owner query: callAndWait dispatches this connection,
    // and an owner change that arrives meanwhile has to reach trackOwner.
    dbus_connection_add_filter(conn, signalFilter, this, nullptr);

    MessagePtr call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                                 "GetNameOwner"));
    if (call && dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &kNmName, DBUS_TYPE_INVALID)) {
        BusError callError;
        MessagePtr reply = callAndWait(conn, call.get(), kStateQueryTimeoutMs, mStopRequested, callError);
        DBusMessageIter it;
        // If NetworkManager is not running, the reply is an error and the owner stays empty. Its
        // signals are then ignored until a NameOwnerChanged names an owner.
        if (reply && dbus_message_iter_init(reply.get(), &it))
            if (const char* owner = readString(&it)) mNmOwner = owner;
    }
    return true;
}

void ConnectivityWatcher::queryInitialState() {
    MessagePtr call(dbus_message_new_method_call(kNmName, kNmPath, DBUS_INTERFACE_PROPERTIES, "Get"));
    const char* property = "State";
    if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &kNmInterface, DBUS_TYPE_STRING, &property,
                                           DBUS_TYPE_INVALID))
        return;
    BusError error;
    MessagePtr reply = callAndWait(mConn.get(), call.get(), kStateQueryTimeoutMs, mStopRequested, error);
    DBusMessageIter it, variant;
    uint32_t state = 0;
    // Properties.Get wraps its result in a variant. Without a usable answer the method just
    // returns, and the first signal supplies the state instead.
    if (!reply || !dbus_message_iter_init(reply.get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_VARIANT)
        return;
    dbus_message_iter_recurse(&it, &variant);
    if (!readUint32(&variant, state)) return;
    setFullyConnected(state >= NM_STATE_CONNECTED_GLOBAL);
    if (state < NM_STATE_CONNECTED_GLOBAL) return;
    logMsg(LOG_INFO, "[ZTE watcher] already connected (NM state=%u)", state);
    // Called directly rather than queued, as no dispatch is under way here. Signals that arrived
    // during the query stay counted and are handled after the first turn of the loop.
    onConnected();
}

DBusHandlerResult ConnectivityWatcher::signalFilter(DBusConnection*, DBusMessage* msg, void* userData) {
    return static_cast<ConnectivityWatcher*>(userData)->recordSignal(msg);
}

// Runs inside the dispatch of the watcher's connection: it only records what
// happened; attempts run afterwards, outside any dispatch, in event order.
DBusHandlerResult ConnectivityWatcher::recordSignal(DBusMessage* msg) {
    const char* member = dbus_message_get_member(msg);
    if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_SIGNAL || member == nullptr)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (std::strcmp(member, "NameOwnerChanged") == 0) {
        trackOwner(msg);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const bool stateChanged = std::strcmp(member, "StateChanged") == 0;
    if (!stateChanged && std::strcmp(member, "PropertiesChanged") != 0) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // Match rules only ask the bus for broadcasts; a signal addressed straight to this connection
    // arrives without one. Sender, path and interface are therefore tested again here.
    if (!fromNetworkManager(msg, stateChanged ? kNmInterface : DBUS_INTERFACE_PROPERTIES)) {
        const char* sender = dbus_message_get_sender(msg);
        logMsg(LOG_DEBUG, "[ZTE watcher] ignoring %s from %s: not NetworkManager", member, sender ? sender : "?");
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    if (stateChanged) {
        onStateChanged(msg);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    onPropertiesChanged(msg);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void ConnectivityWatcher::trackOwner(DBusMessage* msg) {
    const char* sender = dbus_message_get_sender(msg);
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    // Only the bus itself may report an owner change, and only the NetworkManager name matters
    // here.
    if (sender == nullptr || std::strcmp(sender, DBUS_SERVICE_DBUS) != 0 ||
        !dbus_message_has_interface(msg, DBUS_INTERFACE_DBUS) ||
        !dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner, DBUS_TYPE_STRING,
                               &newOwner, DBUS_TYPE_INVALID) ||
        std::strcmp(name, kNmName) != 0)
        return;
    mNmOwner = newOwner;
    logMsg(LOG_DEBUG, "[ZTE watcher] NetworkManager owner now \"%s\"", newOwner);
    // An empty new owner means NetworkManager left the bus. The last known connectivity no longer
    // holds then, so a planned attempt waits until a new report restores it.
    if (mNmOwner.empty()) setFullyConnected(false);
}

bool ConnectivityWatcher::fromNetworkManager(DBusMessage* msg, const char* interface) const {
    const char* sender = dbus_message_get_sender(msg);
    // Messages carry the sender's unique name, such as ":1.7", not the well-known one, so the
    // comparison needs the tracked owner. With no owner known, nothing matches.
    return !mNmOwner.empty() && sender != nullptr && mNmOwner == sender && dbus_message_has_path(msg, kNmPath) &&
           dbus_message_has_interface(msg, interface);
}

void ConnectivityWatcher::onStateChanged(DBusMessage* msg) {
    uint32_t state = 0;
    DBusMessageIter it;
    // A missing or mistyped argument leaves the state at 0, which counts as not connected.
    if (dbus_message_iter_init(msg, &it) && !readUint32(&it, state)) state = 0;
    logMsg(LOG_DEBUG, "[ZTE watcher] NM state changed: %u", state);
    setFullyConnected(state >= NM_STATE_CONNECTED_GLOBAL);
    if (state >= NM_STATE_CONNECTED_GLOBAL) ++mQueuedEvents;
}

void ConnectivityWatcher::onPropertiesChanged(DBusMessage* msg) {
    DBusMessageIter it, dict;
    const char* changedInterface = nullptr;
    // The signal carries an interface name, then a dictionary of changed properties. Changes on
    // other interfaces are dropped here.
    if (!dbus_message_iter_init(msg, &it) || (changedInterface = readString(&it)) == nullptr ||
        std::strcmp(changedInterface, kNmInterface) != 0 || !dbus_message_iter_next(&it) ||
        dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
        return;
    dbus_message_iter_recurse(&it, &dict);
    for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&dict)) {
        DBusMessageIter entry, value;
        dbus_message_iter_recurse(&dict, &entry);
        const char* key = readString(&entry);
        if (key == nullptr || std::strcmp(key, "Connectivity") != 0 || !dbus_message_iter_next(&entry) ||
            dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT)
            continue;
        dbus_message_iter_recurse(&entry, &value);
        uint32_t connectivity = 0;
        if (!readUint32(&value, connectivity)) continue;
        // Only full connectivity counts: a value of 3 clears the flag and queues nothing.
        // StateChanged sets the same flag, so the latest report of either kind decides.
        setFullyConnected(connectivity == kNmConnectivityFull);
        if (connectivity == kNmConnectivityFull) ++mQueuedEvents;
    }
}

void ConnectivityWatcher::setFullyConnected(bool full) { mFullyConnected = full; }

void ConnectivityWatcher::runQueued() {
    // A stop request ends the loop early and leaves the remaining events uncounted for.
    for (; mQueuedEvents > 0 && !stopping(); --mQueuedEvents) onConnected();
}

// A connectivity event plans an attempt; runDue starts it when its time has come.
void ConnectivityWatcher::onConnected() {
    if (stopping() || !stateAllowsAttempts()) return;
    const std::string why = mLastEnd == AttemptEnd::NO_ANSWER
                                ? "connectivity event; attempts at most every " + secondsText(mPolicy.spacing)
                                : "connectivity event; the server's answer set the time";
    // The policy sees the current plan as part of its input, and its answer replaces that plan. An
    // empty answer therefore cancels it.
    const std::optional<RetryTime> at = nextAttemptTime(mPolicy, retryInput(RetryTrigger::CONNECTIVITY));
    // An event that attempts at once needs no line of its own.
    if (at && *at <= RetryClock::now())
        mPlanned = at;
    else
        plan(at, LOG_DEBUG, why);
}

// An attempt that falls due without connectivity waits for the next event.
void ConnectivityWatcher::runDue() {
    if (!mPlanned || !mFullyConnected || RetryClock::now() < *mPlanned || stopping()) return;
    // Cleared before the attempt so that one plan starts at most one attempt; planAfterAttempt
    // sets the next.
    mPlanned.reset();
    if (!stateAllowsAttempts()) return;
    logMsg(LOG_INFO, "[ZTE watcher] connectivity available, attempting enrollment");
    attemptEnrollment();
}

// Logs why the recorded state turns attempts away, when it does.
bool ConnectivityWatcher::stateAllowsAttempts() {
    switch (mClient.loadState()) {
        case EnrollmentState::NOT_MANAGED: logMsg(LOG_DEBUG, "[ZTE watcher] confirmed not managed, ignoring"); break;
        case EnrollmentState::ENROLLED:
            logMsg(LOG_DEBUG, "[ZTE watcher] already enrolled, ignoring connectivity event");
            break;
        case EnrollmentState::DISABLED: logMsg(LOG_INFO, "[ZTE watcher] ZTE disabled, skipping"); break;
        case EnrollmentState::UNKNOWN:
        case EnrollmentState::PENDING:
        case EnrollmentState::ENROLL_FAILED:
            // A state file removed by the administrator makes the device eligible again.
            if (mLastEnd == AttemptEnd::FINAL) {
                // The recorded state is open again after a final end, so the failure count
                // restarts and the next back-off begins from its first step.
                mLastEnd = AttemptEnd::NONE;
                mFailures = 0;
            }
            return true;
    }
    // Reached only for the three final states. Marking the end as FINAL lets a later call notice
    // that the state has been reopened.
    mLastEnd = AttemptEnd::FINAL;
    mPlanned.reset();
    return false;
}

void ConnectivityWatcher::attemptEnrollment() {
    // A machine without an identity cannot enrol in this run.
    if (!collectIdentity()) return;
    // Taken before the call, so the policy gets the start of the attempt, however long the server
    // takes to answer.
    mLastAttempt = RetryClock::now();
    AttemptReport report;
    const EnrollmentState result = mClient.enroll(mIdentity, report);
    switch (result) {
        case EnrollmentState::NOT_MANAGED:
            logMsg(LOG_INFO, "[ZTE watcher] device is not managed by any MDM");
            // Saved here so that the next stateAllowsAttempts call finds a final state and turns
            // further events away.
            mClient.saveState(EnrollmentState::NOT_MANAGED, "");
            break;
        case EnrollmentState::PENDING:
            logMsg(LOG_INFO, "[ZTE watcher] enrollment pending — will retry on next connectivity event");
            break;
        case EnrollmentState::ENROLLED: logMsg(LOG_INFO, "[ZTE watcher] enrollment complete"); break;
        case EnrollmentState::ENROLL_FAILED:
            logMsg(LOG_WARNING, "[ZTE watcher] enrollment failed — will retry on next connectivity event");
            break;
        case EnrollmentState::UNKNOWN:
        case EnrollmentState::DISABLED: break;
    }
    // The report, not `result`, decides whether and when to try again; the switch above only logs
    // and saves.
    planAfterAttempt(report);
}

void ConnectivityWatcher::planAfterAttempt(const AttemptReport& report) {
    mLastEnd = report.end;
    // Overwritten after each attempt, so a delay the server once asked for does not carry over to
    // a later answer without one.
    mServerHint = report.retryAfter;
    if (mLastEnd == AttemptEnd::FINAL || stopping()) {
        mPlanned.reset();
        return;
    }
    // Counted before the window is worked out, so the first failure uses step 1. An answer asking
    // to try later counts as well.
    ++mFailures;
    const bool asked = mLastEnd == AttemptEnd::TRY_LATER && mServerHint;
    const std::string why = asked ? "server asked for " + secondsText(*mServerHint)
                                  : "back-off window " + secondsText(backOffWindow(mPolicy, mFailures));
    plan(nextAttemptTime(mPolicy, retryInput(RetryTrigger::ATTEMPT_ENDED)), LOG_INFO, why);
}

void ConnectivityWatcher::plan(std::optional<RetryTime> at, int priority, const std::string& why) {
    mPlanned = at;
    if (!at) return;
    // A time already past gives a negative wait, which is raised to zero and logged as "0.0 s".
    const RetryClock::duration wait = std::max(*at - RetryClock::now(), RetryClock::duration::zero());
    char delay[32];
    std::snprintf(delay, sizeof delay, "%.1f s", std::chrono::duration<double>(wait).count());
    logMsg(priority, "[ZTE watcher] next enrollment attempt in %s (%s)", delay, why.c_str());
}

RetryInput ConnectivityWatcher::retryInput(RetryTrigger trigger) {
    RetryInput in;
    in.trigger = trigger;
    in.lastEnd = mLastEnd;
    in.lastAttempt = mLastAttempt;
    in.failures = mFailures;
    in.serverHint = mServerHint;
    in.planned = mPlanned;
    in.now = RetryClock::now();
    // A random number is drawn only after an attempt; a connectivity event passes 0 and leaves the
    // generator untouched.
    in.draw = trigger == RetryTrigger::ATTEMPT_ENDED ? mRandom.draw() : 0;
    return in;
}

}  // namespace nimbalos::zte
