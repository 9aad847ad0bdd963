// Server settings from "global.ini": defaults, "current value" keys that a
// command-line switch set, the clamps and the stored dynamic-address password.
#include "core/ini_file.h"
#include "core/text.h"
#include "core/trace.h"
#include "server/server_settings.h"
#include "system/password_crypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <vector>

namespace {

// Each test gets its own directory, made by mkdtemp below TQ_TEST_TMP or else the system temporary
// directory, holding global.ini. TearDown removes it and ignores any error.
class settings_test : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* base = std::getenv("TQ_TEST_TMP");
        std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
        std::filesystem::create_directories(root);
        std::string tmpl = (root / "setXXXXXX").string();
        // mkdtemp replaces the X's in place and returns null if it cannot create the directory.
        // The assertion then stops the test before any file is written.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        file_ = dir_ / "global.ini";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // Replaces the whole file, then sets ini_'s path to it again so the next read works on the new
    // text.
    void write(const std::string& text) {
        std::ofstream f(file_, std::ios::binary);
        f << text;
        ini_.set_path(cl::utf8_to_utf16(file_.string()), true);
    }
    // A default shell_values stands for no command-line switches.
    server_values read(const shell_values& shell = shell_values()) {
        server_values v;
        read_server_settings(ini_, shell, v);
        return v;
    }

    std::filesystem::path dir_, file_;
    cl::ini_file ini_;
};

// Only the exact lower-case names map to their class. Any other spelling, unknown names and empty
// text all give normal.
TEST(priority_names, exact_names_only) {
    const struct {
        const wchar_t* text;
        priority_class expected;
    } cases[] = {
        {L"normal", priority_class::normal},
        {L"above_normal", priority_class::above_normal},
        {L"below_normal", priority_class::below_normal},
        {L"high", priority_class::high},
        {L"High", priority_class::normal},
        {L"realtime", priority_class::normal},
        {L"", priority_class::normal},
    };
    for (const auto& c : cases)
        EXPECT_EQ(priority_from_name(c.text), c.expected) << cl::utf16_to_utf8(c.text);
}

// What the server and the programs it starts run at.
TEST(priority_names, nice_values_of_the_classes) {
    const struct {
        priority_class p;
        int nice;
    } cases[] = {
        {priority_class::normal, 0},
        {priority_class::above_normal, -5},
        {priority_class::below_normal, 5},
        {priority_class::high, -10},
    };
    // Higher classes get lower nice values: above_normal -5 and high -10, while below_normal gets
    // +5.
    for (const auto& c : cases)
        EXPECT_EQ(nice_of(c.p), c.nice) << static_cast<int>(c.p);
}

TEST_F(settings_test, defaults_of_an_empty_file) {
    // A file with an empty [param] section gives the built-in defaults. server_name comes from the
    // shell's product name, converted to UTF-8.
    write("[param]\r\n");
    shell_values shell;
    shell.product_name = L"Tesk qvel";
    const server_values v = read(shell);
    EXPECT_EQ(v.max_connections, 5000u);
    EXPECT_EQ(v.connection_timeout, 300u);
    EXPECT_EQ(v.server_port, 80u);
    EXPECT_EQ(v.https_port, 0u);
    EXPECT_EQ(v.host_name, L"+");
    EXPECT_EQ(v.rel_uri, L"");
    EXPECT_EQ(v.server_name, "Tesk qvel");
    EXPECT_EQ(v.thread_cleanup_interval, 2000u);
    EXPECT_TRUE(v.proxy_port.empty());
    EXPECT_FALSE(v.dump_request_body);
    EXPECT_TRUE(v.enable_kernel_streaming);
}

TEST_F(settings_test, values_of_the_file) {
    write("[param]\r\nserver_port=8080\r\nhttps_port=8443\r\nhost_name=127.0.0.1\r\n"
          "rel_uri=dav\r\nmax_connections=1\r\nserver_name=caf\xc3\xa9\r\n"
          "server_priority=High\r\nproxy_port=3128\r\n");
    const server_values v = read();
    EXPECT_EQ(v.server_port, 8080u);
    EXPECT_EQ(v.https_port, 8443u);
    EXPECT_EQ(v.host_name, L"127.0.0.1");
    EXPECT_EQ(v.rel_uri, L"dav");
    EXPECT_EQ(v.max_connections, 1u);
    EXPECT_EQ(v.server_name, "caf\xc3\xa9");
    // "High" reads as normal by the exact-name rule, while the UTF-8 bytes of server_name pass
    // through unchanged.
    EXPECT_EQ(v.server_priority, priority_class::normal);
    EXPECT_EQ(v.proxy_port, L"3128");
}

