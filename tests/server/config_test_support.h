// A temporary tree (program data with "pub" and "private") for the tests of
// the per-path configuration: the cache, its change watches, the path rules
// and the directories read from the global file.
#pragma once
#include "core/ini_file.h"
#include "core/text.h"
#include "core/trace.h"
#include "server/access/blocklist.h"
#include "server/directives/directives.h"
#include "server/server_dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace config_test {

// Collects everything written to the trace into one string, so a test can compare the traces a
// call produced; flush has nothing to do because the text is already kept.
class capture_sink : public cl::trace_base {
  public:
    void write(std::string_view text, bool) override { text_.append(text); }
    void flush(bool) override {}
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

class tree_fixture : public ::testing::Test {
  protected:
    // Creates a fresh directory with mkdtemp under TQ_TEST_TMP, or the system temp directory if
    // that is unset, and builds data with pub and private inside it. It then points the server at
    // these folders as UTF-16 paths and resets the trace level, the blocklist and the directive
    // table. This gives every test the same starting state; the sink is added last so only the
    // test's own traces reach it.
    void SetUp() override {
        const char* base = std::getenv("TQ_TEST_TMP");
        std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
        std::filesystem::create_directories(root);
        std::string tmpl = (root / "scrXXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        std::filesystem::create_directories(dir_ / "data" / "pub");
        std::filesystem::create_directories(dir_ / "data" / "private");
        set_data_dir(w(dir_ / "data"));
        set_public_dir(w(dir_ / "data" / "pub"));
        set_private_dir(w(dir_ / "data" / "private"));
        set_trace_level(1);
        clear_blocklist();
        build_directive_table();
        cl::trace_out.add(&sink_);
    }
    // Detaches the sink before the fixture that owns it is destroyed; remove_all takes an
    // error_code so a tree that cannot be deleted does not throw from teardown.
    void TearDown() override {
        cl::trace_out.remove(&sink_);
        clear_blocklist();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Converts by way of the UTF-8 form of the path, which is what the server's setters take.
    static std::wstring w(const std::filesystem::path& p) { return cl::utf8_to_utf16(p.string()); }
    std::filesystem::path data_path() const { return dir_ / "data"; }
    std::filesystem::path pub_path() const { return dir_ / "data" / "pub"; }
    // Opens in binary mode so line ends, byte-order marks and NUL bytes reach the file exactly as
    // given; missing parent folders are created first.
    static void write_file(const std::filesystem::path& p, const std::string& bytes) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << bytes;
    }

    std::filesystem::path dir_;
    cl::ini_file ini_;
    capture_sink sink_;
};

} // namespace config_test
