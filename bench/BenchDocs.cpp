#include "BenchDocs.h"

namespace nimbalos::bench {

std::string makeProfile(int payloads, const std::string& uuid) {
    static const char* const kPayloads[] = {
        "  - type: wifi\n    uuid: wifi-%d\n    name: Office Wi-Fi %d\n    ssid: \"Office-%d\"\n"
        "    security: wpa2-psk\n    password: \"correct horse battery staple\"\n    auto-join: true\n",
        "  - type: restrictions\n    uuid: restrict-%d\n    name: Restrictions %d\n    allow-camera: false\n"
        "    allowed-apps: [org.gnome.Terminal, org.mozilla.firefox, org.libreoffice.LibreOffice]\n"
        "    limits: {max-screen-time: 480, bedtime: \"22:00\", note: \"line %d\"}\n",
        "  - type: font\n    uuid: font-%d\n    name: Corporate font %d\n    font-name: \"Nimbal Sans %d\"\n"
        "    data: \"AAEAAAASAQAABAAgR0RFRrRCsIIAAjWsAAACYkdQT1OVgPS3AAI4EAAAZixHU1VC\"\n",
    };
    std::string doc = "id: com.example.bench\nuuid: " + uuid +
                      "\nscope: system\nmeta:\n  name: Benchmark profile\n  description: Generated\n"
                      "  organization: Example Corp\nlifecycle:\n  removal: free\npayloads:\n";
    char buf[512];
    for (int i = 0; i < payloads; ++i) {
        snprintf(buf, sizeof buf, kPayloads[i % 3], i, i, i);
        doc += buf;
    }
    return doc;
}

}  // namespace nimbalos::bench
