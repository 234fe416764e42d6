// Helpers for the tests of the trace readers (header only, tests only).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "signal/ingest.h"
#include "signal/trace.h"

namespace korvel::signal::testing_support {

/// A fresh directory removed with everything in it at the end of the test.
class ScratchDir {
public:
    ScratchDir() {
        std::string pattern = ::testing::TempDir() + "korvel_XXXXXX";
        char* made = ::mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }

    /// Writes `bytes` to the file `name` inside the directory; returns its path.
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::string p = path_ + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

private:
    std::string path_;
};

/// The trace has exactly these times and these named columns, in this order.
inline void expect_trace(const Trace& t, const std::vector<double>& times, const NamedColumns& columns,
                         const std::string& label) {
    EXPECT_EQ(t.times(), times) << label;
    ASSERT_EQ(t.signal_count(), columns.size()) << label;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(t.name_at(i), columns[i].first) << label;
        EXPECT_EQ(t.values_at(i), columns[i].second) << label;
    }
}

}  // namespace korvel::signal::testing_support
