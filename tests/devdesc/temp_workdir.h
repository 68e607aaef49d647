#pragma once
// A fresh temporary working directory for the length of one test, so that the
// generator's relative output folder lands there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

namespace kvm::test {

class TempWorkdir : public testing::Test {
protected:
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "kvm-devdesc-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(previous_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    /// Names of the regular files in `folder`, or {"<no folder>"} when it is missing.
    static std::set<std::string> files_in(const std::string& folder) {
        std::error_code ec;
        if (!std::filesystem::is_directory(folder, ec)) return {"<no folder>"};
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
        return names;
    }

    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path previous_;
    std::filesystem::path dir_;
};

}  // namespace kvm::test
