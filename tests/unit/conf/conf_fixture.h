// conf_fixture.h - shared helpers of the settings-library tests.
//
// A temporary directory per test (under $QN_TEST_TMP when set, else /tmp),
// files written into it, and a fixture that puts the settings unit back to
// a fresh state and records every message its callbacks receive.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conf/qnconf.h"
#include "testutil.h"

namespace conftest {

class TempDir {
  public:
    TempDir() : path_(testutil::make_tmpdir("qnconf.")) {}
    ~TempDir() { testutil::remove_tree(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes text to name (no newline added) and returns the full path.
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = file(name);
        testutil::write_file(p, text);
        return p;
    }

  private:
    std::string path_;
};

inline std::string slurp(const std::string& path) { return testutil::read_file(path); }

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

using testutil::any_contains;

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
