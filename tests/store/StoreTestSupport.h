#pragma once
// Shared by the store's tests: a temporary root with the state directory's
// parent in place, and parsing and comparing profiles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ProfileParser.h"
#include "TestSupport.h"

namespace nimbalos::test {

class StoreRoot : public TempRoot {
public:
    StoreRoot();
    // Real path of a file or directory of the store, given relative to it.
    std::string store(const std::string& rel = "") const;
};

profile::ParsedProfile parseOrFail(const std::string& yaml);
// Compares everything the store keeps: the summary's fields, the trust level
// and the payloads byte for byte.
void expectStoredCopy(const profile::ParsedProfile& got, const profile::ParsedProfile& want);

}  // namespace nimbalos::test
