// Resolving template names: paths, the KORVEL_SPECS_DIR directory, the
// compiled-in library, the cache, and every failure message.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "spec_builder/registry.h"

namespace korvel::spec_builder {
namespace {

namespace fs = std::filesystem;

// The three makers spell the same small template in one syntax each, so the metadata name alone
// tells a test which file or reader answered. `display` is pasted in unescaped, so a quote or
// backslash in it would change the syntax.
std::string toml_named(const std::string& display) {
    return "[metadata]\nname = \"" + display +
           "\"\ndomain = \"test\"\n[parameters]\n[formulas]\ndeterministic = \"x > 0\"\n";
}
std::string json_named(const std::string& display) {
    return R"({"metadata": {"name": ")" + display +
           R"(", "domain": "test"}, "parameters": {}, "formulas": {"deterministic": "x > 0"}})";
}
// `display` stands unquoted inside a flow mapping, where a comma or closing brace would end the
// value early. The `>` in the formula is plain text because it does not start the scalar.
std::string yaml_named(const std::string& display) {
    return "metadata: {name: " + display + ", domain: test}\nparameters: {}\nformulas: {deterministic: x > 0}\n";
}

// Replaces an existing file, which the cache test relies on. The temporary stream is destroyed at
// the end of its statement, so the bytes are flushed and closed before the next lookup.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A success becomes a parenthesised text instead of a crash on the absent error, so a failed
// comparison shows which template was found.
std::string failure(const Result<SpecBuilder>& r) {
    if (r) return "(success: " + r->spec.metadata.name + ")";
    return r.error().message();
}
std::string failure(const Result<SpecTemplate>& r) {
    if (r) return "(success: " + r->metadata.name + ")";
    return r.error().message();
}
// Adds the subject that a rendered configuration error starts with. The tests compare whole
// messages, so this literal has to follow the rendered wording exactly.
std::string spec_message(const std::string& m) { return "invalid specification configuration: " + m; }

/// A scratch directory, made the current directory, with KORVEL_SPECS_DIR
/// unset; all restored afterwards.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        // `mkdtemp` overwrites the X characters in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/korvel_registry_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        old_cwd_ = fs::current_path();
        // Relative names such as `./my_spec.toml` now reach files written under `dir_`. The old
        // directory has to be saved first, since the setting is process-wide.
        fs::current_path(dir_);
        ::unsetenv("KORVEL_SPECS_DIR");
    }
    void TearDown() override {
        ::unsetenv("KORVEL_SPECS_DIR");
        // Step out of the scratch directory before deleting it, so the process is not left in a
        // directory that no longer exists.
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }
    // The final 1 replaces an earlier value. `resolve` reads the variable on each uncached lookup,
    // so a change affects names not yet cached but none that are.
    void use_specs_dir(const std::string& value) { ::setenv("KORVEL_SPECS_DIR", value.c_str(), 1); }
    // Goes through the fixture's registry, so a success is cached as a side effect. Asking for the
    // same text again in one test says nothing about later changes to files or environment.
    std::string name_of(std::string_view requested) {
        auto r = registry_.builder(requested);
        return r ? r->spec.metadata.name : "error: " + r.error().message();
    }

    fs::path dir_, old_cwd_;
    // GoogleTest builds a new fixture for each test, so cached templates and the poisoned state do
    // not leak between tests, as they would through `global()`.
    SpecRegistry registry_;
};

