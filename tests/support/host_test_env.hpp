#pragma once
// Test helpers that keep host tests inside folders and variables they own.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/crypto.hpp"
#include "host/env.hpp"

namespace tarnevo::test {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir() : path_(std::filesystem::temp_directory_path() / ("tarnevo-test-" + host::uuid_v4_hex())) {
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Creates a file (and its folders) under the temp folder.
    std::filesystem::path file(const std::filesystem::path& relative,
                               const std::string& content = "x") const {
        const auto full = path_ / relative;
        std::filesystem::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << content;
        return full;
    }
    std::filesystem::path folder(const std::filesystem::path& relative) const {
        const auto full = path_ / relative;
        std::filesystem::create_directories(full);
        return full;
    }

private:
    std::filesystem::path path_;
};

// Sets (or removes) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value)
        : name_(std::move(name)), saved_(host::get_env(name_.c_str())) {
        host::set_env(name_.c_str(), value ? value->c_str() : nullptr);
    }
    ~ScopedEnv() { host::set_env(name_.c_str(), saved_ ? saved_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

}  // namespace tarnevo::test
