// conf_fixture.h - shared helpers of the settings-library tests.
//
// A temporary directory per test (under $QN_TEST_TMP when set, else /tmp),
// files written into it, and a fixture that puts the settings unit back to
// a fresh state and records every message its callbacks receive.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "conf/qnconf.h"

namespace conftest {

class TempDir {
  public:
    TempDir() {
        const char* base = getenv("QN_TEST_TMP");
        std::string root = (base && *base) ? base : "/tmp";
        std::filesystem::create_directories(root);
        std::string tmpl = root + "/qnconf.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path_ = buf.data();
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes text to name (no newline added) and returns the full path.
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = file(name);
        std::ofstream out(p, std::ios::binary);
        out << text;
        return p;
    }

  private:
    std::string path_;
};

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Messages received through the callbacks of qnc_emsg.
struct Messages {
    std::vector<std::string> error, info, debug;
    void clear() {
        error.clear();
        info.clear();
        debug.clear();
    }
};

inline Messages& messages() {
    static Messages m;
    return m;
}

inline bool any_contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

class ConfTest : public ::testing::Test {
  protected:
    void SetUp() override {
        qn::qnc_reset_for_test();
        messages().clear();
        qn::qnc_emsg([](const char* t) { messages().error.push_back(t); },
                     [](const char* t) { messages().info.push_back(t); },
                     [](const char* t) { messages().debug.push_back(t); });
    }
    void TearDown() override { qn::qnc_reset_for_test(); }

    // Reads a settings file made of text; the result of qnc_read.
    int read_text(const std::string& text, const std::string& name = "quarn.conf") {
        return qn::qnc_read(dir.write(name, text).c_str());
    }

    static std::string serrors() { return qn::qnc_serrors(); }

    TempDir dir;
};

}  // namespace conftest
