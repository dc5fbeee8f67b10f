#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <string>
#include <vector>

#include "payloads/PayloadHandlers.h"
#include "ProfileParser.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> examples() {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(nimbalos::test::sourceDir() + "/examples"))
        if (entry.path().extension() == ".yml") out.push_back(entry.path().string());
    return out;
}

size_t payloadItems(const std::string& yaml) {
    size_t count = 0;
    for (size_t at = yaml.find("\n  - type: "); at != std::string::npos; at = yaml.find("\n  - type: ", at + 1))
        ++count;
    return count;
}

bool isCertificate(const std::vector<uint8_t>& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     X509_free);
    return cert != nullptr;
}

}  // namespace

TEST(Examples, ThereAreSome) { EXPECT_GE(examples().size(), 5u); }

TEST(Examples, EveryExampleParsesWithAllItsPayloads) {
    for (const std::string& path : examples()) {
        SCOPED_TRACE(path);
        const std::string yaml = nimbalos::test::readText(path);
        ParsedProfile profile;
        nimbalos::test::LogCapture log;
        ASSERT_TRUE(ProfileParser().parse({yaml.begin(), yaml.end()}, profile)) << log.dump();
        EXPECT_TRUE(log.lines().empty()) << log.dump();
        EXPECT_FALSE(profile.meta.name.empty());
        EXPECT_GT(profile.payloads.size(), 0u);
        EXPECT_EQ(profile.payloads.size(), payloadItems(yaml));
        for (const ParsedPayload& payload : profile.payloads) {
            EXPECT_TRUE(uuidUsable(payload.uuid)) << payload.uuid;
            if (payload.type == "cert") {
                EXPECT_TRUE(isCertificate(b64decode(payload.fields.at("data"))));
            }
        }
    }
}
