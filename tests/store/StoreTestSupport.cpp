/*
 * Gives the store tests a root directory to work in, turns YAML text into profiles and compares a
 * loaded profile with the expected one. Failures are reported through gtest from inside the
 * helpers, so callers need not check a result.
 */
#include "StoreTestSupport.h"

#include <sys/stat.h>

namespace nimbalos::test {

// The base class has already made the root. mkdir creates one level at a time, so /var must come
// before /var/lib.
StoreRoot::StoreRoot() {
    ::mkdir(at("/var").c_str(), 0755);
    ::mkdir(at("/var/lib").c_str(), 0755);
}

// An empty argument yields the profiles directory itself, without a trailing slash.
std::string StoreRoot::store(const std::string& rel) const {
    return at("/var/lib/nimbalprofiled/profiles") + (rel.empty() ? "" : "/" + rel);
}

profile::ParsedProfile parseOrFail(const std::string& yaml) {
    profile::ParsedProfile out;
    // ASSERT cannot be used in a function that returns a value, so after a failed parse the caller
    // still gets whatever the parser left in the profile.
    EXPECT_TRUE(profile::ProfileParser().parse(std::vector<uint8_t>(yaml.begin(), yaml.end()), out)) << yaml;
    return out;
}

void expectStoredCopy(const profile::ParsedProfile& got, const profile::ParsedProfile& want) {
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.uuid, want.uuid);
    EXPECT_EQ(got.scope, want.scope);
    EXPECT_EQ(got.meta.name, want.meta.name);
    EXPECT_EQ(got.meta.description, want.meta.description);
    EXPECT_EQ(got.meta.organization, want.meta.organization);
    EXPECT_EQ(got.lifecycle.removal, want.lifecycle.removal);
    EXPECT_EQ(got.trustLevel, want.trustLevel);
    // Stops here on a mismatch, since the loop indexes both lists with the same counter.
    ASSERT_EQ(got.payloads.size(), want.payloads.size());
    for (size_t i = 0; i < got.payloads.size(); ++i) {
        SCOPED_TRACE("payload " + std::to_string(i));
        const profile::ParsedPayload& g = got.payloads[i];
        const profile::ParsedPayload& w = want.payloads[i];
        EXPECT_EQ(g.type, w.type);
        EXPECT_EQ(g.id, w.id);
        EXPECT_EQ(g.uuid, w.uuid);
        EXPECT_EQ(g.name, w.name);
        EXPECT_EQ(g.fields, w.fields);
        // Compared as strings so that a failure prints readable text instead of byte values.
        EXPECT_EQ(std::string(g.rawYaml.begin(), g.rawYaml.end()), std::string(w.rawYaml.begin(), w.rawYaml.end()));
        // A loaded payload carries the tree its handler reads on revert.
        EXPECT_EQ(profile::toJson(g.tree), std::string(g.rawYaml.begin(), g.rawYaml.end()));
    }
}

}  // namespace nimbalos::test
