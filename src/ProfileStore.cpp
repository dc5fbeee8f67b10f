#include "ProfileStore.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <dbus/dbus.h>
#include <dirent.h>
#include <memory>
#include <string_view>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <yaml.h>

#include "JsonText.h"
#include "Log.h"
#include "PayloadTypes.h"
#include "RootPath.h"
#include "base/Files.h"
#include "base/Handles.h"

namespace nimbalos::profile {

// The index and its temporary file share the folder with the profiles: a
// profile named like them would vanish at the next start or block the index.
// A uuid is also a string on the bus, where libdbus aborts the process on
// text that is not UTF-8, so a folder named otherwise is no profile.
bool uuidNamesEntry(const std::string& uuid) {
    return !uuid.empty() && uuid != "." && uuid != ".." && uuid.find('/') == std::string::npos &&
           uuid.find('\0') == std::string::npos && uuid != "index.json" && uuid != "index.json.tmp" &&
           dbus_validate_utf8(uuid.c_str(), nullptr);
}

namespace {

const char* const kSummaryFile = "profile.yml";
const char* const kMetaFile = "meta.json";
const char* const kHashFile = "removal_hash.bin";
const char* const kPayloadsFile = "payloads.yml";
// Rewritten by every apply and verification, never by a save: not one of the
// files that make up a stored version.
const char* const kStatusFile = "status.json";
const char* const kStoreFiles[] = {kPayloadsFile, kMetaFile, kHashFile, kSummaryFile};
// A save writes the new version's files under ".next" names, then the commit
// record naming them, then renames them into place. From the record on the
// version counts as saved: a start after a crash finishes the renames, and
// without a record it drops the ".next" files, so a profile never reads back
// as a mix of two versions.
const char* const kCommitFile = "commit";
const char* const kNextSuffix = ".next";
// Every file of the store is written under its name + ".tmp" first, and a
// process killed between naming that temporary and renaming it leaves it.
const char* const kTmpSuffix = ".tmp";
const char* const kWrittenNames[] = {kPayloadsFile, kMetaFile, kHashFile, kSummaryFile, kCommitFile};
// Payloads carry Wi-Fi keys and other secrets.
constexpr mode_t kFileMode = 0600;
constexpr int kHashIterations = 100000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr size_t kHashChars = 2 * (kSaltBytes + kKeyBytes);

// Writes `path` + `suffix`; a failure is told by the name of `path`.
bool writeStoreFile(const std::string& path, const std::string& content, const char* suffix = "") {
    WriteError why;
    if (replaceFile(path + suffix, content, kFileMode, why)) return true;
    logMsg(LOG_ERR, "nimbalprofiled: cannot write %s: %s", rooted(path).c_str(), strerror(why.error));
    return false;
}

// libyaml's emitter writing into a string; after the first failure every
// further call fails too, so callers check once at the end.
class YamlWriter {
public:
    YamlWriter() {
        mOk = yaml_emitter_initialize(&mEmitter) == 1;
        if (!mOk) return;
        yaml_emitter_set_output(&mEmitter, &YamlWriter::append, &mText);
        yaml_emitter_set_unicode(&mEmitter, 1);
        yaml_emitter_set_width(&mEmitter, -1);
        yaml_event_t event;
        put(yaml_stream_start_event_initialize(&event, YAML_UTF8_ENCODING), event);
        put(yaml_document_start_event_initialize(&event, nullptr, nullptr, nullptr, 1), event);
    }
    ~YamlWriter() { yaml_emitter_delete(&mEmitter); }
    YamlWriter(const YamlWriter&) = delete;
    YamlWriter& operator=(const YamlWriter&) = delete;

