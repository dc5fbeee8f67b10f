#include "ProfileParser.h"

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <yaml.h>

#include "JsonText.h"
#include "Log.h"
#include "PayloadTypes.h"

namespace nimbalos::profile {
namespace {

// Deeper documents are refused: building, rendering and freeing the tree
// recurse once per level.
constexpr int kMaxDepth = 64;
constexpr const char* kEndSeq = "__END_SEQ__";
constexpr const char* kEndMap = "__END_MAP__";

struct YamlNode {
    enum Kind { SCALAR = 0, SEQUENCE = 1, MAPPING = 2 };
    Kind kind = SCALAR;
    std::string scalar;
    std::vector<YamlNode> seq;
    struct Entry;
    // In document order; a repeated key is kept each time.
    std::vector<Entry> map;

    // Lookups take the first entry whose key matches byte for byte.
    const YamlNode* child(const std::string& key) const;
    std::string get(const std::string& key, const std::string& def) const;
};

struct YamlNode::Entry {
    std::string key;
    YamlNode value;
};

const YamlNode* YamlNode::child(const std::string& key) const {
    for (const Entry& entry : map)
        if (entry.key == key) return &entry.value;
    return nullptr;
}

std::string YamlNode::get(const std::string& key, const std::string& def) const {
    const YamlNode* v = child(key);
    return v ? v->scalar : def;
}

const YamlNode& asNode(const void* vnode) { return *static_cast<const YamlNode*>(vnode); }

bool isMarker(const YamlNode& node, const char* marker) {
    return node.kind == YamlNode::SCALAR && node.scalar == marker;
}

class ParserHandle {
public:
    ParserHandle() { mOk = yaml_parser_initialize(&mParser) != 0; }
    ~ParserHandle() {
        if (mOk) yaml_parser_delete(&mParser);
    }
    ParserHandle(const ParserHandle&) = delete;
    ParserHandle& operator=(const ParserHandle&) = delete;
    bool ok() const { return mOk; }
    yaml_parser_t* get() { return &mParser; }

private:
    yaml_parser_t mParser{};
    bool mOk = false;
};

class EventHandle {
public:
    EventHandle() = default;
    ~EventHandle() { yaml_event_delete(&mEvent); }
    EventHandle(const EventHandle&) = delete;
    EventHandle& operator=(const EventHandle&) = delete;
    yaml_event_t* get() { return &mEvent; }
    const yaml_event_t& operator*() const { return mEvent; }

private:
    yaml_event_t mEvent{};
};

// Pulls events into a tree. The first failure (a libyaml error, a document
// that ends inside an open collection, too deep a nesting) is logged once and
// stops every further pull, so no loop can run on after it.
class TreeBuilder {
public:
    explicit TreeBuilder(yaml_parser_t* parser) : mParser(parser) {}

    bool failed() const { return mFailed; }

    // Pulls one event and drops it; false on a libyaml error.
    bool skipEvent() {
        EventHandle event;
        return pull(event);
    }

    YamlNode buildNode() {
        EventHandle event;
        if (!pull(event)) return {};
        switch ((*event).type) {
            case YAML_SCALAR_EVENT: {
                const auto* value = reinterpret_cast<const char*>((*event).data.scalar.value);
                YamlNode node;
                node.scalar = value ? value : "";
                return node;
            }
            case YAML_SEQUENCE_START_EVENT: return buildSequence();
            case YAML_MAPPING_START_EVENT: return buildMapping();
            case YAML_SEQUENCE_END_EVENT: return marker(kEndSeq);
            case YAML_MAPPING_END_EVENT: return marker(kEndMap);
            case YAML_ALIAS_EVENT: return {};
            default:
                // Stream or document boundaries, or nothing left: inside an
                // open collection no further event could ever close it.
                if (mDepth > 0) fail("[ProfileParser] document ends inside an open sequence or mapping");
                return {};
        }
    }

private:
    static YamlNode marker(const char* text) {
        YamlNode node;
        node.scalar = text;
        return node;
    }

