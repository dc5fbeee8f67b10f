// The service's interface as bus tools see it: Introspect on the object and
// its parents, busctl and gdbus, and every described method answered.
#include <gtest/gtest.h>

#include "ConsumerSupport.h"
#include "ServiceTestFixtures.h"

namespace nimbalos::test {
namespace {

// Compares the interface description kept in the source tree with what the running daemon shows
// and answers. The names of methods and signals are read from that XML file by introspectedNames
// and then looked up in the daemon's Introspect reply and in the output of busctl and gdbus, and
// each method is also called once. A method added to the file is therefore tested without an edit
// here. Introspect calls and bus tools run as the user nobody, so the description must be readable
// without privileges.
std::string shippedXml() { return readText(sourceDir() + "/packaging/quabe.nimbalos.IProfileService.xml"); }

// A tool's standard output, run as nobody.
std::string toolOutput(const std::string& command) {
    std::string out;
    // The exit status is dropped and stderr is merged in, so a tool that fails shows up as missing
    // text, with its error message in the output the tests print. Only the first command of a
    // pipeline would run as nobody.
    capture("setpriv --reuid=nobody --regid=nogroup --clear-groups -- " + command + " 2>&1", out);
    return out;
}

class Interface : public DaemonTest {
protected:
    BusReply introspect(const std::string& path) const {
        return BusClient::asUser("nobody").callMethod(kServiceName, path, "org.freedesktop.DBus.Introspectable",
                                                      "Introspect");
    }
};

TEST_F(Interface, IntrospectShowsTheShippedInterfaceWithTheStandardOnes) {
    const BusReply r = introspect(kObjectPath);
    ASSERT_TRUE(r.ok) << r.describe();
    const std::string xml = r.text();
    const std::string shipped = shippedXml();
    // This direction checks that nothing from the file is missing in the reply. The interface list
    // below is compared exactly instead, so an extra interface or another order fails.
    for (const char* element : {"method", "signal"})
        for (const std::string& name : introspectedNames(shipped, element))
            EXPECT_NE(xml.find("<" + std::string(element) + " name=\"" + name + "\""), std::string::npos) << name;
    EXPECT_EQ(introspectedNames(xml, "interface"),
              (std::vector<std::string>{"org.freedesktop.DBus.Introspectable", "org.freedesktop.DBus.Peer",
                                        "org.freedesktop.DBus.Properties", kInterface}));
    const BusReply props = mBus.callMethod(kServiceName, kObjectPath, "org.freedesktop.DBus.Properties", "GetAll",
                                           {std::string(kInterface)});
    EXPECT_TRUE(props.ok) << props.describe();
    // The signature of a property dictionary; the contents are not looked at.
    EXPECT_EQ(props.signature, "a{sv}");
    EXPECT_TRUE(mBus.callMethod(kServiceName, kObjectPath, "org.freedesktop.DBus.Peer", "Ping").ok);
}

TEST_F(Interface, EveryDescribedMethodIsAnswered) {
    for (const std::string& method : introspectedNames(shippedXml(), "method")) {
        // Called without arguments, so methods that need one answer with their own error, as
        // InstallProfile does with quabe.nimbalos.Error.Parse. That counts as answered, as do
        // success and NotSupported.
        const BusReply r = mBus.call(method);
        EXPECT_NE(r.errorName, "org.freedesktop.DBus.Error.UnknownMethod") << method << ": " << r.describe();
        // rfind with position 0 matches only at the start of the name, which makes it a prefix
        // test.
        EXPECT_TRUE(r.ok || r.errorName.rfind("quabe.nimbalos.Error.", 0) == 0 ||
                    r.errorName == "org.freedesktop.DBus.Error.NotSupported")
            << method << ": " << r.describe();
    }
}

// Each path must name its direct child, from "/" down to ProfileService. Tools that walk the tree
// from the root find the service only if no link is missing.
TEST_F(Interface, ParentObjectsLeadToTheService) {
    const std::pair<const char*, const char*> parents[] = {{"/", "quabe"},
                                                           {"/quabe", "nimbalos"},
                                                           {"/quabe/nimbalos", "ProfileService"}};
    for (const auto& [path, child] : parents) {
        const BusReply r = introspect(path);
        ASSERT_TRUE(r.ok) << path << ": " << r.describe();
        EXPECT_NE(r.text().find("<node name=\"" + std::string(child) + "\""), std::string::npos) << r.text();
    }
}

TEST_F(Interface, BusToolsShowTheWholeInterface) {
    const std::string tree = toolOutput(std::string("busctl --system tree --list ") + kServiceName);
    EXPECT_NE(tree.find(kObjectPath), std::string::npos) << tree;
    const std::string busctl =
        toolOutput(std::string("busctl --system introspect ") + kServiceName + " " + kObjectPath);
    const std::string gdbus =
        toolOutput(std::string("gdbus introspect --system --recurse --dest ") + kServiceName + " --object-path /");
    EXPECT_NE(gdbus.find(std::string("interface ") + kInterface), std::string::npos) << gdbus;
    for (const std::string& name : introspectedNames(shippedXml(), "method")) {
        // The leading dot and trailing space pin the whole name in busctl's table; otherwise a
        // name could match as part of a longer one. For gdbus the opening bracket marks its end.
        EXPECT_NE(busctl.find("." + name + " "), std::string::npos) << name << "\n" << busctl;
        EXPECT_NE(gdbus.find(name + "("), std::string::npos) << name << "\n" << gdbus;
    }
    for (const std::string& name : introspectedNames(shippedXml(), "signal")) {
        EXPECT_NE(busctl.find("." + name + " "), std::string::npos) << name << "\n" << busctl;
        EXPECT_NE(gdbus.find(name + "("), std::string::npos) << name << "\n" << gdbus;
    }
}

}  // namespace
}  // namespace nimbalos::test
