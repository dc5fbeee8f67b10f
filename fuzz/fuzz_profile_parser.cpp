// Profile documents come from D-Bus clients, the preinstalled folder and the
// enrollment server. Every payload the parser accepts also goes through every
// handler's settings reader and the renderer that takes its result, and its
// tree must render to the very texts the parser stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "payloads/DesktopHandlers.h"
#include "payloads/FirewallHandler.h"
#include "payloads/FirstBootHandler.h"
#include "payloads/LdapHandler.h"
#include "Log.h"
#include "payloads/MdmHandler.h"
#include "payloads/NetworkHandlers.h"
#include "payloads/PasscodeHandler.h"
#include "ProfileParser.h"
#include "payloads/ProxyDnsHandlers.h"
#include "payloads/UpdateHandlers.h"
#include "payloads/VpnHandlers.h"

using namespace nimbalos::profile;

namespace {

// Parses each input and puts the payloads of an accepted profile through two stages. The first
// compares the parsed tree with the stored texts and aborts on a difference, which the fuzzer
// records as a crash. The second feeds the tree to the readers and renderers and drops their
// results, so there only a crash or a sanitizer report counts.
void checkTree(const ParsedPayload& payload) {
    // The comparison is byte for byte: a change in spacing or member order alone aborts.
    if (toJson(payload.tree) != std::string(payload.rawYaml.begin(), payload.rawYaml.end())) std::abort();
    for (const auto& [key, text] : payload.fields) {
        const Value* value = payload.tree.find(key);
        if (!value || toJson(*value) != text) std::abort();
    }
}

// The payload's type is not looked at: an Ethernet payload's tree also reaches readWifi and
// readLdap, so readers must cope with absent or foreign fields.
void readAll(const Value& tree) {
    renderWifiKeyfile(readWifi(tree));
    renderEthernetKeyfile(readEthernet(tree));
    renderIkev2Keyfile(readIkev2(tree, "c"));
    renderL2tpKeyfile(readL2tp(tree, "c"));
    ProxySettings proxy;
    // Readers that return a bool can refuse the tree; their renderers run only on settings that
    // were accepted.
    if (readProxy(tree, proxy)) {
        renderProxyNetworkManagerConf(proxy);
        renderProxyDconfKeyfile(proxy);
        renderProxyAptConf(proxy.url);
    }
    renderResolvedConf(readDnsServer(tree));
    MdmEnrollment mdm;
    if (readMdm(tree, mdm)) renderMdmCloudInit(mdm);
    renderWallpaperKeyfile(readWallpaper(tree).path);
    renderScreensaverKeyfile(readScreensaver(tree).idleSeconds);
    renderCloudInitDropIn(readFirstBootSkip(tree), {});
    renderNslcdConf(readLdap(tree));
    renderPwqualityConf(readPasscode(tree));
    renderAptPeriodic(readUpdatePolicy(tree));
    std::vector<std::string> servers;
    if (const Value* server = tree.find("server"); server && readTimeServers(*server, servers))
        renderTimesyncdConf(servers);
    const FirewallSettings firewall = readFirewall(tree);
    renderFirewallRuleset(firewall.blockAllIncoming, firewall.stealthMode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256 * 1024) return 0;
    static const bool quiet = [] {
        nimbalos::setSyslogEnabled(false);
        return true;
    }();
    (void)quiet;
    ParsedProfile profile;
    // A rejected document is a normal outcome, not a finding.
    if (!ProfileParser().parse(std::vector<uint8_t>(data, data + size), profile)) return 0;
    for (const ParsedPayload& payload : profile.payloads) {
        checkTree(payload);
        readAll(payload.tree);
    }
    return 0;
}