    bool pull(EventHandle& event) {
        if (mFailed) return false;
        if (!yaml_parser_parse(mParser, event.get()) || mParser->error != YAML_NO_ERROR) {
            const char* problem = mParser->problem ? mParser->problem : "cannot read the document";
            logMsg(LOG_ERR, "[ProfileParser] YAML syntax error at line %zu, column %zu: %s",
                   mParser->problem_mark.line + 1, mParser->problem_mark.column + 1, problem);
            mFailed = true;
            return false;
        }
        return true;
    }

    void fail(const char* message) {
        logMsg(LOG_ERR, "%s", message);
        mFailed = true;
    }

    bool enter() {
        if (++mDepth > kMaxDepth) {
            logMsg(LOG_ERR, "[ProfileParser] document nested deeper than %d levels", kMaxDepth);
            mFailed = true;
        }
        return !mFailed;
    }

    YamlNode buildSequence() {
        YamlNode node;
        node.kind = YamlNode::SEQUENCE;
        if (enter()) {
            for (;;) {
                YamlNode item = buildNode();
                if (mFailed || isMarker(item, kEndSeq)) break;
                node.seq.push_back(std::move(item));
            }
        }
        --mDepth;
        return node;
    }

    YamlNode buildMapping() {
        YamlNode node;
        node.kind = YamlNode::MAPPING;
        if (enter()) {
            for (;;) {
                YamlNode key = buildNode();
                if (mFailed || isMarker(key, kEndMap)) break;
                YamlNode value = buildNode();
                if (mFailed) break;
                node.map.push_back({std::move(key.scalar), std::move(value)});
            }
        }
        --mDepth;
        return node;
    }

