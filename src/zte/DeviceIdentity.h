#pragma once
// The hardware and installation identifiers under which zero-touch enrollment
// presents this machine, and the collector that reads them from sysfs.
#include <map>
#include <string>

namespace nimbalos::zte {

struct DeviceIdentity {
    std::string dmiSystemUuid;
    std::string dmiSystemSerial;
    std::string dmiBoardSerial;
    std::string dmiChassisSerial;
    std::string dmiProductName;
    std::string dmiManufacturer;
    std::string machineId;
    std::string hostname;
    std::map<std::string, std::string> permanentMacs;  // interface name -> MAC text
    std::string uefiGuid;
    std::string tpmEkPublicHash;  // reserved; never filled
    std::string primarySerial;
    std::string hardwareFingerprint;  // SHA-256, 64 lowercase hex digits
    bool isVirtualMachine = false;
    std::string hypervisorVendor;
    bool hasOemSerials = false;
};

// Reads only; every source that is missing leaves its fields empty.
class DeviceIdentityCollector {
public:
    // Fills `out` and logs the outcome; false when no stable identifier exists.
    static bool collect(DeviceIdentity& out);

    // First line of a single-value file, trailing blanks and NULs cut, vendor
    // placeholders turned into "".
    static std::string readFile(const std::string& path);

    static void collectDmi(DeviceIdentity& id);
    static void collectMachineId(DeviceIdentity& id);
    static void collectNetworkMacs(DeviceIdentity& id);
    static void collectEfi(DeviceIdentity& id);
    static void collectTpm(DeviceIdentity& id);
    static void derivePrimary(DeviceIdentity& id);
    static std::string computeFingerprint(const DeviceIdentity& id);
};

}  // namespace nimbalos::zte
