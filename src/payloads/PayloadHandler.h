#pragma once
// The interface every payload handler implements, the registry that maps a
// payload's type string to its handler, and the stub for logged-only types.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ProfileParser.h"

namespace nimbalos::profile {

class PayloadHandler {
public:
    virtual ~PayloadHandler() = default;
    virtual bool apply(const ParsedPayload& payload) = 0;
    virtual void revert(const ParsedPayload& payload) = 0;
    // Whether the consumer still holds what apply put in place, where that is
    // cheap to ask; false with `reason` naming what is missing.
    virtual bool verify(const ParsedPayload& payload, std::string& reason);

protected:
    // The field's text with one pair of enclosing double quotes removed.
    static std::string field(const ParsedPayload& payload, const std::string& key, const std::string& def);
    static bool fieldBool(const ParsedPayload& payload, const std::string& key, bool def);
    // The text the document gave for a scalar field, the parser's escapes
    // undone; a mapping or list comes back as its JSON text, like `field`.
    static std::string fieldText(const ParsedPayload& payload, const std::string& key, const std::string& def);
};

// Accepts a recognised but unimplemented type and only logs it.
class StubHandler : public PayloadHandler {
public:
    explicit StubHandler(std::string type) : mType(std::move(type)) {}
    bool apply(const ParsedPayload& payload) override;
    void revert(const ParsedPayload& payload) override;

private:
    std::string mType;
};

class PayloadHandlerRegistry {
public:
    static void registerAll();
    static PayloadHandler* get(const std::string& type);
    // Every registered type, in table order.
    static std::vector<std::string> types();

private:
    static std::map<std::string, std::unique_ptr<PayloadHandler>>& handlers();
};

}  // namespace nimbalos::profile
