/*
 * Judges a profile document without the daemon and rehearses its payloads under a scratch root.
 * validateDocument goes through envelope, parse, then the signing and storage rules, and stops at
 * an invalid envelope or a failed parse with the later report fields at their defaults.
 * previewProfile mirrors system directories, stamps the files, applies the handlers with root and
 * command runner redirected, then compares stamps. Both use process-wide hooks, and the preview
 * also file-level globals, so runs must not overlap.
 */
#include "Offline.h"

#include <ftw.h>
#include <sys/stat.h>

#include <map>

#include "Log.h"
#include "PayloadTypes.h"
#include "ProfilePolicy.h"
#include "ProfileStore.h"
#include "RootPath.h"
#include "base/Command.h"
#include "base/Files.h"
#include "payloads/PayloadHandler.h"

namespace nimbalos::ctl {
namespace {

using profile::PayloadHandlerRegistry;

// Collects log lines while it lives; the tool shows them itself.
class LogCollector {
public:
    explicit LogCollector(std::vector<std::string>& into) {
        // The sink holds a reference, so the vector must outlive the collector. The destructor
        // clears the sink and does not bring back an earlier one.
        setLogSink([&into](int, const std::string& line) { into.push_back(line); });
    }
    ~LogCollector() { setLogSink({}); }
};

std::string handlerKind(const std::string& type) {
    const profile::PayloadType* row = profile::findPayloadType(type);
    if (row == nullptr) return "unknown";
    return row->loggedOnly() ? "logged-only" : "implemented";
}

// The directories the handlers write into exist on a real system; give the
// preview root the same skeleton so writes land as they would there.
const char* const kMirroredDirs[] = {"/etc", "/usr/local/share/ca-certificates", "/var/lib/nimbalprofiled"};
// nftw callbacks take no user argument, so the root reaches them through this global.
// previewProfile strips its trailing slashes first.
std::string gMirrorRoot;

// With root "/tmp/p", the directory "/etc/ssl" becomes "/tmp/p/etc/ssl". nftw reports a directory
// before its contents here, so the parent is made before its children; files and links are not
// copied.
int mirrorDir(const char* path, const struct stat*, int flag, struct FTW*) {
    if (flag == FTW_D) {
        std::string copy = gMirrorRoot;
        copy.append(path);
        ::mkdir(copy.c_str(), 0755);
    }
    return 0;
}

// Each file under the root with what tells a rewrite apart: a handler's
// write replaces the file, so its inode or time changes even when the
// content does not.
using FileStamps = std::map<std::string, std::string>;
FileStamps* gStamps = nullptr;

int stampFile(const char* path, const struct stat* st, int flag, struct FTW*) {
    // Skipping the root's length turns "/tmp/p/etc/hosts" into "/etc/hosts". The stamp is
    // inode:size:seconds.nanoseconds, so 812:40:17.5 against 815:40:17.5 shows a rewrite of equal
    // length.
    if (flag == FTW_F)
        (*gStamps)[path + gMirrorRoot.size()] = std::to_string(st->st_ino) + ":" + std::to_string(st->st_size) + ":" +
                                                std::to_string(st->st_mtim.tv_sec) + "." +
                                                std::to_string(st->st_mtim.tv_nsec);
    return 0;
}

FileStamps stampFiles() {
    FileStamps stamps;
    gStamps = &stamps;
    nftw(gMirrorRoot.c_str(), stampFile, 32, FTW_PHYS);
    gStamps = nullptr;
    return stamps;
}

}  // namespace

ValidationReport validateDocument(const std::vector<uint8_t>& bytes, const std::string& caFile) {
    ValidationReport report;
    LogCollector collect(report.messages);
    std::vector<uint8_t> yaml = bytes;
    profile::SignatureVerifier verifier(profile::kSystemCaBundle, caFile.empty() ? profile::kProfileCaFile : caFile);
    report.envelope = "none";
    if (verifier.isCmsWrapped(bytes)) {
        switch (verifier.verify(bytes, yaml)) {
            case profile::SignatureVerifier::VerifyResult::TRUSTED:
                report.envelope = "trusted";
                report.profile.trustLevel = profile::SignatureVerifier::TRUSTED;
                break;
            case profile::SignatureVerifier::VerifyResult::UNVERIFIED:
                report.envelope = "unverified";
                report.profile.trustLevel = profile::SignatureVerifier::UNVERIFIED;
                break;
            case profile::SignatureVerifier::VerifyResult::INVALID: report.envelope = "invalid"; return report;
        }
    }
    // The parsed profile replaces report.profile as a whole, so the trust level is kept aside and
    // put back before the signing rule is checked.
    const auto trust = report.profile.trustLevel;
    profile::ParsedProfile parsed;
    report.parsed = profile::ProfileParser().parse(yaml, parsed);
    if (!report.parsed) return report;
    parsed.trustLevel = trust;
    report.profile = std::move(parsed);
    report.typeNeedingSignature = profile::firstTypeNeedingSignature(report.profile);
    report.storable = profile::uuidNamesEntry(report.profile.uuid);
    if (!report.storable)
        report.messages.push_back("profile uuid '" + report.profile.uuid +
                                  "' is not usable as a file name: the daemon cannot store the profile");
    for (const auto& p : report.profile.payloads)
        report.payloads.push_back({p.type, p.uuid, p.name, handlerKind(p.type)});
    return report;
}

PreviewResult previewProfile(const profile::ParsedProfile& prof, const std::string& rootDir) {
    PreviewResult result;
    gMirrorRoot = rootDir;
    while (!gMirrorRoot.empty() && gMirrorRoot.back() == '/') gMirrorRoot.pop_back();
    for (const char* dir : kMirroredDirs) {
        std::string mirrored = gMirrorRoot;
        mirrored.append(dir);
        // The mirrored directory has to exist before the walk, because mirrorDir's mkdir makes one
        // level at a time.
        makeDirs(mirrored, 0755);
        nftw(dir, mirrorDir, 32, FTW_PHYS);
    }
    // A folder used before keeps its old files; only what this run writes counts.
    const FileStamps before = stampFiles();
    {
        LogCollector collect(result.messages);
        setRoot(gMirrorRoot);
        // Handlers get a default CommandResult for each command, so their next step follows from
        // that and not from a real run.
        setCommandRunner([&result](const std::vector<std::string>& argv, const std::string&) {
            result.commands.push_back(commandLine(argv));
            return CommandResult{};
        });
        for (const auto& p : prof.payloads)
            if (profile::PayloadHandler* h = PayloadHandlerRegistry::get(p.type)) h->apply(p);
        // Both hooks would otherwise outlast this call, and the runner's lambda refers to the
        // local result.
        setCommandRunner({});
        setRoot("");
    }
    // A path is reported when it is new or its stamp differs; a deleted file is not listed. The
    // map hands the paths over in sorted order.
    for (const auto& [path, stamp] : stampFiles()) {
        const auto was = before.find(path);
        if (was == before.end() || was->second != stamp) result.files.push_back(path);
    }
    return result;
}

}  // namespace nimbalos::ctl
