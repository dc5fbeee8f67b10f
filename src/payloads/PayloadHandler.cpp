/*
 * Maps a payload's type string to the one handler object that serves it. The table is filled from
 * payloadTypes() and lives until the process ends, so lookups share the same handlers and the
 * table keeps ownership of them. Types marked logged-only get a stub that writes a log line and
 * changes nothing.
 */
#include "payloads/PayloadHandler.h"

#include "JsonText.h"
#include "Log.h"
#include "PayloadTypes.h"

namespace nimbalos::profile {
// A handler that does not override this counts as still in place, and `reason` stays untouched.
bool PayloadHandler::verify(const ParsedPayload&, std::string&) { return true; }

bool StubHandler::apply(const ParsedPayload& payload) {
    logMsg(LOG_INFO, "[StubHandler] apply type=%s uuid=%s", mType.c_str(), payload.uuid.c_str());
    return true;
}

bool StubHandler::revert(const ParsedPayload& payload) {
    logMsg(LOG_INFO, "[StubHandler] revert type=%s uuid=%s", mType.c_str(), payload.uuid.c_str());
    return true;
}

std::map<std::string, std::unique_ptr<PayloadHandler>>& PayloadHandlerRegistry::handlers() {
    // Built on first use, so no caller has to fill the registry first.
    static std::map<std::string, std::unique_ptr<PayloadHandler>> table = [] {
        std::map<std::string, std::unique_ptr<PayloadHandler>> t;
        for (const PayloadType& type : payloadTypes()) {
            std::unique_ptr<PayloadHandler> handler;
            if (type.loggedOnly())
                handler = std::make_unique<StubHandler>(type.name);
            else
                handler = type.makeHandler();
            // emplace keeps the first entry, so a repeated type name would not replace the earlier
            // handler.
            t.emplace(type.name, std::move(handler));
        }
        return t;
    }();
    return table;
}

PayloadHandler* PayloadHandlerRegistry::get(const std::string& type) {
    auto& t = handlers();
    auto it = t.find(type);
    // Null for an unregistered type, so callers check before use.
    return it == t.end() ? nullptr : it->second.get();
}

std::vector<std::string> PayloadHandlerRegistry::types() {
    std::vector<std::string> out;
    for (const auto& [type, handler] : handlers()) out.push_back(type);
    return out;
}

}  // namespace nimbalos::profile
