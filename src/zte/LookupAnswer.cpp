/*
 * Checks and reads a lookup answer in a single pass over the parser's events. TopLevelReader keeps
 * a stack with one frame per open container; key() remembers which known member comes next, and
 * value() stores the value that follows or refuses its type. The first refusal stops the parser
 * and leaves its reason in whyNot. readLookupAnswer() passes the collected answer on when the
 * whole text was accepted.
 */
#include "zte/LookupAnswer.h"

#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

namespace nimbalos::zte {
namespace {

using Json = nlohmann::json;

enum class Kind { STRING, BOOL };

// One of `text` and `flag` is set, the one that `kind` names; value() picks the pointer by `kind`
// without testing it for null.
struct Member {
    const char* key;
    Kind kind;
    std::optional<std::string> LookupAnswer::*text;
    std::optional<bool> LookupAnswer::*flag;
};

const Member kMembers[] = {
    {"status", Kind::STRING, &LookupAnswer::status, nullptr},
    {"name", Kind::STRING, &LookupAnswer::name, nullptr},
    {"domain", Kind::STRING, &LookupAnswer::domain, nullptr},
    {"url", Kind::STRING, &LookupAnswer::url, nullptr},
    {"uuid", Kind::STRING, &LookupAnswer::uuid, nullptr},
    {"mdmServerUrl", Kind::STRING, &LookupAnswer::mdmServerUrl, nullptr},
    {"message", Kind::STRING, &LookupAnswer::message, nullptr},
    {"allowSkip", Kind::BOOL, nullptr, &LookupAnswer::allowSkip},
    {"mandatory", Kind::BOOL, nullptr, &LookupAnswer::mandatory},
};

const Member* memberNamed(const std::string& key) {
    for (const Member& m : kMembers)
        if (key == m.key) return &m;
    return nullptr;
}

// Walks the parser's events once and keeps only what the top level holds;
// nothing of the document is built in memory.
class TopLevelReader final : public nlohmann::json_sax<Json> {
public:
    LookupAnswer answer;
    std::string whyNot;

    // Null counts as a value of neither type, so {"url": null} is refused, while a null under an
    // unknown key is skipped.
    bool null() override { return value(nullptr, nullptr); }
    bool boolean(bool val) override { return value(nullptr, &val); }
    bool number_integer(number_integer_t) override { return value(nullptr, nullptr); }
    bool number_unsigned(number_unsigned_t) override { return value(nullptr, nullptr); }
    bool number_float(number_float_t, const string_t&) override { return value(nullptr, nullptr); }
    bool string(string_t& val) override { return value(&val, nullptr); }
    bool binary(binary_t&) override { return value(nullptr, nullptr); }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& val) override {
        // Each open object has its own key set, so the same key may appear in a parent and its
        // child. The reason quotes known names only; other keys are text chosen by the sender and
        // stay out of it.
        if (!mFrames.back().keys.insert(val).second) {
            const Member* m = topLevel() ? memberNamed(val) : nullptr;
            return fail(m ? std::string("repeated key \"") + m->key + "\"" : "a repeated key");
        }
        if (topLevel()) mMember = memberNamed(val);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        if (whyNot.empty()) whyNot = "not JSON (at byte " + std::to_string(position) + ")";
        return false;
    }

private:
    struct Frame {
        bool object;
        std::unordered_set<std::string> keys;
    };

    bool topLevel() const { return mFrames.size() == 1 && mFrames.back().object; }

    bool fail(std::string reason) {
        whyNot = std::move(reason);
        return false;
    }

    // A value at the top level of the document or inside a container.
    bool value(const std::string* text, const bool* flag) {
        // A document that is a bare value, such as 42, arrives here with no container open.
        if (mFrames.empty()) return fail("not a JSON object");
        if (!topLevel() || mMember == nullptr) return true;
        // Clears the pending member, so that it is used for one value only.
        const Member& m = *std::exchange(mMember, nullptr);
        if (m.kind == Kind::STRING && text != nullptr) {
            answer.*m.text = *text;
            return true;
        }
        if (m.kind == Kind::BOOL && flag != nullptr) {
            answer.*m.flag = *flag;
            return true;
        }
        return fail(std::string("\"") + m.key +
                    (m.kind == Kind::STRING ? "\" is not a string" : "\" is not true or false"));
    }

    // A container is first treated as a value of its parent: {"url": {}} fails because "url" is
    // not a string. In {"x": {"url": 5}} the key "x" is unknown, so the object is opened, and the
    // inner "url" is ignored because two frames are then on the stack.
    bool open(bool object) {
        if (mFrames.empty() && !object) return fail("not a JSON object");
        if (!mFrames.empty() && !value(nullptr, nullptr)) return false;
        mFrames.push_back({object, {}});
        return true;
    }

    bool close() {
        mFrames.pop_back();
        return true;
    }

    std::vector<Frame> mFrames;
    const Member* mMember = nullptr;
};

}  // namespace

bool readLookupAnswer(std::string_view json, LookupAnswer& out, std::string& whyNot) {
    TopLevelReader reader;
    // sax_parse is strict by default, so text after the closing brace is an error too.
    if (!Json::sax_parse(json.begin(), json.end(), &reader)) {
        whyNot = reader.whyNot.empty() ? "not JSON" : reader.whyNot;
        return false;
    }
    out = std::move(reader.answer);
    return true;
}

}  // namespace nimbalos::zte