    // Every scalar is double-quoted: with escapes, any UTF-8 text reads back as it was.
    bool scalar(const std::string& text) {
        if (text.size() > static_cast<size_t>(INT_MAX)) return mOk = false;
        yaml_event_t event;
        auto* bytes = reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data()));
        return put(yaml_scalar_event_initialize(&event, nullptr, nullptr, bytes, static_cast<int>(text.size()), 0, 1,
                                                YAML_DOUBLE_QUOTED_SCALAR_STYLE),
                   event);
    }
    bool openSequence() {
        yaml_event_t event;
        return put(yaml_sequence_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE), event);
    }
    bool closeSequence() {
        yaml_event_t event;
        return put(yaml_sequence_end_event_initialize(&event), event);
    }
    bool openMapping() {
        yaml_event_t event;
        return put(yaml_mapping_start_event_initialize(&event, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE), event);
    }
    bool closeMapping() {
        yaml_event_t event;
        return put(yaml_mapping_end_event_initialize(&event), event);
    }
    // Ends the document; false when any step failed.
    bool finish(std::string& text) {
        yaml_event_t event;
        put(yaml_document_end_event_initialize(&event, 1), event);
        put(yaml_stream_end_event_initialize(&event), event);
        if (mOk) text = mText;
        return mOk;
    }

private:
    static int append(void* data, unsigned char* buffer, size_t size) {
        static_cast<std::string*>(data)->append(reinterpret_cast<const char*>(buffer), size);
        return 1;
    }
    // Hands a made event to the emitter, which then owns it.
    bool put(int made, yaml_event_t& event) {
        if (made != 1) return mOk = false;
        if (!mOk) {
            yaml_event_delete(&event);
            return false;
        }
        return mOk = yaml_emitter_emit(&mEmitter, &event) == 1;
    }

    yaml_emitter_t mEmitter{};
    std::string mText;
    bool mOk = false;
};

// Turns one compact JSON text of the parser back into the YAML structure it
// was rendered from; with no writer it only checks the text. Entries of the
// outermost mapping keyed `drop` are left out. Iterative, so depth costs no stack.
bool reemitJson(const std::string& json, YamlWriter* out, const std::string& drop = {}) {
    enum Want { VALUE, KEY, NEXT };
    std::vector<char> open;  // '[' or '{' per level
    bool dropping = false;   // reading the value of a dropped entry
    bool fresh = false;      // a collection was just opened and may close at once
    const auto writing = [&] { return out != nullptr && !dropping; };
    std::string text;
    size_t i = 0;
    Want want = VALUE;
    for (;;) {
        if (want == NEXT && open.size() == 1) dropping = false;
        if (want == NEXT && open.empty()) return i == json.size();
        if (i >= json.size()) return false;
        const char c = json[i];
        const char closer = open.empty() ? 0 : (open.back() == '{' ? '}' : ']');
        if ((want == NEXT || fresh) && c == closer) {
            ++i;
            if (writing() && !(c == '}' ? out->closeMapping() : out->closeSequence())) return false;
            open.pop_back();
            want = NEXT;
        } else if (want == VALUE && c == '"') {
            if (!readJsonString(json, i, text) || (writing() && !out->scalar(text))) return false;
            want = NEXT;
        } else if (want == VALUE && (c == '[' || c == '{')) {
            ++i;
            if (writing() && !(c == '[' ? out->openSequence() : out->openMapping())) return false;
            open.push_back(c);
            want = c == '[' ? VALUE : KEY;
            fresh = true;
            continue;
        } else if (want == KEY) {
            if (!readJsonString(json, i, text) || i >= json.size() || json[i++] != ':') return false;
            if (open.size() == 1 && !drop.empty() && text == drop) dropping = true;
            if (writing() && !out->scalar(text)) return false;
            want = VALUE;
        } else if (want == NEXT && c == ',') {
            ++i;
            want = open.back() == '{' ? KEY : VALUE;
        } else {
            return false;
        }
        fresh = false;
    }
}

