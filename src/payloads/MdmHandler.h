#pragma once
// The MDM enrollment record and its cloud-init drop-in.
#include <string>

#include "payloads/PayloadHandler.h"

namespace nimbalos::profile {

// The endpoints of an "mdm" payload; the check-in endpoint already falls
// back to the server.
struct MdmEnrollment {
    std::string serverUrl;
    std::string checkinUrl;
    std::string pushTopic;
    std::string identityCertUuid;
    int accessRights = 0;
};

// False when a value holds a control character: the record is one setting
// per line. Access rights that do not convert read as 0.
bool readMdm(const Value& payload, MdmEnrollment& out);
std::string renderMdmRecord(const MdmEnrollment& enrollment);
std::string renderMdmCloudInit(const MdmEnrollment& enrollment);

class MdmHandler : public PayloadHandler {
public:
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;
};

}  // namespace nimbalos::profile