// The suffixes are tried as .toml, .yaml, .json, then none. `both` therefore gives the TOML file
// although a JSON one exists, and `controls/overshoot` gives the YAML file although the library
// has that key.
TEST_F(Registry, DirectoryCandidatesComeInOrderBeforeTheLibrary) {
    const fs::path specs = dir_ / "specs";
    write(specs / "controls/overshoot.yaml", yaml_named("From YAML"));
    write(specs / "both.toml", toml_named("From TOML"));
    write(specs / "both.json", json_named("From JSON"));
    write(specs / "bare", toml_named("Bare"));
    fs::create_directories(specs / "dirskip.toml");  // a directory is no candidate
    write(specs / "dirskip.yaml", yaml_named("Past the directory"));
    use_specs_dir(specs.string());
    EXPECT_EQ(name_of("controls/overshoot"), "From YAML");
    EXPECT_EQ(name_of("both"), "From TOML");
    EXPECT_EQ(name_of("bare"), "Bare");  // "{name}" last, hint from its extension: none
    EXPECT_EQ(name_of("dirskip"), "Past the directory");
    EXPECT_EQ(name_of("controls/settling_time"), "Settling Time");  // not in the directory
    use_specs_dir(specs.string() + "/");
    EXPECT_EQ(name_of("both"), "From TOML");
}

TEST_F(Registry, EmptyDirectoryValueMakesCandidatesRelative) {
    // No .toml or .yaml file stands beside this one, so the third candidate answers. It is found
    // because the fixture made `dir_` the current directory.
    write(dir_ / "controls/rise_time.json", json_named("Relative JSON"));
    use_specs_dir("");
    EXPECT_EQ(name_of("controls/rise_time"), "Relative JSON");
}

// The first regular file settles the name. If it cannot be read or parsed, that error is returned,
// even though the library holds a template of the same name.
TEST_F(Registry, BrokenDirectoryCandidateFailsWithoutFallingBack) {
    const fs::path specs = dir_ / "specs";
    write(specs / "controls/overshoot.toml", "[metadata\n");
    // The byte 0xFF occurs nowhere in UTF-8, so the text check refuses this file before a parser
    // sees it.
    write(specs / "controls/rise_time.toml", "\xff\xfe");
    use_specs_dir(specs.string());
    const std::string overshoot = (specs / "controls/overshoot.toml").string();
    // `rfind` with position 0 matches only at the start, making this a prefix test that leaves the
    // parser's own wording open.
    EXPECT_EQ(failure(registry_.builder("controls/overshoot")).rfind(
                  spec_message("failed to parse TOML from '" + overshoot + "': "), 0),
              0u)
        << failure(registry_.builder("controls/overshoot"));
    EXPECT_EQ(failure(registry_.builder("controls/rise_time")),
              spec_message("found '" + (specs / "controls/rise_time.toml").string() +
                           "' via KORVEL_SPECS_DIR but could not read it: stream did not contain valid UTF-8"));
}

TEST_F(Registry, LibraryNamesAndPaths) {
    EXPECT_EQ(name_of("controls/overshoot"), "Overshoot");
    EXPECT_EQ(name_of("controls\\overshoot"), "Overshoot");
    // This text counts as a path, so it is read from the current directory and a missing file does
    // not fall back to the library.
    EXPECT_EQ(name_of("controls/overshoot.toml"),
              "error: " + spec_message("failed to read specification file 'controls/overshoot.toml': No such file "
                                       "or directory (os error 2)"));
    // The same text now succeeds, because the failed attempt above was not cached.
    write(dir_ / "controls/overshoot.toml", toml_named("Local file"));
    EXPECT_EQ(name_of("controls/overshoot.toml"), "Local file");
    write(dir_ / "mine.TOML", toml_named("Upper"));
    // An upper-case extension makes no path; the library has no such name.
    EXPECT_EQ(name_of("mine.TOML"),
              "error: " + spec_message("specification 'mine.TOML' not found in the embedded library or "
                                       "KORVEL_SPECS_DIR"));
    EXPECT_EQ(name_of("Controls/Overshoot"),
              "error: " + spec_message("specification 'Controls/Overshoot' not found in the embedded library or "
                                       "KORVEL_SPECS_DIR"));
    // The message shows that the library does have this entry: a missing key would say "not
    // found". Its extension selects no reader, and none of the three accepts its text.
    EXPECT_EQ(name_of("README.md"),
              "error: " + spec_message("could not parse 'README.md' as TOML, JSON, or YAML; use a recognized file "
                                       "extension (.toml, .yaml, .json) for a clearer error"));
    EXPECT_EQ(name_of(""), "error: " + spec_message("specification name cannot be empty; use a library key like "
                                                    "'controls/overshoot' or a path like './my_spec.toml'"));
}

