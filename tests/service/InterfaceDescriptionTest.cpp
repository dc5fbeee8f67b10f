// The shipped interface description against the daemon: every member it
// dispatches and every signal it sends is described, and nothing else is;
// the text compiled in for Introspect is the installed file.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "BusApi.h"
#include "InterfaceXml.h"
#include "NimbalProfileService.h"
#include "TestSupport.h"

using namespace nimbalos::profile;
using nimbalos::test::introspectedNames;
using nimbalos::test::readText;
using nimbalos::test::sourceDir;

namespace {

std::string shippedXml() { return readText(sourceDir() + "/packaging/quabe.nimbalos.IProfileService.xml"); }

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(InterfaceDescription, NamesExactlyTheMethodsTheServiceDispatches) {
    EXPECT_EQ(introspectedNames(shippedXml(), "method"), sorted(NimbalProfileService::methodNames()));
}

TEST(InterfaceDescription, NamesExactlyTheSignalsTheServiceSends) {
    EXPECT_EQ(introspectedNames(shippedXml(), "signal"),
              sorted(std::vector<std::string>(std::begin(kSignalNames), std::end(kSignalNames))));
}

TEST(InterfaceDescription, IsTheServicesOneInterfaceAndWhatIntrospectAnswers) {
    const std::string xml = shippedXml();
    EXPECT_EQ(introspectedNames(xml, "interface"), std::vector<std::string>{kInterface});
    EXPECT_EQ(std::string(kInterfaceXml), xml);
}

}  // namespace
