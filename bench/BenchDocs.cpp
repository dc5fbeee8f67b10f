/*
 * Builds YAML profile documents by string concatenation and pulls a text through libyaml without
 * keeping anything. The larger builder appends numbered payload blocks to a fixed header; the
 * small one fills a single template. Both paste the uuid in unquoted, so it must be a plain YAML
 * scalar. Calls share no changing state, so equal arguments give equal documents.
 */
#include "BenchDocs.h"

#include <cstdio>
#include <yaml.h>

namespace nimbalos::bench {

std::string makeProfile(int payloads, const std::string& uuid) {
    static const char* const kPayloads[] = {
        "  - type: wifi\n    uuid: wifi-%d\n    name: Office Wi-Fi %d\n    ssid: \"Office-%d\"\n"
        "    security: wpa2-psk\n    password: \"correct horse battery staple\"\n    auto-join: true\n",
        "  - type: notifications\n    uuid: notify-%d\n    name: Notifications %d\n    show-previews: false\n"
        "    apps: [org.gnome.Terminal, org.mozilla.firefox, org.libreoffice.LibreOffice]\n"
        "    quiet-hours: {from: \"22:00\", to: \"07:00\", note: \"line %d\"}\n",
        "  - type: font\n    uuid: font-%d\n    name: Corporate font %d\n    font-name: \"Nimbal Sans %d\"\n"
        "    data: \"AAEAAAASAQAABAAgR0RFRrRCsIIAAjWsAAACYkdQT1OVgPS3AAI4EAAAZixHU1VC\"\n",
    };
    std::string doc = "id: com.example.bench\nuuid: " + uuid +
                      "\nscope: system\nmeta:\n  name: Benchmark profile\n  description: Generated\n"
                      "  organization: Example Corp\nlifecycle:\n  removal: free\npayloads:\n";
    char buf[512];
    for (int i = 0; i < payloads; ++i) {
        // Each template takes exactly three %d, so the same arguments fit them all. The types
        // rotate: i = 4 picks 4 % 3 = 1, a notifications payload with uuid notify-4.
        snprintf(buf, sizeof buf, kPayloads[i % 3], i, i, i);
        doc += buf;
    }
    return doc;
}

std::string makeStubProfile(const std::string& uuid) {
    return "id: com.example.bench\nuuid: " + uuid +
           "\nmeta:\n  name: Bench\npayloads:\n  - {type: restrictions, uuid: r-" + uuid +
           ", allow-camera: false}\n  - {type: font, uuid: f-" + uuid + ", font-name: Nimbal Sans}\n";
}

bool scanEvents(const std::string& text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return false;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_event_t event;
    bool done = false, ok = true;
    // Stream end stops the loop with ok true, a parse error with ok false. The type is read before
    // the delete, which wipes the event.
    while (!done && (ok = yaml_parser_parse(&parser, &event) == 1)) {
        done = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
    }
    yaml_parser_delete(&parser);
    return ok;
}

}  // namespace nimbalos::bench