TEST_F(Registry, OnlyRegularFilesOfBoundedSizeAreRead) {
    // An ordinary open of a FIFO for reading waits for a writer, so code that failed to refuse it
    // would hang this test.
    ASSERT_EQ(::mkfifo((dir_ / "pipe.toml").c_str(), 0600), 0);
    fs::create_directories(dir_ / "folder.toml");
    {
        std::ofstream big(dir_ / "big.toml");
    }
    // One byte over the limit: 16 << 20 is 16777216, and the file is 16777217 bytes long.
    fs::resize_file(dir_ / "big.toml", kMaxSpecFileBytes + 1);  // sparse: nothing is written
    // 0xE9 opens a three-byte sequence, but `t` is not a continuation byte.
    write(dir_ / "latin1.toml", "\xe9t\xe9");
    struct Case {
        const char* name;
        std::string why;
    };
    // The "os error" suffix appears only when the failure carries a system number, here 21 for a
    // directory and 2 for a missing file. The registry's own refusals have none.
    const Case cases[] = {
        {"./pipe.toml", "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {"./folder.toml", "Is a directory (os error 21)"},
        {"./big.toml", "file is larger than 16777216 bytes"},
        {"./latin1.toml", "stream did not contain valid UTF-8"},
        {"./missing.toml", "No such file or directory (os error 2)"},
    };
    // Both entry points must give the same message for a path, although only `builder` involves
    // the cache.
    for (const Case& c : cases) {
        EXPECT_EQ(failure(registry_.builder(c.name)),
                  spec_message("failed to read specification file '" + std::string(c.name) + "': " + c.why));
        EXPECT_EQ(failure(spec_from_file(c.name)),
                  spec_message("failed to read specification file '" + std::string(c.name) + "': " + c.why));
    }
}

TEST_F(Registry, CacheKeepsTheFirstResolutionUnderTheRequestedText) {
    write(dir_ / "my_spec.toml", toml_named("First"));
    EXPECT_EQ(name_of("./my_spec.toml"), "First");
    write(dir_ / "my_spec.toml", toml_named("Second"));
    EXPECT_EQ(name_of("./my_spec.toml"), "First");
    EXPECT_EQ(name_of("my_spec.toml"), "Second");  // another text, another entry
    // `spec_from_file` bypasses the cache, so it sees the second text while the registry still
    // answers with the first.
    auto fresh = spec_from_file("./my_spec.toml");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->metadata.name, "Second");
    // Even with the file gone the cached name resolves, since a hit returns before any file is
    // touched.
    fs::remove(dir_ / "my_spec.toml");
    EXPECT_EQ(name_of("./my_spec.toml"), "First");

    // The directory does not shadow a name already cached.
    EXPECT_EQ(name_of("controls/overshoot"), "Overshoot");
    write(dir_ / "specs/controls/overshoot.toml", toml_named("Shadow"));
    use_specs_dir((dir_ / "specs").string());
    EXPECT_EQ(name_of("controls/overshoot"), "Overshoot");
    // A backslash is part of a file name here, so no directory file matches;
    // the library reads it as a separator.
    EXPECT_EQ(name_of("controls\\overshoot"), "Overshoot");
    ::unsetenv("KORVEL_SPECS_DIR");

    // A failure leaves no entry: the name is resolved afresh next time.
    EXPECT_NE(name_of("./later.toml").rfind("error: ", 0), std::string::npos);
    write(dir_ / "later.toml", toml_named("Later"));
    EXPECT_EQ(name_of("./later.toml"), "Later");
}

TEST_F(Registry, BuildersOwnTheirTemplates) {
    auto a = registry_.builder("controls/overshoot");
    ASSERT_TRUE(a);
    // The first call returns one template and caches a separate copy, and a hit copies the cached
    // one. Changing this builder must therefore not show in the next.
    a->spec.metadata.name = "changed";
    auto b = registry_.builder("controls/overshoot");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->spec.metadata.name, "Overshoot");
    EXPECT_TRUE(b->variants.empty());
    EXPECT_TRUE(b->overrides.empty());
}

