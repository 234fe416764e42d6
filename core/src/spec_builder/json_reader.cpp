// Templates from JSON, through the library's one JSON pull reader: records
// as objects or as arrays of their fields, null for absent optional values,
// and the reader's streaming order of failures (a repeated key fails as soon
// as it is read, before its value).
#include <utility>

#include "json.h"
#include "spec_builder/readers.h"
#include "spec_builder/record_engine.h"

namespace korvel::spec_builder {
namespace {


class JsonSource final : public detail::RecordSource {
public:
    explicit JsonSource(json::Reader& reader) : reader_(reader) {}

    void record(std::string_view name, bool array_form,
                FunctionRef<void(json::Form)> body) override {
        value();
        if (array_form) {
            reader_.read_struct(name, [&](json::Form form) { body(form); });
        } else {
            reader_.read_map(name, [&] { body(json::Form::Object); });
        }
    }
    void map(std::string_view expected, FunctionRef<void()> body) override {
        value();
        reader_.read_map(expected, [&] { body(); });
    }
    // Unread elements are left to the reader, whose closing of the array
    // fails with "trailing characters" at the first of them.
    void sequence(std::string_view expected, FunctionRef<void()> body) override {
        value();
        reader_.read_seq(expected, [&] { body(); });
    }

    bool next_key(std::string& key, std::string_view) override {
        if (!reader_.next_key(key)) return false;
        colon_pending_ = true;
        return true;
    }
    bool next_element() override { return reader_.next_element(); }

    bool take_null() override {
        value();
        return reader_.read_null();
    }
    std::string read_text() override {
        value();
        return reader_.read_string();
    }
    double read_f64(std::string_view expected) override {
        value();
        return reader_.read_f64(expected);
    }
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) override {
        value();
        return reader_.read_unsigned(max, expected);
    }
    json::Value read_any() override {
        value();
        return reader_.read_value();
    }
    void skip() override {
        value();
        reader_.skip_value();
    }

    void fail(std::string message) override { reader_.fail(std::move(message)); }

private:
    // The ':' after a key is read with the value, so that the engine can
    // refuse a repeated key before anything of its value is read.
    void value() {
        if (!colon_pending_) return;
        colon_pending_ = false;
        reader_.colon();
    }

    json::Reader& reader_;
    bool colon_pending_ = false;
};

}  // namespace

Result<SpecTemplate> spec_from_json(std::string_view text) {
    json::Error failure;
    auto spec = json::read_document(text, failure, [](json::Reader& reader) {
        JsonSource source(reader);
        try {
            return detail::read_spec(source);
        } catch (json::Error& e) {
            reader.place(e);
            throw;
        }
    });
    if (!spec) return CoreError::invalid_config(kSpecSubject, failure.text());
    return std::move(*spec);
}

}  // namespace korvel::spec_builder
