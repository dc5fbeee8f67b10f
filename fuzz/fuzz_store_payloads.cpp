// A stored payload file is read back at every start and every query; whatever
// it holds must cost at most that profile's payloads. Inputs that parse as a
// profile also go through save and load, which must give back what the parser
// produced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "payloads/PayloadHandlers.h"
#include "PayloadTypes.h"
#include "ProfileStore.h"
#include "RootPath.h"
#include "base/Files.h"

using namespace nimbalos;
using namespace nimbalos::profile;

namespace {

void removeRoot() {
    std::error_code ec;
    std::filesystem::remove_all(nimbalos::root(), ec);
}

// A private root holding one profile whose payload file each input replaces.
void initRootOnce() {
    static const bool done = [] {
        const char* base = std::getenv("TMPDIR");
        std::string dir = std::string(base && *base ? base : "/tmp") + "/nimbalfuzz.XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) std::abort();
        nimbalos::setRoot(dir);
        std::atexit(removeRoot);
        makeDirs("/var/lib", 0755);
        ProfileStore().load();
        makeDirs(std::string(kProfilesDir) + "/F", 0700);
        writeFile(std::string(kProfilesDir) + "/F/profile.yml", "id: f\nuuid: F\n", 0600);
        return true;
    }();
    (void)done;
}

bool samePayloads(const std::vector<ParsedPayload>& a, const std::vector<ParsedPayload>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].type != b[i].type || a[i].id != b[i].id || a[i].uuid != b[i].uuid || a[i].name != b[i].name ||
            a[i].fields != b[i].fields || a[i].rawYaml != b[i].rawYaml || toJson(a[i].tree) != toJson(b[i].tree))
            return false;
    return true;
}

bool sameSummary(const ParsedProfile& a, const ParsedProfile& b) {
    return a.id == b.id && a.uuid == b.uuid && a.scope == b.scope && a.meta.name == b.meta.name &&
           a.meta.description == b.meta.description && a.meta.organization == b.meta.organization &&
           a.lifecycle.removal == b.lifecycle.removal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    initRootOnce();
    const std::string input(reinterpret_cast<const char*>(data), size);
    ProfileStore store;

    writeFile(std::string(kProfilesDir) + "/F/payloads.yml", input, 0600);
    ParsedProfile stored;
    if (!store.load("F", stored)) std::abort();

    ParsedProfile parsed;
    if (!ProfileParser().parse(std::vector<uint8_t>(data, data + size), parsed)) return 0;
    // A hash is slow to make, and the hashed field is left out on purpose.
    for (const ParsedPayload& p : parsed.payloads) {
        const PayloadType* type = findPayloadType(p.type);
        if (type != nullptr && type->hashedField != nullptr) return 0;
    }
    static const std::string kUuid = "R";
    parsed.uuid = kUuid;
    if (!store.save(parsed)) std::abort();
    ParsedProfile back;
    if (!store.load(kUuid, back) || !sameSummary(back, parsed) || !samePayloads(back.payloads, parsed.payloads))
        std::abort();
    return 0;
}