TEST_F(Registry, PoisonedRegistryRefusesEveryName) {
    // Caches the first name before poisoning. The loop then covers a cached and an uncached name,
    // and both fail because the flag is checked before the cache lookup.
    ASSERT_TRUE(registry_.builder("controls/overshoot"));
    registry_.poison_for_testing();
    for (const char* name : {"controls/overshoot", "controls/rise_time"}) {
        EXPECT_EQ(failure(registry_.builder(name)), spec_message("the specification registry lock is poisoned"))
            << name;
    }
    // The empty name is refused before the registry is consulted.
    EXPECT_NE(failure(registry_.builder("")).find("cannot be empty"), std::string::npos);
}

TEST(ParseSpecText, HintPicksTheReader) {
    struct Case {
        std::string text;
        const char* hint;
        std::string result;  // display name on success, else the message's start
    };
    // A recognised hint commits to its reader, so JSON text under "toml" fails without trying the
    // others. With any other hint TOML, JSON and YAML are tried in turn, and if all fail their own
    // errors give way to the general message.
    const Case cases[] = {
        {toml_named("T"), "toml", "(success: T)"},
        {json_named("J"), "json", "(success: J)"},
        {yaml_named("Y"), "yaml", "(success: Y)"},
        {yaml_named("Y"), "yml", "(success: Y)"},
        {toml_named("T"), "TOML", "(success: T)"},  // unrecognised: all three are tried
        {json_named("J"), "", "(success: J)"},
        {yaml_named("Y"), "", "(success: Y)"},
        {json_named("J"), "toml", spec_message("failed to parse TOML from 'src': ")},
        {toml_named("T"), "json", spec_message("failed to parse JSON from 'src': ")},
        {"[1, 2", "yml", spec_message("failed to parse YAML from 'src': ")},
        {"[metadata]\nname = \"x\"\n", "md",
         spec_message("could not parse 'src' as TOML, JSON, or YAML; use a recognized file extension (.toml, "
                      ".yaml, .json) for a clearer error")},
    };
    // Only the first `c.result.size()` characters are compared, so parse failures may end in any
    // reader wording.
    for (const Case& c : cases) {
        const std::string got = failure(parse_spec_text(c.text, c.hint, "src"));
        EXPECT_EQ(got.substr(0, c.result.size()), c.result) << c.hint << ": " << got;
    }
    // The reader's own text follows, without a second subject.
    const std::string missing = failure(parse_spec_text("[metadata]\nname = \"x\"\n", "toml", "f.toml"));
    EXPECT_NE(missing.find("missing field `domain`"), std::string::npos) << missing;
    EXPECT_EQ(missing.find("invalid specification configuration: invalid"), std::string::npos) << missing;
}

TEST(Utf8ErrorText, NamesTheFirstBadSequence) {
    struct Case {
        std::string bytes;
        const char* text;  // nullptr: valid
    };
    // "Incomplete" needs both a sequence that reaches the end and a lead byte from 0xC2 to 0xF4.
    // In `a\xe2\x82` the bad sequence starts at 1 with length 2, and 1 + 2 equals the size 3;
    // adding `x` makes the size 4, so it is "invalid". `ab\xff` also reaches the end, but its lead
    // is out of range.
    const Case cases[] = {
        {"plain", nullptr},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", nullptr},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"ab\xc3", "incomplete utf-8 byte sequence from index 2"},
        {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"x\xf0\x9f\x98y", "invalid utf-8 sequence of 3 bytes from index 1"},
    };
    for (const Case& c : cases) {
        const auto got = utf8_error_text(c.bytes);
        if (!c.text) {
            EXPECT_FALSE(got) << c.bytes;
        } else {
            // Comparing optionals makes a missing error a mismatch too, with no dereference of an
            // empty result.
            EXPECT_EQ(got, std::optional<std::string>(c.text)) << c.bytes;
        }
    }
}

}  // namespace
}  // namespace korvel::spec_builder
