#include "spec_builder/registry.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "file_io.h"
#include "spec_builder/library.h"
#include "spec_builder/readers.h"
#include "spec_builder/spec_names.h"
#include "unicode.h"

namespace korvel::spec_builder {

namespace {

CoreError spec_error(std::string message) { return CoreError::invalid_config(kSpecSubject, std::move(message)); }

std::string quoted(std::string_view s) {
    std::string out(1, '\'');
    out.append(s).push_back('\'');
    return out;
}

/// A reader's own text ("missing field `name` at line 3 column 1"), without
/// the subject that the rendered message adds.
std::string reader_text(const CoreError& e) {
    if (const auto* c = e.get_if<err::InvalidConfig>()) return c->message;
    return e.message();
}

/// The whole file as UTF-8 text, or the description of why it could not be
/// read: the system's text with its number, "stream did not contain valid
/// UTF-8", or a refusal of something that is not a regular file of at most
/// kMaxSpecFileBytes.
struct FileText {
    std::string text;
    std::optional<std::string> failure;
};

FileText read_text_file(std::string_view path) {
    FileText r;
    if (auto f = file_io::read_file(path, r.text, kMaxSpecFileBytes)) {
        r.failure = f->os_error != 0 ? f->text + " (os error " + std::to_string(f->os_error) + ")" : f->text;
    } else if (!unicode::is_valid_utf8(r.text)) {
        r.failure = "stream did not contain valid UTF-8";
    }
    return r;
}

/// The template a name resolves to when it is not in the cache.
Result<SpecTemplate> resolve(std::string_view name) {
    if (is_spec_path(name)) {
        FileText file = read_text_file(name);
        if (file.failure) return spec_error("failed to read specification file " + quoted(name) + ": " + *file.failure);
        return parse_spec_text(file.text, name_format_hint(name), name);
    }

    if (const char* dir = std::getenv("KORVEL_SPECS_DIR"); dir && unicode::is_valid_utf8(dir)) {
        std::string base(dir);
        if (!base.empty() && base.back() != '/') base += '/';
        base += name;
        for (const char* suffix : {".toml", ".yaml", ".json", ""}) {
            const std::string candidate = base + suffix;
            if (!file_io::is_regular_file(candidate)) continue;
            FileText file = read_text_file(candidate);
            if (file.failure) {
                return spec_error("found " + quoted(candidate) + " via KORVEL_SPECS_DIR but could not read it: " +
                                  *file.failure);
            }
            return parse_spec_text(file.text, file_io::path_extension(candidate).value_or(""), candidate);
        }
    }

    const std::string wanted(name);
    for (const char* suffix : {"", ".toml", ".yaml", ".json"}) {
        const auto entry = embedded_spec_lookup(wanted + suffix);
        if (!entry) continue;
        if (auto bad = utf8_error_text(entry->bytes)) {
            return spec_error("embedded specification " + quoted(entry->key) + " is not valid UTF-8: " + *bad);
        }
        return parse_spec_text(entry->bytes, key_format_hint(entry->key), entry->key);
    }
    return spec_error("specification " + quoted(name) + " not found in the embedded library or KORVEL_SPECS_DIR");
}

constexpr const char* kPoisoned = "the specification registry lock is poisoned";

}  // namespace

std::optional<std::string> utf8_error_text(std::string_view bytes) {
    const std::size_t at = unicode::utf8_valid_prefix(bytes);
    if (at == bytes.size()) return std::nullopt;
    const unicode::Utf8Sequence s = unicode::utf8_sequence(bytes, at);
    const auto lead = static_cast<unsigned char>(bytes[at]);
    // Cut short by the end of the bytes rather than by a wrong byte.
    if (at + s.length == bytes.size() && lead >= 0xC2 && lead <= 0xF4) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(at);
    }
    return "invalid utf-8 sequence of " + std::to_string(s.length) + " bytes from index " + std::to_string(at);
}

Result<SpecTemplate> parse_spec_text(std::string_view text, std::string_view hint, std::string_view display) {
    struct Syntax {
        const char* label;
        Result<SpecTemplate> (*read)(std::string_view);
    };
    const auto read_as = [&](const Syntax& s) -> Result<SpecTemplate> {
        auto r = s.read(text);
        if (!r) return spec_error("failed to parse " + std::string(s.label) + " from " + quoted(display) + ": " + reader_text(r.error()));
        return r;
    };
    constexpr Syntax kToml{"TOML", &spec_from_toml}, kJson{"JSON", &spec_from_json}, kYaml{"YAML", &spec_from_yaml};
    if (hint == "toml") return read_as(kToml);
    if (hint == "json") return read_as(kJson);
    if (hint == "yaml" || hint == "yml") return read_as(kYaml);
    for (const Syntax& s : {kToml, kJson, kYaml}) {
        if (auto r = s.read(text)) return r;
    }
    return spec_error("could not parse " + quoted(display) +
                      " as TOML, JSON, or YAML; use a recognized file extension (.toml, .yaml, .json) for a "
                      "clearer error");
}

Result<SpecTemplate> spec_from_file(std::string_view path) {
    FileText file = read_text_file(path);
    if (file.failure) return spec_error("failed to read specification file " + quoted(path) + ": " + *file.failure);
    return parse_spec_text(file.text, file_io::path_extension(path).value_or(""), path);
}

SpecRegistry& SpecRegistry::global() {
    // Never destroyed: builders may be made while the process shuts down.
    static SpecRegistry* const registry = new SpecRegistry();
    return *registry;
}

void SpecRegistry::poison_for_testing() {
    std::unique_lock guard(lock_);
    poisoned_ = true;
}

Result<SpecBuilder> SpecRegistry::builder(std::string_view name) {
    if (name.empty()) {
        return spec_error(
            "specification name cannot be empty; use a library key like 'controls/overshoot' or a path like "
            "'./my_spec.toml'");
    }
    {
        std::shared_lock guard(lock_);
        if (poisoned_) return spec_error(kPoisoned);
        if (const auto it = cache_.find(std::string(name)); it != cache_.end()) return SpecBuilder{it->second, {}, {}};
    }
    // Files are read and parsed with no lock held; two racing resolutions of
    // one name both parse, and the later insertion wins.
    auto spec = resolve(name);
    if (!spec) return spec.error();
    SpecTemplate copy = *spec;
    {
        std::unique_lock guard(lock_);
        if (poisoned_) return spec_error(kPoisoned);
        try {
            cache_.insert_or_assign(std::string(name), std::move(copy));
        } catch (...) {
            poisoned_ = true;
            throw;
        }
    }
    return SpecBuilder{std::move(*spec), {}, {}};
}

}  // namespace korvel::spec_builder