TEST_F(settings_test, cleanup_interval_is_raised_to_500) {
    write("[param]\r\nthread_cleanup_interval=100\r\n");
    // Values below 500 are raised to 500, and 700 is kept as given.
    EXPECT_EQ(read().thread_cleanup_interval, 500u);
    write("[param]\r\nthread_cleanup_interval=700\r\n");
    EXPECT_EQ(read().thread_cleanup_interval, 700u);
}

// A switch set in the shell holds while the file lacks its key. Once the file has the key, the
// file wins, even to turn the switch off.
TEST_F(settings_test, switches_hold_unless_the_file_has_the_key) {
    shell_values shell;
    shell.dump_request_body = true;
    shell.enable_script_debugging = true;
    write("[param]\r\n");
    server_values v = read(shell);
    EXPECT_TRUE(v.dump_request_body);
    EXPECT_TRUE(v.enable_script_debugging);
    write("[param]\r\ndump_request_body=0\r\nenable_script_debugging=0\r\n");
    v = read(shell);
    EXPECT_FALSE(v.dump_request_body);
    EXPECT_FALSE(v.enable_script_debugging);
}

// A password whose trimmed text starts with "!" is encrypted with the master password and written
// back to global.ini in place of the plain text. The prefix gets a leading slash if it has none.
TEST_F(settings_test, plain_dynip_password_after_bang_is_stored_encrypted) {
    shell_values shell;
    shell.master_password = "master";
    write("[dynip]\r\npassword= !secret \r\nprefix=dyn\r\n");
    const server_values v = read(shell);
    EXPECT_EQ(v.dynip_prefix, L"/dyn");
    std::wstring stored;
    ASSERT_TRUE(ini_.get_value(L"dynip", L"password", stored));
    EXPECT_NE(stored, L"!secret");
    EXPECT_EQ(decrypt_hex_string(stored, "master"), L"secret");

    // A password without the bang is left as written.
    write("[dynip]\r\npassword=plain\r\nprefix=/dyn\r\n");
    EXPECT_EQ(read(shell).dynip_prefix, L"/dyn");
    ASSERT_TRUE(ini_.get_value(L"dynip", L"password", stored));
    EXPECT_EQ(stored, L"plain");
}

// The default is logs/ below the given root, and a trailing slash is added to a given path. An
// empty value stays empty, and the section name matches in any letter case.
TEST_F(settings_test, log_dir_default_and_trailing_slash) {
    write("[param]\r\n");
    EXPECT_EQ(read_log_dir(ini_, L"/srv/pub/"), L"/srv/pub/logs/");
    write("[Param]\r\nlog_dir=/var/log/q\r\n");
    EXPECT_EQ(read_log_dir(ini_, L"/srv/pub/"), L"/var/log/q/");
    write("[Param]\r\nlog_dir=\r\n");
    EXPECT_EQ(read_log_dir(ini_, L"/srv/pub/"), L"");
}

} // namespace