// Writes one payload as the mapping it was parsed from. A payload that was not
// made by the parser is written from its parts, each field text re-read as
// the structure it renders.
bool writePayload(YamlWriter& out, const ParsedPayload& payload) {
    std::string drop;
    if (const PayloadType* type = findPayloadType(payload.type); type != nullptr && type->hashedField != nullptr)
        drop = type->hashedField;
    const std::string raw(payload.rawYaml.begin(), payload.rawYaml.end());
    if (!raw.empty() && raw.front() == '{' && reemitJson(raw, nullptr)) return reemitJson(raw, &out, drop);
    out.openMapping();
    for (const auto& [key, value] :
         {std::pair{"type", &payload.type}, {"uuid", &payload.uuid}, {"id", &payload.id}, {"name", &payload.name}}) {
        out.scalar(key);
        out.scalar(*value);
    }
    for (const auto& [key, text] : payload.fields) {
        if (!drop.empty() && key == drop) continue;
        out.scalar(key);
        if (!reemitJson(text, nullptr) || !reemitJson(text, &out)) out.scalar(text);
    }
    return out.closeMapping();
}

// The payloads as a profile document the parser reads back. `id` comes last,
// so a file cut short fails the parser's check for it.
bool payloadDocument(const ParsedProfile& profile, std::string& text) {
    YamlWriter out;
    out.openMapping();
    out.scalar("uuid");
    out.scalar(profile.uuid);
    out.scalar("payloads");
    out.openSequence();
    for (const ParsedPayload& payload : profile.payloads)
        if (!writePayload(out, payload)) return false;
    out.closeSequence();
    out.scalar("id");
    out.scalar(profile.id);
    out.closeMapping();
    return out.finish(text);
}

// A summary value that a YAML reader takes back unchanged when written plain.
bool plainSafe(const std::string& value) {
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (value.empty()) return true;
    if (!alnum(value.front()) && value.front() != '_' && value.front() != '/') return false;
    if (value.back() == ' ') return false;
    return std::all_of(value.begin(), value.end(), [&](char c) {
        return alnum(c) || std::string_view(" ._-/@+=,()").find(c) != std::string_view::npos;
    });
}

bool summaryValue(const std::string& value, std::string& line) {
    if (plainSafe(value)) {
        line += value;
    } else {
        YamlWriter out;
        std::string quoted;
        if (!out.scalar(value) || !out.finish(quoted)) return false;
        if (!quoted.empty() && quoted.back() == '\n') quoted.pop_back();
        line += quoted;
    }
    line += '\n';
    return true;
}

bool summaryText(const ParsedProfile& profile, std::string& text) {
    text = "version: " + std::to_string(profile.version) + "\n";
    const std::pair<const char*, const std::string*> lines[] = {
        {"id: ", &profile.id},
        {"uuid: ", &profile.uuid},
        {"scope: ", &profile.scope},
        {"meta:\n  name: ", &profile.meta.name},
        {"  description: ", &profile.meta.description},
        {"  organization: ", &profile.meta.organization},
        {"lifecycle:\n  removal: ", &profile.lifecycle.removal},
    };
    for (const auto& [key, value] : lines) {
        text += key;
        if (!summaryValue(*value, text)) return false;
    }
    // Expiry only when set, so other summaries stay as they were. Still in
    // the lifecycle block, the last one.
    if (!profile.lifecycle.expiresAt.empty()) {
        text += "  expires-at: ";
        if (!summaryValue(profile.lifecycle.expiresAt, text)) return false;
    }
    if (profile.lifecycle.expiresAfterSeconds > 0)
        text += "  expires-after: " + std::to_string(profile.lifecycle.expiresAfterSeconds) + "\n";
    return true;
}

std::string metaText(const ParsedProfile& profile) {
    return "{\"installedAt\":" + std::to_string(static_cast<long long>(time(nullptr))) +
           ",\"trustLevel\":" + std::to_string(static_cast<int>(profile.trustLevel)) +
           ",\"payloadCount\":" + std::to_string(profile.payloads.size()) + "}";
}

void dropNextFiles(const std::string& dir) {
    for (const char* name : kWrittenNames) removeFile(dir + "/" + name + kNextSuffix);
}

// No temporary is ever part of a saved version, nor named by a commit record.
void dropTemporaries(const std::string& dir) {
    for (const char* name : kWrittenNames) {
        removeFile(dir + "/" + name + kTmpSuffix);
        removeFile(dir + "/" + name + kNextSuffix + kTmpSuffix);
    }
}

