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
    // Whether the consumer still holds what apply put in place, where that is
    // cheap to ask; false with `reason` naming what is missing.
    virtual bool verify(const ParsedPayload& payload, std::string& reason);
    virtual bool apply(const ParsedPayload& payload) = 0;
    virtual bool revert(const ParsedPayload& payload) = 0;
};

// Accepts a recognised but unimplemented type and only logs it.
class StubHandler : public PayloadHandler {
public:
    explicit StubHandler(std::string type) : mType(std::move(type)) {}
    bool apply(const ParsedPayload& payload) override;
    bool revert(const ParsedPayload& payload) override;

private:
    std::string mType;
};

// Every known type's handler, made on first use from the type table.
class PayloadHandlerRegistry {
public:
    static PayloadHandler* get(const std::string& type);
    // Every registered type, sorted.
    static std::vector<std::string> types();

private:
    static std::map<std::string, std::unique_ptr<PayloadHandler>>& handlers();
};

}  // namespace nimbalos::profile
