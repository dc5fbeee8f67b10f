#pragma once
// libyaml's parser over a text in memory, and one event pulled from it, each
// released on every path.
#include <string_view>
#include <yaml.h>

namespace nimbalos {

class YamlEvent {
public:
    YamlEvent() = default;
    ~YamlEvent() { yaml_event_delete(&mEvent); }
    YamlEvent(const YamlEvent&) = delete;
    YamlEvent& operator=(const YamlEvent&) = delete;

    // Drops what the event holds, so that it can be pulled into again.
    void reset() { yaml_event_delete(&mEvent); }
    yaml_event_t* get() { return &mEvent; }
    const yaml_event_t& operator*() const { return mEvent; }
    const yaml_event_t* operator->() const { return &mEvent; }

private:
    yaml_event_t mEvent{};
};

class YamlParser {
public:
    // `text` must outlive the parser.
    explicit YamlParser(std::string_view text) {
        mOk = yaml_parser_initialize(&mParser) != 0;
        // libyaml refuses a null input pointer, which an empty text may hold.
        static const unsigned char kEmpty = 0;
        if (mOk)
            yaml_parser_set_input_string(&mParser,
                                         text.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(text.data()),
                                         text.size());
    }
    ~YamlParser() {
        if (mOk) yaml_parser_delete(&mParser);
    }
    YamlParser(const YamlParser&) = delete;
    YamlParser& operator=(const YamlParser&) = delete;

    bool ok() const { return mOk; }
    yaml_parser_t* get() { return &mParser; }
    // Pulls the next event into `event`, dropping what it held; false on a
    // libyaml error.
    bool next(YamlEvent& event) {
        event.reset();
        return mOk && yaml_parser_parse(&mParser, event.get()) != 0 && mParser.error == YAML_NO_ERROR;
    }

private:
    yaml_parser_t mParser{};
    bool mOk = false;
};

}  // namespace nimbalos