// Carries out the commit record `names` (one file name a line): each named
// file takes its ".next" version, the summary last, and each other store file
// goes. A rename that fails leaves the record for the next start.
bool finishCommit(const std::string& dir, const std::string& names) {
    const auto named = [&](const char* name) { return names.find(std::string(name) + "\n") != std::string::npos; };
    for (const char* name : kStoreFiles) {
        const std::string path = dir + "/" + name;
        if (named(name) && fileExists(path + kNextSuffix) &&
            ::rename(rooted(path + kNextSuffix).c_str(), rooted(path).c_str()) != 0) {
            logMsg(LOG_ERR, "nimbalprofiled: cannot write %s: %s", rooted(path).c_str(), strerror(errno));
            return false;
        }
    }
    for (const char* name : kStoreFiles)
        if (!named(name)) removeFile(dir + "/" + name);
    syncDir(dir);
    removeFile(dir + "/" + kCommitFile);
    syncDir(dir);
    return true;
}

bool deriveKey(const std::string& password, const unsigned char* salt, unsigned char* key) {
    return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, kSaltBytes, kHashIterations,
                             EVP_sha256(), kKeyBytes, key) == 1;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

// The password of the profile's last removal-password payload, as the
// document wrote it; a list or mapping there counts as its JSON text.
bool removalPassword(const ParsedProfile& profile, std::string& password) {
    bool found = false;
    for (const ParsedPayload& payload : profile.payloads) {
        const PayloadType* type = findPayloadType(payload.type);
        if (type == nullptr || type->hashedField == nullptr) continue;
        const Value* value = payload.tree.find(type->hashedField);
        if (value == nullptr) continue;
        password = value->kind == Value::SCALAR ? value->text : toJson(*value);
        found = true;
    }
    return found;
}

bool removalHashText(const std::string& password, std::string& text) {
    unsigned char bytes[kSaltBytes + kKeyBytes];
    if (RAND_bytes(bytes, kSaltBytes) != 1 || !deriveKey(password, bytes, bytes + kSaltBytes)) return false;
    static const char kHex[] = "0123456789abcdef";
    text.clear();
    for (unsigned char b : bytes) {
        text += kHex[b >> 4];
        text += kHex[b & 0x0f];
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return true;
}

}  // namespace

void ProfileStore::ensureDir(const std::string& path) const { ::mkdir(rooted(path).c_str(), 0700); }

std::string ProfileStore::profileDir(const std::string& uuid) const { return std::string(kProfilesDir) + "/" + uuid; }

std::string ProfileStore::indexText() const {
    std::string text = "[";
    for (size_t i = 0; i < mUuids.size(); ++i) text += (i ? "," : "") + jsonQuoted(mUuids[i]);
    return text + "]";
}

bool ProfileStore::rebuildIndex() const { return writeStoreFile(kIndexFile, indexText()); }

void ProfileStore::deleteFiles(const std::string& uuid) const {
    const std::string dir = profileDir(uuid);
    // The summary goes first and for good (and any commit record that could
    // bring it back), so a removal cut short leaves nothing that discovery
    // would list.
    removeFile(dir + "/" + kCommitFile);
    removeFile(dir + "/" + kSummaryFile);
    syncDir(dir);
    for (const char* name : kStoreFiles) removeFile(dir + "/" + name);
    removeFile(dir + "/" + kStatusFile);
    removeFile(dir + "/" + kStatusFile + kTmpSuffix);
    dropNextFiles(dir);
    dropTemporaries(dir);
    ::rmdir(rooted(dir).c_str());
    syncDir(kProfilesDir);
}

