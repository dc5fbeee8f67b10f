/*
 * Reads the identifiers of this machine from sysfs and a few system files and condenses them into
 * one primary serial and one fingerprint. collect() runs the collectors first, each filling its
 * own fields of one shared DeviceIdentity, then derives the two results from what they found.
 * Single-value files go through readFile(), which turns missing files and vendor placeholders
 * alike into empty text, so the later steps test for emptiness alone.
 */
#include "zte/DeviceIdentity.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <algorithm>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "RootPath.h"
#include "base/Command.h"
#include "base/Files.h"
#include "base/Handles.h"
#include "base/Digest.h"

namespace nimbalos::zte {
namespace {

// Values firmware vendors leave in unset DMI fields.
const std::array<const char*, 11> kPlaceholders = {
    "To be filled by O.E.M.",
    "To Be Filled By O.E.M.",
    "Default string",
    "Not Specified",
    "System Serial Number",
    "CHASSIS_SERIAL_NUMBER",
    "BOARD_SERIAL_NUMBER",
    "None",
    "N/A",
    "0",
    "",
};

// Searched in this order; the first one found names the hypervisor.
const std::array<const char*, 8> kVmNames = {
    "VirtualBox", "VMware", "KVM", "QEMU", "Hyper-V", "Xen", "innotek GmbH", "Microsoft Corporation",
};

const char* const kDmiDir = "/sys/class/dmi/id/";
const char* const kNetDir = "/sys/class/net";
const char* const kZeroMac = "00:00:00:00:00:00";
constexpr unsigned long kIffLoopback = 0x8;
constexpr unsigned kLocallyAdministered = 0x02;

bool usableMac(const std::string& mac) { return !mac.empty() && mac != kZeroMac; }

bool isLoopback(const std::string& flags) {
    if (flags.empty()) return false;
    // A text that is no number counts as no flags: the interface stays.
    return (std::strtoul(flags.c_str(), nullptr, 16) & kIffLoopback) != 0;
}

// Tests bit 0x02 of the first octet, which marks an address assigned by software instead of the
// manufacturer. A first octet of 52 (hex) has the bit set, 00 has not. Text that does not start
// with a hex number counts as octet 0.
bool locallyAdministered(const std::string& mac) {
    unsigned octet = 0;
    if (std::sscanf(mac.c_str(), "%02x", &octet) != 1) octet = 0;
    return (octet & kLocallyAdministered) != 0;
}

}  // namespace

std::string DeviceIdentityCollector::readFile(const std::string& path) {
    std::string text;
    if (!nimbalos::readFile(path, text)) return "";
    // Without a newline find() gives npos, and erase() throws for a position past the end; min()
    // turns that case into erasing nothing.
    text.erase(std::min(text.find('\n'), text.size()));
    while (!text.empty()) {
        const char c = text.back();
        if (c != ' ' && c != '\r' && c != '\n' && c != '\0') break;
        text.pop_back();
    }
    // The comparison is exact and comes after trimming, so "None" with trailing blanks is still
    // caught. A file holding just "0" also reads as empty, whatever its purpose.
    for (const char* placeholder : kPlaceholders)
        if (text == placeholder) return "";
    return text;
}

void DeviceIdentityCollector::collectDmi(DeviceIdentity& id) {
    const std::string dir = kDmiDir;
    id.dmiSystemUuid = readFile(dir + "product_uuid");
    id.dmiSystemSerial = readFile(dir + "product_serial");
    id.dmiBoardSerial = readFile(dir + "board_serial");
    id.dmiChassisSerial = readFile(dir + "chassis_serial");
    id.dmiProductName = readFile(dir + "product_name");
    id.dmiManufacturer = readFile(dir + "sys_vendor");
    // The product name and manufacturer do not count here: they name a model, not a single device.
    id.hasOemSerials = !id.dmiSystemUuid.empty() || !id.dmiSystemSerial.empty() || !id.dmiBoardSerial.empty() ||
                       !id.dmiChassisSerial.empty();
    // The order of the names decides when both fields match: product "VirtualBox" from vendor
    // "innotek GmbH" is recorded as VirtualBox.
    for (const char* name : kVmNames) {
        if (id.dmiProductName.find(name) != std::string::npos || id.dmiManufacturer.find(name) != std::string::npos) {
            id.isVirtualMachine = true;
            id.hypervisorVendor = name;
            return;
        }
    }
}

void DeviceIdentityCollector::collectMachineId(DeviceIdentity& id) {
    id.machineId = readFile("/etc/machine-id");
    if (id.machineId.empty()) id.machineId = readFile("/var/lib/dbus/machine-id");
    // The buffer is zeroed and its last byte held back, so the name stays terminated even when it
    // is cut short.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) id.hostname = name;
}

void DeviceIdentityCollector::collectNetworkMacs(DeviceIdentity& id) {
    const OwnedDir dir(::opendir(rooted(kNetDir).c_str()));
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "lo") continue;
        const std::string base = std::string(kNetDir) + "/" + name;
        if (readFile(base + "/type") != "1") continue;
        if (isLoopback(readFile(base + "/flags"))) continue;
        std::string mac = readFile(base + "/perm_address");
        if (!usableMac(mac)) mac = readFile(base + "/address");
        // The test applies to whichever of the two addresses was taken. Software-assigned ones are
        // often random and change, which would alter the fingerprint and perhaps the primary
        // serial.
        if (!usableMac(mac) || locallyAdministered(mac)) continue;
        id.permanentMacs[name] = mac;
    }
}

