/*
 * Builds small fake machines out of /sys, /etc and /var files and checks the identity collected
 * from them. A table row lists the files and the expected results; plant writes the files under a
 * temporary root, the collector runs, and its fields and log line are compared. The expected
 * fingerprint is given as plain text and hashed by the sha256sum tool, so the joining of the
 * fields and the hashing are both tested. The root must be alive and filled before collect runs.
 * The tests after the table cover the host name, the firmware id, the TPM folder and the reading
 * of single files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "zte/DeviceIdentity.h"
#include "TestSupport.h"
#include "base/Files.h"

using namespace nimbalos::zte;
using nimbalos::test::LogCapture;
using nimbalos::test::TempRoot;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// The files of one network interface as the kernel shows them.
Files iface(const std::string& name, const std::string& type, const std::string& flags, const std::string& perm,
            const std::string& address) {
    const std::string dir = "/sys/class/net/" + name + "/";
    Files files = {{dir + "type", type + "\n"}, {dir + "flags", flags + "\n"}, {dir + "address", address + "\n"}};
    // An empty perm leaves the file out altogether, as with wlp2s0, whose address then has to come
    // from the address file. An empty address still makes a file, holding just a line feed.
    if (!perm.empty()) files.emplace_back(dir + "perm_address", perm + "\n");
    return files;
}

// The values carry their own line endings, unlike those given to iface, so a row can test a
// carriage return or trailing blanks.
Files dmi(const std::map<std::string, std::string>& values) {
    Files files;
    for (const auto& [name, value] : values) files.emplace_back("/sys/class/dmi/id/" + name, value);
    return files;
}

Files join(std::initializer_list<Files> parts) {
    Files all;
    for (const Files& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

void plant(const TempRoot& root, const Files& files) {
    for (const auto& [path, content] : files) {
        // The paths are absolute, so the root goes in front by joining strings; the / operator of
        // std::filesystem would throw the root away.
        std::filesystem::create_directories(std::filesystem::path(root.at(path)).parent_path());
        nimbalos::test::writeText(root.at(path), content);
    }
}

// The digest by another implementation than the one under test.
std::string sha256Hex(const std::string& text) {
    nimbalos::test::TempDir dir;
    nimbalos::test::writeText(dir.path() + "/in", text);
    // sha256sum prints the digest, then the file name; the cut keeps the 64 hex digits. The text
    // goes through a file, so quotes or blanks in it do not meet the shell.
    nimbalos::test::shell("sha256sum '" + dir.path() + "/in' | cut -c1-64 > '" + dir.path() + "/out'");
    std::string out = nimbalos::test::readText(dir.path() + "/out");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Of these five interfaces the rows expect two, enp3s0 and wlp2s0. The addresses of docker0 and
// veth1a2b3c have the locally administered bit set (0x02 in the first byte, 02 and 6e), while lo
// has type 772 and the loopback bit 0x8 in its flags. This must stay above kMachines, whose
// initialisation copies it.
const Files kLaptopNics = join({
    iface("enp3s0", "1", "0x1003", "3c:52:82:11:22:33", "3c:52:82:11:22:33"),
    iface("wlp2s0", "1", "0x1003", "", "a4:c3:f0:44:55:66"),
    iface("docker0", "1", "0x1003", "", "02:42:ac:11:00:01"),
    iface("veth1a2b3c", "1", "0x1003", "", "6e:8a:1f:00:00:07"),
    iface("lo", "772", "0x9", "", "00:00:00:00:00:00"),
});

struct Machine {
    const char* name;
    Files files;
    bool collected;
    const char* primary;
    bool vm;
    // Empty for a physical machine. The product name is looked at before the vendor: "VirtualBox"
    // is expected although the vendor reads innotek GmbH.
    const char* vendor;
    // In the rows a usable UUID or serial from the DMI files makes this true; a machine id or MAC
    // address alone leaves it false.
    bool oem;
    std::map<std::string, std::string> macs;
    // The text the fingerprint is taken over: UUID, system serial, board serial, chassis serial
    // and machine id, each followed by '|', then the MAC addresses in order of interface name,
    // each followed by '|' too. A missing or placeholder value keeps its '|', so serials SYS-42,
    // BRD-7 and 00 alone give "|SYS-42|BRD-7|00||".
    const char* fingerprintInput;
};

// The rows fix the choice of the primary identifier: the UUID beats serials and machine id, the
// board serial beats the system serial, and a MAC address loses its colons, B8:CA:3A:01:02:03
// becoming B8CA3A010203. Placeholders match exactly: "0" is dropped, "00" is kept. An all-zero
// perm_address gives way to address, as for eno1. Among the skipped interfaces lo0 has bit 0x8 in
// 0x49, wwan0 the wrong type and bond0 zero addresses, while odd0 stays although its flags are no
// number.
const std::vector<Machine> kMachines = {
    {"physical laptop",
     join({dmi({{"product_uuid", "4c4c4544-0042-3510-8052-b4c04f564433\n"},
                {"product_serial", "B5RV43\n"},
                {"board_serial", "/B5RV43/CN129637BS0123/\n"},
                {"chassis_serial", "B5RV43\n"},
                {"product_name", "Latitude 7420\n"},
                {"sys_vendor", "Dell Inc.\n"}}),
           {{"/etc/machine-id", "0f2c7b3e9a8d4c1b8e6f5a4d3c2b1a09\n"}},
           kLaptopNics}),
     true,
     "4c4c4544-0042-3510-8052-b4c04f564433",
     false,
     "",
     true,
     {{"enp3s0", "3c:52:82:11:22:33"}, {"wlp2s0", "a4:c3:f0:44:55:66"}},
     "4c4c4544-0042-3510-8052-b4c04f564433|B5RV43|/B5RV43/CN129637BS0123/|B5RV43|"
     "0f2c7b3e9a8d4c1b8e6f5a4d3c2b1a09|3c:52:82:11:22:33|a4:c3:f0:44:55:66|"},
    {"virtualbox guest named before its vendor",
     join({dmi({{"product_uuid", "8e3a1f2c-5b6d-4e7f-9a0b-1c2d3e4f5a6b\n"},
                {"product_serial", "0\n"},
                {"board_serial", "0\n"},
                {"product_name", "VirtualBox\n"},
                {"sys_vendor", "innotek GmbH\n"}}),
           iface("enp0s3", "1", "0x1003", "08:00:27:aa:bb:cc", "08:00:27:aa:bb:cc")}),
     true,
     "8e3a1f2c-5b6d-4e7f-9a0b-1c2d3e4f5a6b",
     true,
     "VirtualBox",
     true,
     {{"enp0s3", "08:00:27:aa:bb:cc"}},
     "8e3a1f2c-5b6d-4e7f-9a0b-1c2d3e4f5a6b|||||08:00:27:aa:bb:cc|"},
    {"vmware guest",
     dmi({{"product_serial", "VMware-56 4d 2a 1b 3c 4d 5e 6f-70 81 92 a3 b4 c5 d6 e7\n"},
          {"product_name", "VMware Virtual Platform\n"},
          {"sys_vendor", "VMware, Inc.\n"}}),
     true,
     "VMware-56 4d 2a 1b 3c 4d 5e 6f-70 81 92 a3 b4 c5 d6 e7",
     true,
     "VMware",
     true,
     {},
     "|VMware-56 4d 2a 1b 3c 4d 5e 6f-70 81 92 a3 b4 c5 d6 e7||||"},
    {"kvm in the product name wins over qemu as vendor",
     join({dmi({{"product_name", "KVM Virtual Machine\n"}, {"sys_vendor", "QEMU\n"}}),
           {{"/etc/machine-id", "5d41402abc4b2a76b9719d911017c592\n"}}}),
     true,
     "5d41402abc4b2a76b9719d911017c592",
     true,
     "KVM",
     false,
     {},
     "||||5d41402abc4b2a76b9719d911017c592|"},
    {"hyper-v guest flagged by its vendor",
     dmi({{"product_uuid", "a1b2c3d4-e5f6-4a5b-8c7d-9e0f1a2b3c4d\n"},
          {"product_name", "Virtual Machine\n"},
          {"sys_vendor", "Microsoft Corporation\n"}}),
     true,
     "a1b2c3d4-e5f6-4a5b-8c7d-9e0f1a2b3c4d",
     true,
     "Microsoft Corporation",
     true,
     {},
     "a1b2c3d4-e5f6-4a5b-8c7d-9e0f1a2b3c4d|||||"},
    {"xen guest",
     dmi({{"product_uuid", "ec2a5c3b-1d2e-4f5a-8b9c-0d1e2f3a4b5c\n"},
          {"product_name", "HVM domU\n"},
          {"sys_vendor", "Xen\n"}}),
     true,
     "ec2a5c3b-1d2e-4f5a-8b9c-0d1e2f3a4b5c",
     true,
     "Xen",
     true,
     {},
     "ec2a5c3b-1d2e-4f5a-8b9c-0d1e2f3a4b5c|||||"},
    {"placeholder serials leave the machine id",
     join({dmi({{"product_serial", "To be filled by O.E.M.\n"},
                {"board_serial", "Default string\n"},
                {"chassis_serial", "Not Specified\n"},
                {"product_uuid", "None\n"},
                {"product_name", "System Product Name\n"},
                {"sys_vendor", "System manufacturer\n"}}),
           {{"/etc/machine-id", "b1946ac92492d2347c6235b4d2611184\n"}}}),
     true,
     "b1946ac92492d2347c6235b4d2611184",
     false,
     "",
     false,
     {},
     "||||b1946ac92492d2347c6235b4d2611184|"},
    {"placeholder in other letter case counts as a serial",
     dmi({{"product_serial", "to be filled by o.e.m.\n"}}),
     true,
     "to be filled by o.e.m.",
     false,
     "",
     true,
     {},
     "|to be filled by o.e.m.||||"},
    {"board serial ranks above the system serial",
     dmi({{"product_serial", "SYS-42\r\n"}, {"board_serial", "BRD-7  \n"}, {"chassis_serial", "00\n"}}),
     true,
     "BRD-7",
     false,
     "",
     true,
     {},
     "|SYS-42|BRD-7|00||"},
    {"tab and leading blanks stay",
     dmi({{"product_serial", "  SER\t\n"}}),
     true,
     "  SER\t",
     false,
     "",
     true,
     {},
     "|  SER\t||||"},
    {"dbus machine id when the system one is empty",
     {{"/etc/machine-id", "\n"}, {"/var/lib/dbus/machine-id", "c4ca4238a0b923820dcc509a6f75849b\n"}},
     true,
     "c4ca4238a0b923820dcc509a6f75849b",
     false,
     "",
     false,
     {},
     "||||c4ca4238a0b923820dcc509a6f75849b|"},
    {"only macs: the first interface by name, colons dropped",
     join({kLaptopNics, iface("eno1", "1", "0x1003", "00:00:00:00:00:00", "B8:CA:3A:01:02:03")}),
     true,
     "B8CA3A010203",
     false,
     "",
     false,
     {{"enp3s0", "3c:52:82:11:22:33"}, {"wlp2s0", "a4:c3:f0:44:55:66"}, {"eno1", "B8:CA:3A:01:02:03"}},
     "|||||B8:CA:3A:01:02:03|3c:52:82:11:22:33|a4:c3:f0:44:55:66|"},
    {"loopback flag, non-ethernet type and missing addresses are skipped",
     join({iface("lo0", "1", "0x49", "3c:52:82:99:99:99", ""),
           iface("wwan0", "65534", "0x1091", "", "00:11:22:33:44:55"),
           iface("bond0", "1", "0x1403", "00:00:00:00:00:00", "00:00:00:00:00:00"),
           iface("odd0", "1", "zz", "", "00:1b:21:0a:0b:0c")}),
     true,
     "001b210a0b0c",
     false,
     "",
     false,
     {{"odd0", "00:1b:21:0a:0b:0c"}},
     "|||||00:1b:21:0a:0b:0c|"},
    {"no identifier at all",
     join({dmi({{"product_serial", "0\n"}, {"product_name", "Sandbox\n"}}),
           iface("docker0", "1", "0x1003", "", "02:42:ac:11:00:02"),
           iface("lo", "772", "0x9", "", "00:00:00:00:00:00")}),
     false,
     "",
     false,
     "",
     false,
     {},
     "|||||"},
};

void PrintTo(const Machine& m, std::ostream* os) { *os << m.name; }

class IdentityOfMachine : public ::testing::TestWithParam<Machine> {};

TEST_P(IdentityOfMachine, CollectsIdentityAndFingerprint) {
    const Machine& m = GetParam();
    TempRoot root;
    plant(root, m.files);
    LogCapture log;
    DeviceIdentity id;
    // A false result does not end the test: the fingerprint is compared even for the machine
    // without identifiers, whose input is "|||||".
    EXPECT_EQ(DeviceIdentityCollector::collect(id), m.collected);
    EXPECT_EQ(id.primarySerial, m.primary);
    EXPECT_EQ(id.isVirtualMachine, m.vm);
    EXPECT_EQ(id.hypervisorVendor, m.vendor);
    EXPECT_EQ(id.hasOemSerials, m.oem);
    EXPECT_EQ(id.permanentMacs, m.macs);
    EXPECT_TRUE(id.tpmEkPublicHash.empty());
    EXPECT_EQ(id.hardwareFingerprint, sha256Hex(m.fingerprintInput));
    if (m.collected) {
        const std::string line = "[DeviceIdentity] primary=" + std::string(m.primary) +
                                 " fingerprint=" + id.hardwareFingerprint.substr(0, 16) +
                                 "... vm=" + (m.vm ? "1" : "0") + " oem=" + (m.oem ? "1" : "0");
        EXPECT_TRUE(log.contains(line, LOG_INFO)) << log.dump();
    } else {
        EXPECT_TRUE(log.contains("[DeviceIdentity] no stable identifier found — cannot enroll", LOG_ERR)) << log.dump();
    }
}

// GoogleTest needs unique names made of letters, digits and underscores, so two rows must differ
// in more than punctuation.
INSTANTIATE_TEST_SUITE_P(, IdentityOfMachine, ::testing::ValuesIn(kMachines), [](const auto& info) {
    std::string name;
    for (const char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
});

TEST(DeviceIdentityCollector, FingerprintOfNothingIsTheDigestOfFiveSeparators) {
    // The digest is written out, so this test does not depend on the sha256sum tool. An empty
    // identity has five empty fields and no MAC address, which gives "|||||".
    EXPECT_EQ(DeviceIdentityCollector::computeFingerprint(DeviceIdentity{}),
              "1867f76f89b18a0f04c72020a91ed03b5557354322022ed5b08d045d20b8689c");
}

TEST(DeviceIdentityCollector, HostNameAndFirmwareIdAreCarriedButNotFingerprinted) {
    TempRoot root;
    // An efivars file begins with four attribute bytes, which must not end up in uefiGuid. The
    // length 4 is needed because the text holds NUL bytes, at which a plain C string would end.
    plant(root, {{"/etc/machine-id", "e4da3b7fbbce2345d7772b0674a318d5\n"},
                 {"/sys/firmware/efi/efivars/MachineID-8be4df61-93ca-11d2-aa0d-00e098032b8c",
                  std::string("\x07\0\0\0", 4) + "UEFI-GUID-1234"}});
    DeviceIdentity id;
    ASSERT_TRUE(DeviceIdentityCollector::collect(id));
    EXPECT_EQ(id.uefiGuid, "UEFI-GUID-1234");
    EXPECT_FALSE(id.hostname.empty());
    // The input holds the machine id but neither host name nor firmware id, so renaming the
    // machine leaves the fingerprint as it was.
    EXPECT_EQ(id.hardwareFingerprint, sha256Hex("||||e4da3b7fbbce2345d7772b0674a318d5|"));
}

TEST(DeviceIdentityCollector, TpmPresenceLogsOneDebugLineAndLeavesTheHashEmpty) {
    TempRoot root;
    plant(root, {{"/etc/machine-id", "1679091c5a880faf6fb5e6087eb1b2dc\n"}});
    // Collected before the TPM folder exists, as the base for the last comparison. The inner block
    // ends its log capture before the second one starts.
    DeviceIdentity without;
    {
        LogCapture log;
        ASSERT_TRUE(DeviceIdentityCollector::collect(without));
        EXPECT_FALSE(log.contains("TPM"));
    }
    std::filesystem::create_directories(root.at("/sys/class/tpm/tpm0"));
    LogCapture log;
    DeviceIdentity with;
    ASSERT_TRUE(DeviceIdentityCollector::collect(with));
    EXPECT_TRUE(log.contains("[DeviceIdentity] TPM 2.0 present; EK hash collection TODO", LOG_DEBUG)) << log.dump();
    EXPECT_TRUE(with.tpmEkPublicHash.empty());
    EXPECT_EQ(with.hardwareFingerprint, without.hardwareFingerprint);
}

TEST(DeviceIdentityCollector, ReadFileKeepsOnlyTheFirstLine) {
    TempRoot root;
    // The length 5 keeps the two NUL bytes in the file, so the test can show that readFile drops
    // them.
    plant(root, {{"/f", "first\nsecond\n"}, {"/nul", std::string("abc\0\0", 5)}});
    EXPECT_EQ(DeviceIdentityCollector::readFile("/f"), "first");
    EXPECT_EQ(DeviceIdentityCollector::readFile("/nul"), "abc");
    // A missing file reads like an empty one, so a caller cannot tell the two apart by the result.
    EXPECT_EQ(DeviceIdentityCollector::readFile("/missing"), "");
}

}  // namespace