void ProfileStore::load() {
    ensureDir(kStateDir);
    ensureDir(kProfilesDir);
    mUuids.clear();
    mLoaded.clear();
    const OwnedDir dir(::opendir(rooted(kProfilesDir).c_str()));
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (!uuidNamesEntry(name)) continue;
        // By name, so that nothing depends on a record of the writes under
        // /run, which a daemon started outside its unit may lack.
        const std::string folder = profileDir(name);
        dropTemporaries(folder);
        std::string commit;
        // A record whose renames fail again keeps its ".next" files for the next start.
        if (!(readFile(folder + "/" + kCommitFile, commit) && !finishCommit(folder, commit))) dropNextFiles(folder);
        if (fileExists(folder + "/" + kSummaryFile)) {
            mUuids.push_back(name);
        } else {
            // What a save or a removal cut short left: payloads and a hash
            // (secrets among them) that no profile owns any more.
            deleteFiles(name);
        }
    }
    removeFile(std::string(kIndexFile) + kTmpSuffix);
    logMsg(LOG_INFO, "nimbalprofiled: loaded %zu profiles", mUuids.size());
    // A start after a crash may find the index behind the profiles.
    std::string index;
    if (readFile(kIndexFile, index) ? index != indexText() : !mUuids.empty()) rebuildIndex();
}

bool ProfileStore::save(const ParsedProfile& profile) {
    if (!uuidNamesEntry(profile.uuid)) return false;
    mLoaded.erase(profile.uuid);
    std::string summary, payloads;
    if (!summaryText(profile, summary) || !payloadDocument(profile, payloads)) {
        logMsg(LOG_ERR, "nimbalprofiled: cannot encode profile %s for the store", profile.uuid.c_str());
        return false;
    }
    std::string password, hash;
    const bool hasPassword = removalPassword(profile, password);
    if (hasPassword && !removalHashText(password, hash)) {
        logMsg(LOG_ERR, "nimbalprofiled: cannot make the removal password hash of %s", profile.uuid.c_str());
        return false;
    }
    OPENSSL_cleanse(password.data(), password.size());

    const std::string dir = profileDir(profile.uuid);
    ensureDir(dir);
    syncDir(kProfilesDir);
    // A replaced version's hash must not keep opening the new one: without a
    // password the commit record leaves the hash out, and it goes.
    const std::string meta = metaText(profile);
    std::vector<std::pair<const char*, const std::string*>> files = {{kPayloadsFile, &payloads}, {kMetaFile, &meta}};
    if (hasPassword) files.emplace_back(kHashFile, &hash);
    files.emplace_back(kSummaryFile, &summary);
    dropNextFiles(dir);
    std::string commit;
    for (const auto& [name, content] : files) {
        if (!writeStoreFile(dir + "/" + name, *content, kNextSuffix)) {
            dropNextFiles(dir);
            return false;
        }
        commit += std::string(name) + "\n";
    }
    if (!writeStoreFile(dir + "/" + kCommitFile, commit)) {
        dropNextFiles(dir);
        return false;
    }
    if (!finishCommit(dir, commit)) return false;
    if (std::find(mUuids.begin(), mUuids.end(), profile.uuid) == mUuids.end()) mUuids.push_back(profile.uuid);
    rebuildIndex();
    return true;
}

bool ProfileStore::load(const std::string& uuid, ParsedProfile& profile) const {
    if (!uuidNamesEntry(uuid)) return false;
    const std::string dir = profileDir(uuid);
    std::string text;
    if (!readFile(dir + "/" + kSummaryFile, text)) return false;
    ProfileParser parser;
    ParsedProfile loaded;
    if (!parser.parse(std::vector<uint8_t>(text.begin(), text.end()), loaded)) return false;

    static const std::string kTrustKey = "\"trustLevel\":";
    size_t at = std::string::npos;
    if (readFile(dir + "/" + kMetaFile, text) && (at = text.find(kTrustKey)) != std::string::npos &&
        at + kTrustKey.size() < text.size()) {
        const char digit = text[at + kTrustKey.size()];
        if (digit >= '0' && digit <= '2') loaded.trustLevel = static_cast<SignatureVerifier::TrustLevel>(digit - '0');
    }

    ParsedProfile stored;
    if (readFile(dir + "/" + kPayloadsFile, text) &&
        parser.parse(std::vector<uint8_t>(text.begin(), text.end()), stored) && stored.uuid == uuid)
        loaded.payloads = std::move(stored.payloads);
    else
        logMsg(LOG_WARNING, "nimbalprofiled: payloads of %s unreadable, loading it without payloads", uuid.c_str());
    profile = std::move(loaded);
    return true;
}