void DeviceIdentityCollector::collectEfi(DeviceIdentity& id) {
    if (!fileExists("/sys/firmware/efi")) return;
    // efivarfs prefixes the value with its 4 attribute bytes.
    const std::string raw = readFile("/sys/firmware/efi/efivars/MachineID-8be4df61-93ca-11d2-aa0d-00e098032b8c");
    // Four bytes or fewer leave no value behind the attributes, and uefiGuid stays empty.
    if (raw.size() > 4) id.uefiGuid = raw.substr(4);
}

void DeviceIdentityCollector::collectTpm(DeviceIdentity&) {
    if (!fileExists("/sys/class/tpm/tpm0")) return;
    probeCmd({"tpm2_getcap", "handles-nv-index"});
    logMsg(LOG_DEBUG, "[DeviceIdentity] TPM 2.0 present; EK hash collection TODO");
}

// Takes the first non-empty candidate in the order listed. Without one it falls back to the MAC of
// the interface whose name sorts first, since the map is ordered by name: eth0 goes before wlan0.
// With no MAC either, primarySerial stays empty and collect() fails.
void DeviceIdentityCollector::derivePrimary(DeviceIdentity& id) {
    for (const std::string* candidate : {&id.dmiSystemUuid, &id.dmiBoardSerial, &id.dmiSystemSerial, &id.machineId}) {
        if (!candidate->empty()) {
            id.primarySerial = *candidate;
            return;
        }
    }
    if (id.permanentMacs.empty()) return;
    std::string mac = id.permanentMacs.begin()->second;
    std::erase(mac, ':');
    id.primarySerial = mac;
}

std::string DeviceIdentityCollector::computeFingerprint(const DeviceIdentity& id) {
    // The separators keep an empty field in its place, so a value moving from one field to another
    // changes the hash. Reordering or adding fields here would give existing devices a new
    // fingerprint.
    std::string text = id.dmiSystemUuid + "|" + id.dmiSystemSerial + "|" + id.dmiBoardSerial + "|" +
                       id.dmiChassisSerial + "|" + id.machineId + "|";
    for (const auto& [name, mac] : id.permanentMacs) text += mac + "|";
    return sha256Hex(text);
}

// Expects a fresh `out`: the collectors add MACs and set the virtual machine flag but never clear
// them. On failure `out` still holds what was found.
bool DeviceIdentityCollector::collect(DeviceIdentity& out) {
    collectDmi(out);
    collectMachineId(out);
    collectNetworkMacs(out);
    collectEfi(out);
    collectTpm(out);
    derivePrimary(out);
    out.hardwareFingerprint = computeFingerprint(out);
    if (out.primarySerial.empty()) {
        logMsg(LOG_ERR, "[DeviceIdentity] no stable identifier found — cannot enroll");
        return false;
    }
    logMsg(LOG_INFO, "[DeviceIdentity] primary=%s fingerprint=%.16s... vm=%d oem=%d", out.primarySerial.c_str(),
           out.hardwareFingerprint.c_str(), out.isVirtualMachine ? 1 : 0, out.hasOemSerials ? 1 : 0);
    return true;
}

}  // namespace nimbalos::zte