namespace {

// What the error trace (standard error and the trace file) was told.
class error_lines : public cl::trace_base {
  public:
    // Adding itself to trace_err on construction and removing itself on destruction limits the
    // captured text to this object's lifetime, so each loop iteration sees only its own messages.
    error_lines() { cl::trace_err.add(this); }
    ~error_lines() override { cl::trace_err.remove(this); }
    // Every written piece is appended as is, and flush has nothing to do.
    void write(std::string_view text, bool) override { text_.append(text); }
    void flush(bool) override {}
    std::string text_;
};

TEST_F(settings_test, a_number_that_is_not_wholly_one_keeps_the_default_and_says_so) {
    // Each case writes one line, reads the settings, and checks the field the line sets and the
    // error trace. field wraps a pointer to a data member, which std::function calls like a
    // getter.
    const struct {
        const char* line;
        std::function<uint32_t(const server_values&)> field;
        uint32_t expected;
        const char* complaint; // empty: none
    } cases[] = {
        {"server_port=8080", &server_values::server_port, 8080, ""},
        {"server_port=+8080", &server_values::server_port, 8080, ""},
        {"server_port=8o80", &server_values::server_port, 80,
         "[param] server_port=8o80: not a whole number; 80 is kept\n"},
        {"server_port=80a80", &server_values::server_port, 80, "not a whole number"},
        {"server_port=", &server_values::server_port, 80, "server_port=: not a whole number"},
        {"server_port=0x50", &server_values::server_port, 80, "not a whole number"},
        {"server_port=0", &server_values::server_port, 80, "server_port=0: outside 1..65535"},
        {"server_port=65536", &server_values::server_port, 80, "outside 1..65535; 80 is kept"},
        {"server_port=99999999999", &server_values::server_port, 80, "not a whole number"},
        {"https_port=0", &server_values::https_port, 0, ""},
        {"https_port=-443", &server_values::https_port, 0, "outside 0..65535; 0 is kept"},
        {"max_connections=5x", &server_values::max_connections, 5000, "5000 is kept"},
        {"connection_timeout=-1", &server_values::connection_timeout, 300, "300 is kept"},
        {"thread_cleanup_interval=1e3", &server_values::thread_cleanup_interval, 2000,
         "2000 is kept"},
        {"proxy_timeout=86401", &server_values::proxy_timeout, 30, "outside 1..86400"},
        {"dump_cgi_output=yes", &server_values::dump_cgi_output, 0,
         "dump_cgi_output=yes: not a whole number; 0 is kept"},
        {"dump_cgi_output=2", &server_values::dump_cgi_output, 1, ""},
    };
    // A complaint matches as a substring, so short ones pin only their key parts. Here "+8080" is
    // accepted; hex, a stray letter and a value too large for the type are not whole numbers; 0
    // and 65536 are outside the range; and dump_cgi_output=2 reads as 1.
    for (const auto& c : cases) {
        write(std::string("[param]\r\n") + c.line + "\r\n");
        error_lines err;
        const server_values v = read();
        EXPECT_EQ(c.field(v), c.expected) << c.line;
        // The shell's URLs use the port the server took, and say nothing more.
        if (std::string_view(c.line).starts_with("server_port=")) {
            // configured_server_port must give the same port read kept, which is 80 for every
            // refused value.
            EXPECT_EQ(configured_server_port(ini_), c.expected) << c.line;
        }
        // An empty complaint makes *c.complaint false, and then the trace must stay empty.
        if (*c.complaint)
            EXPECT_NE(err.text_.find(c.complaint), std::string::npos)
                << c.line << ": " << err.text_;
        else
            EXPECT_EQ(err.text_, "") << c.line;
    }
}

// Each misspelled key, unknown section, line without "=" and repeated section must be reported
// once with no other line. Known keys in any letter case and the sections of the third case give
// no message.
TEST_F(settings_test, names_nothing_reads_are_told_once_at_start) {
    const struct {
        const char* file;
        std::vector<const char*> lines; // each once, and nothing else
    } cases[] = {
        {"[param]\r\nserver_prot=8080\r\n",
         {"[param] unknown key \"server_prot\"; nothing reads it\n"}},
        {"[parm]\r\nserver_port=8080\r\n", {"[parm] unknown section; nothing reads it\n"}},
        {"[Param]\r\nServer_Port=8080\r\nsmtp_server=mail\r\n[dynip]\r\nprefix=d\r\n"
         "[All]\r\nfulllangid=1031\r\n[scripts]\r\nmine=/a.js\r\n",
         {}},
        {"[param]\r\nserver_port 8080\r\n",
         {"[param] \"server_port 8080\": not a key=value line; ignored\n"}},
        {"[param]\r\n[PARAM]\r\nx=1\r\n",
         {"[PARAM] repeated section; only the first one is read\n"}},
        {"[dynip]\r\npasword=x\r\n", {"[dynip] unknown key \"pasword\""}},
    };
    for (const auto& c : cases) {
        write(c.file);
        error_lines err;
        report_unknown_settings(ini_);
        std::size_t told = 0;
        for (const char* line : c.lines) {
            // Searching again from one past the first match checks that the line is written only
            // once. rfind from that position looks for the file's path at or before the line.
            const std::size_t at = err.text_.find(line);
            EXPECT_NE(at, std::string::npos) << c.file << ": " << err.text_;
            if (at != std::string::npos) {
                EXPECT_EQ(err.text_.find(line, at + 1), std::string::npos) << c.file;
                // Each line names the file it is about.
                EXPECT_NE(err.text_.rfind(file_.string(), at), std::string::npos);
            }
            ++told;
        }
        // Every message ends in a newline, so the newline count must equal the number of expected
        // lines, which rules out any extra message.
        EXPECT_EQ(static_cast<std::size_t>(std::count(err.text_.begin(), err.text_.end(), '\n')),
                  told)
            << c.file << ": " << err.text_;
    }
}

} // namespace
