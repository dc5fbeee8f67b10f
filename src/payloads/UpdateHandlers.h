#pragma once
// Software update policy for apt and time servers for systemd-timesyncd.
#include <string>
#include <vector>

#include "payloads/PayloadHandler.h"

namespace nimbalos::profile {

// The apt policy of a "software-update" payload.
struct UpdatePolicy {
    bool check = true;
    bool download = true;
    bool install = false;
    int deferralDays = 0;
};

// Reads the payload's `automatic` and `deferral` blocks; a switch is on only
// for the text "true".
UpdatePolicy readUpdatePolicy(const Value& payload);
std::string renderAptPeriodic(const UpdatePolicy& policy);
std::string renderAptUnattended();

// The servers of a "time-server" payload's `server` value: a list of texts
// gives its items, a text is one entry. False for a mapping or a list that
// holds one, and when an entry could break its line or join the next one (a
// control character or a backslash).
bool readTimeServers(const Value& server, std::vector<std::string>& out);
std::string renderTimesyncdConf(const std::vector<std::string>& servers);

class SoftwareUpdateHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;
};

class TimeServerHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
