#include "file_io.h"

#include <gtest/gtest.h>
#include <stdlib.h>  // mkdtemp

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace korvel::file_io {
namespace {

TEST(FileIo, Extension) {
    struct Case {
        std::string_view path;
        std::optional<std::string_view> file;  // file_extension
        std::optional<std::string_view> path_ext;  // path_extension
    };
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
    EXPECT_FALSE(is_regular_file(file + std::string(1, '\0') + "tail"));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace korvel::file_io