    yaml_parser_t* mParser;
    int mDepth = 0;
    bool mFailed = false;
};

void appendJson(std::string& out, const YamlNode& node) {
    switch (node.kind) {
        case YamlNode::SCALAR: appendJsonQuoted(out, node.scalar); break;
        case YamlNode::SEQUENCE:
            out += '[';
            for (size_t i = 0; i < node.seq.size(); ++i) {
                if (i > 0) out += ',';
                appendJson(out, node.seq[i]);
            }
            out += ']';
            break;
        case YamlNode::MAPPING:
            out += '{';
            for (size_t i = 0; i < node.map.size(); ++i) {
                if (i > 0) out += ',';
                appendJsonQuoted(out, node.map[i].key);
                out += ':';
                appendJson(out, node.map[i].value);
            }
            out += '}';
            break;
    }
}

// Base-10 signed 64-bit value of the leading number of `text`; 0 when there
// is none or it does not fit.
int64_t leadingInt64(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return 0;
    return value;
}

}  // namespace

bool ProfileParser::parse(const std::vector<uint8_t>& yaml, ParsedProfile& out) const {
    ParserHandle parser;
    if (!parser.ok()) {
        logMsg(LOG_ERR, "[ProfileParser] failed to initialise libyaml");
        return false;
    }
    // libyaml refuses a null input pointer, which an empty vector may hold.
    static const unsigned char kEmpty = 0;
    yaml_parser_set_input_string(parser.get(), yaml.empty() ? &kEmpty : yaml.data(), yaml.size());

    TreeBuilder builder(parser.get());
    if (!builder.skipEvent() || !builder.skipEvent()) return false;
    const YamlNode root = builder.buildNode();
    if (builder.failed()) return false;

    if (root.kind != YamlNode::MAPPING) {
        logMsg(LOG_ERR, "[ProfileParser] root document is not a YAML mapping");
        return false;
    }
    if (!parseTopLevel(&root, out)) return false;
    return validateProfile(out);
}

bool ProfileParser::parseTopLevel(const void* vnode, ParsedProfile& out) const {
    const YamlNode& node = asNode(vnode);
    out.version = 1;
    out.id = node.get("id", "");
    out.uuid = node.get("uuid", "");
    out.scope = node.get("scope", "user");
    if (const YamlNode* meta = node.child("meta")) parseMeta(meta, out.meta);
    if (const YamlNode* lifecycle = node.child("lifecycle")) parseLifecycle(lifecycle, out.lifecycle);
    if (const YamlNode* consent = node.child("consent")) parseConsent(consent, out);

    const YamlNode* payloads = node.child("payloads");
    if (payloads && payloads->kind == YamlNode::SEQUENCE) {
        out.payloads.reserve(payloads->seq.size());
        for (const YamlNode& item : payloads->seq) {
            ParsedPayload payload;
            if (parsePayload(&item, payload)) out.payloads.push_back(std::move(payload));
        }
    }
    return true;
}

bool ProfileParser::parseMeta(const void* vnode, ProfileMeta& out) const {
    const YamlNode& node = asNode(vnode);
    out.name = node.get("name", "");
    out.description = node.get("description", "");
    out.organization = node.get("organization", "");
    return true;
}

bool ProfileParser::parseLifecycle(const void* vnode, ProfileLifecycle& out) const {
    const YamlNode& node = asNode(vnode);
    out.removal = node.get("removal", "free");
    out.expiresAt = node.get("expires-at", "");
    out.otaRefreshAfter = node.get("ota-refresh-after", "");
    const std::string expiresAfter = node.get("expires-after", "");
    if (!expiresAfter.empty()) out.expiresAfterSeconds = leadingInt64(expiresAfter);
    return true;
}

bool ProfileParser::parseConsent(const void* vnode, ParsedProfile& out) const {
    const YamlNode& node = asNode(vnode);
    out.consentDefault = node.get("default", "en");
    if (const YamlNode* translations = node.child("translations"))
        for (const YamlNode::Entry& entry : translations->map) out.consentTranslations[entry.key] = entry.value.scalar;
    return true;
}

bool ProfileParser::parsePayload(const void* vnode, ParsedPayload& out) const {
    const YamlNode& node = asNode(vnode);
    if (node.kind != YamlNode::MAPPING) return false;
    out.type = node.get("type", "");
    out.id = node.get("id", "");
    out.uuid = node.get("uuid", "");
    out.name = node.get("name", "");
    if (out.type.empty() || out.uuid.empty()) {
        logMsg(LOG_WARNING, "[ProfileParser] payload missing 'type' or 'uuid' \u2014 skipping");
        return false;
    }
    // The whole mapping is rendered once; each field's text is its value's
    // part of that rendering.
    std::string raw = "{";
    for (size_t i = 0; i < node.map.size(); ++i) {
        const YamlNode::Entry& entry = node.map[i];
        if (i > 0) raw += ',';
        appendJsonQuoted(raw, entry.key);
        raw += ':';
        const size_t start = raw.size();
        appendJson(raw, entry.value);
        const std::string& key = entry.key;
        if (key == "type" || key == "uuid" || key == "name" || key == "id") continue;
        out.fields[key] = raw.substr(start);
    }
    raw += '}';
    out.rawYaml.assign(raw.begin(), raw.end());
    return true;
}

bool ProfileParser::validateProfile(const ParsedProfile& profile) const {
    if (profile.id.empty()) {
        logMsg(LOG_ERR, "[ProfileParser] profile missing required field 'id'");
        return false;
    }
    if (profile.uuid.empty()) {
        logMsg(LOG_ERR, "[ProfileParser] profile missing required field 'uuid'");
        return false;
    }
    for (const PayloadType& type : payloadTypes()) {
        if (!type.singleInstance) continue;
        size_t count = 0;
        for (const ParsedPayload& payload : profile.payloads)
            if (payload.type == type.name) ++count;
        if (count > 1) {
            logMsg(LOG_ERR, "[ProfileParser] only one '%s' payload allowed per profile", type.name);
            return false;
        }
    }
    return true;
}

}  // namespace nimbalos::profile
