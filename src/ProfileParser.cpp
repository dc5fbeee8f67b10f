#include "ProfileParser.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "JsonText.h"
#include "Log.h"
#include "PayloadTypes.h"
#include "base/Yaml.h"

namespace nimbalos::profile {
namespace {

// Deeper documents are refused: building, rendering and freeing the tree
// recurse once per level.
constexpr int kMaxDepth = 64;
const Value& asNode(const void* vnode) { return *static_cast<const Value*>(vnode); }

// Pulls events into a tree. The first failure (a libyaml error, a document
// that ends inside an open collection, too deep a nesting) is logged once and
// stops every further pull, so no loop can run on after it.
class TreeBuilder {
public:
    explicit TreeBuilder(yaml_parser_t* parser) : mParser(parser) {}

    bool failed() const { return mFailed; }

    // Pulls one event and drops it; false on a libyaml error.
    bool skipEvent() {
        YamlEvent event;
        return pull(event);
    }

    // Builds the next value into `out`; false when the event ends the
    // collection being read (or nothing more can be read).
    bool buildNode(Value& out) {
        YamlEvent event;
        if (!pull(event)) return false;
        switch ((*event).type) {
            case YAML_SCALAR_EVENT: {
                const auto* value = reinterpret_cast<const char*>((*event).data.scalar.value);
                out = Value();
                out.text = value ? value : "";
                return true;
            }
            case YAML_SEQUENCE_START_EVENT: out = buildSequence(); return true;
            case YAML_MAPPING_START_EVENT: out = buildMapping(); return true;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: return false;
            case YAML_ALIAS_EVENT: out = Value(); return true;
            default:
                // Stream or document boundaries, or nothing left: inside an
                // open collection no further event could ever close it.
                if (mDepth > 0) fail("[ProfileParser] document ends inside an open sequence or mapping");
                out = Value();
                return true;
        }
    }

private:
    bool pull(YamlEvent& event) {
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

    Value buildSequence() {
        Value node;
        node.kind = Value::LIST;
        if (enter()) {
            Value item;
            while (buildNode(item) && !mFailed) node.items.push_back(std::move(item));
        }
        --mDepth;
        return node;
    }

    Value buildMapping() {
        Value node;
        node.kind = Value::MAP;
        if (enter()) {
            Value key;
            Value value;
            while (buildNode(key) && !mFailed && buildNode(value) && !mFailed)
                node.entries.push_back({std::move(key.text), std::move(value)});
        }
        --mDepth;
        return node;
    }

    yaml_parser_t* mParser;
    int mDepth = 0;
    bool mFailed = false;
};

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
    YamlParser parser(std::string_view(reinterpret_cast<const char*>(yaml.data()), yaml.size()));
    if (!parser.ok()) {
        logMsg(LOG_ERR, "[ProfileParser] failed to initialise libyaml");
        return false;
    }
    // libyaml refuses a null input pointer, which an empty vector may hold.

    TreeBuilder builder(parser.get());
    if (!builder.skipEvent() || !builder.skipEvent()) return false;
    Value root;
    builder.buildNode(root);
    if (builder.failed()) return false;

    if (root.kind != Value::MAP) {
        logMsg(LOG_ERR, "[ProfileParser] root document is not a YAML mapping");
        return false;
    }
    if (!parseTopLevel(&root, out)) return false;
    return validateProfile(out);
}

bool ProfileParser::parseTopLevel(void* vnode, ParsedProfile& out) const {
    Value& node = *static_cast<Value*>(vnode);
    out.version = 1;
    out.id = firstText(node, "id", "");
    out.uuid = firstText(node, "uuid", "");
    out.scope = firstText(node, "scope", "user");
    if (const Value* meta = node.first("meta")) parseMeta(meta, out.meta);
    if (const Value* lifecycle = node.first("lifecycle")) parseLifecycle(lifecycle, out.lifecycle);
    if (const Value* consent = node.first("consent")) parseConsent(consent, out);

    Value* payloads = node.first("payloads");
    if (payloads && payloads->kind == Value::LIST) {
        out.payloads.reserve(payloads->items.size());
        for (Value& item : payloads->items) {
            ParsedPayload payload;
            if (parsePayload(&item, payload)) out.payloads.push_back(std::move(payload));
        }
    }
    return true;
}

bool ProfileParser::parseMeta(const void* vnode, ProfileMeta& out) const {
    const Value& node = asNode(vnode);
    out.name = firstText(node, "name", "");
    out.description = firstText(node, "description", "");
    out.organization = firstText(node, "organization", "");
    return true;
}

bool ProfileParser::parseLifecycle(const void* vnode, ProfileLifecycle& out) const {
    const Value& node = asNode(vnode);
    out.removal = firstText(node, "removal", "free");
    out.expiresAt = firstText(node, "expires-at", "");
    out.otaRefreshAfter = firstText(node, "ota-refresh-after", "");
    const std::string expiresAfter = firstText(node, "expires-after", "");
    if (!expiresAfter.empty()) out.expiresAfterSeconds = leadingInt64(expiresAfter);
    return true;
}

bool ProfileParser::parseConsent(const void* vnode, ParsedProfile& out) const {
    const Value& node = asNode(vnode);
    out.consentDefault = firstText(node, "default", "en");
    if (const Value* translations = node.first("translations"))
        for (const Value::Entry& entry : translations->entries) out.consentTranslations[entry.key] = entry.value.text;
    return true;
}

bool ProfileParser::parsePayload(void* vnode, ParsedPayload& out) const {
    Value& node = *static_cast<Value*>(vnode);
    if (node.kind != Value::MAP) return false;
    out.type = firstText(node, "type", "");
    out.id = firstText(node, "id", "");
    out.uuid = firstText(node, "uuid", "");
    out.name = firstText(node, "name", "");
    if (out.type.empty() || out.uuid.empty()) {
        logMsg(LOG_WARNING, "[ProfileParser] payload missing 'type' or 'uuid' \u2014 skipping");
        return false;
    }
    // The whole mapping is rendered once; each field's text is its value's
    // part of that rendering.
    std::string raw = "{";
    for (size_t i = 0; i < node.entries.size(); ++i) {
        const Value::Entry& entry = node.entries[i];
        if (i > 0) raw += ',';
        appendJsonQuoted(raw, entry.key);
        raw += ':';
        const size_t start = raw.size();
        appendJson(raw, entry.value);
        const std::string& key = entry.key;
        if (key == "type" || key == "uuid" || key == "name" || key == "id") continue;
        // A repeated key: the field keeps the last text, as `Value::find` does.
        out.fields[key] = raw.substr(start);
    }
    raw += '}';
    out.rawYaml.assign(raw.begin(), raw.end());
    // The document's tree is read once; the payload takes its part over.
    out.tree = std::move(node);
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
