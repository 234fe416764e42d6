/*
 * Checks the two extension rules against one shared table, and the regular-file test and piecewise
 * reading against real files. Each disk test works in its own mkdtemp directory and removes it as
 * its last step. Expected bytes come from a string kept in memory, while refusals are compared
 * between ReadFile::open and read_file instead of with fixed texts.
 */
#include "file_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>  // mkdtemp

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>

namespace korvel::file_io {
namespace {

TEST(FileIo, Extension) {
    struct Case {
        std::string_view path;
        std::optional<std::string_view> file;  // file_extension
        std::optional<std::string_view> path_ext;  // path_extension
    };
    // An empty extension differs from none: "data." gives "", while ".csv" gives nullopt because
    // its only dot is at index 0. In "..csv" the last dot is at index 1, so "csv" counts.
    const Case cases[] = {
        {"data.csv", "csv", "csv"},
        {"dir/archive.tar.CSV", "CSV", "CSV"},
        {".csv", std::nullopt, std::nullopt},
        {"data", std::nullopt, std::nullopt},
        {"data.", "", ""},
        {"dir/x.tsv/", "tsv", "tsv"},
        {"x.db/.", "db", std::nullopt},
        {"a/..", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"/", std::nullopt, std::nullopt},
        {"..csv", "csv", "csv"},
        {"d.ir/file", std::nullopt, std::nullopt},
        {"./", std::nullopt, std::nullopt},
        {"a//b.mat//", "mat", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(file_extension(c.path), c.file);
        EXPECT_EQ(path_extension(c.path), c.path_ext);
    }
}

TEST(FileIo, IsRegularFile) {
    std::string dir = ::testing::TempDir() + "korvel_XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string file = dir + "/f.txt";
    std::ofstream(file) << "x";
    EXPECT_TRUE(is_regular_file(file));
    EXPECT_FALSE(is_regular_file(dir));
    EXPECT_FALSE(is_regular_file(dir + "/missing"));
    // The NUL is appended as a counted string, since a literal would end there. Passed on as a C
    // string, this path would name the existing file.
    EXPECT_FALSE(is_regular_file(file + std::string(1, '\0') + "tail"));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A file read piece by piece, then again from an offset, gives its bytes in
// order; the open refuses what `read_file` refuses, with the same texts.
TEST(FileIo, ReadFileInPieces) {
    std::string dir = ::testing::TempDir() + "korvel_XXXXXX";
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    const std::string path = dir + "/f.csv";
    std::string content;
    // Gives 23,890 bytes, so reads of 777 end with a short piece.
    for (int i = 0; i < 5000; ++i) content += std::to_string(i) + "\n";
    std::ofstream(path, std::ios::binary) << content;

    ReadFile file;
    ASSERT_FALSE(file.open(path).has_value());
    EXPECT_EQ(file.size_hint(), content.size());
    std::string pieces;
    char buffer[777];
    while (true) {
        auto got = file.read(buffer, sizeof buffer);
        ASSERT_TRUE(std::holds_alternative<std::size_t>(got));
        if (std::get<std::size_t>(got) == 0) break;
        pieces.append(buffer, std::get<std::size_t>(got));
    }
    EXPECT_EQ(pieces, content);
    // Seeking past the end succeeds and the next read finds the end, so the last offset yields an
    // empty result, not a failure. The "stale" text shows that the output is cleared first.
    for (std::size_t offset : {std::size_t{0}, std::size_t{1234}, content.size(), content.size() + 10}) {
        std::string rest = "stale";
        EXPECT_FALSE(file.read_from(offset, rest).has_value()) << offset;
        // substr throws for a start beyond the size, hence the clamp.
        EXPECT_EQ(rest, content.substr(std::min(offset, content.size()))) << offset;
    }

    std::string whole;
    for (const std::string& refused : {dir, dir + "/missing.csv", path + std::string(1, '\0')}) {
        ReadFile other;
        const auto failure = other.open(refused);
        const auto expected = read_file(refused, whole);
        ASSERT_TRUE(failure.has_value());
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(failure->text, expected->text);
        EXPECT_EQ(failure->at_open, expected->at_open);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvel::file_io