const ParsedProfile* ProfileStore::find(const std::string& uuid) const {
    // A kept profile passed the uuid rule when it was read.
    if (const auto it = mLoaded.find(uuid); it != mLoaded.end() && it->second.watched) return &it->second.profile;
    if (!uuidNamesEntry(uuid)) return nullptr;
    mLoaded.erase(uuid);
    // Watched before it is read, so a change made during the read is not missed.
    const bool watched = mWatch.add(rooted(profileDir(uuid)), uuid);
    ParsedProfile profile;
    if (!load(uuid, profile)) return nullptr;
    return &mLoaded.emplace(uuid, Loaded{watched, std::move(profile)}).first->second.profile;
}

void ProfileStore::refresh() const {
    const FolderWatch::Changes changes = mWatch.take();
    if (changes.all) mLoaded.clear();
    for (const std::string& uuid : changes.keys) mLoaded.erase(uuid);
}

void ProfileStore::remove(const std::string& uuid) {
    if (!uuidNamesEntry(uuid)) return;
    mLoaded.erase(uuid);
    deleteFiles(uuid);
    mUuids.erase(std::remove(mUuids.begin(), mUuids.end(), uuid), mUuids.end());
    rebuildIndex();
}

bool ProfileStore::checkRemovalPassword(const std::string& uuid, const std::string& password) const {
    if (!uuidNamesEntry(uuid)) return false;
    std::string text;
    if (!readFile(profileDir(uuid) + "/" + kHashFile, text) || text.size() != kHashChars) return false;
    unsigned char stored[kSaltBytes + kKeyBytes];
    for (size_t i = 0; i < sizeof stored; ++i)
        stored[i] = static_cast<unsigned char>(hexDigit(text[2 * i]) << 4 | hexDigit(text[2 * i + 1]));
    unsigned char derived[kKeyBytes];
    if (!deriveKey(password, stored, derived)) return false;
    return CRYPTO_memcmp(derived, stored + kSaltBytes, kKeyBytes) == 0;
}

bool ProfileStore::changedSince(const std::string& uuid, const timespec& since) const {
    const auto notBefore = [&since](const std::string& path) {
        struct stat st {};
        if (::stat(rooted(path).c_str(), &st) != 0) return true;
        return st.st_mtim.tv_sec != since.tv_sec ? st.st_mtim.tv_sec > since.tv_sec
                                                 : st.st_mtim.tv_nsec >= since.tv_nsec;
    };
    // A save writes the summary last; a hand edit may rewrite the payloads in
    // place. The folder's own time moves with every status record too.
    const std::string dir = profileDir(uuid);
    return notBefore(dir + "/" + kSummaryFile) || notBefore(dir + "/" + kPayloadsFile);
}

bool ProfileStore::readStatus(const std::string& uuid, ProfileStatusRecord& out) const {
    std::string text;
    return uuidNamesEntry(uuid) && readFile(profileDir(uuid) + "/" + kStatusFile, text) && parseStatusText(text, out);
}

bool ProfileStore::writeStatus(const std::string& uuid, const ProfileStatusRecord& record) const {
    if (!uuidNamesEntry(uuid) || !fileExists(profileDir(uuid) + "/" + kSummaryFile)) return false;
    return writeFile(profileDir(uuid) + "/" + kStatusFile, statusText(record), 0600);
}

long long ProfileStore::installedAt(const std::string& uuid) const {
    static const std::string kKey = "{\"installedAt\":";
    std::string text;
    if (!uuidNamesEntry(uuid) || !readFile(profileDir(uuid) + "/" + kMetaFile, text) || text.rfind(kKey, 0) != 0)
        return 0;
    long long seconds = 0;
    const char* begin = text.data() + kKey.size();
    return std::from_chars(begin, text.data() + text.size(), seconds).ec == std::errc() ? seconds : 0;
}

}  // namespace nimbalos::profile
