// The access-log line and its queue: quoting, the "-" fields, the zone
// offset, and lines reaching the file in order.
#include "core/text.h"
#include "server/access_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// A directory of its own under the tests' temporary root; empty when none
// could be made.
std::filesystem::path fresh_dir() {
    const char* base = std::getenv("TQ_TEST_TMP");
    const std::filesystem::path root = base ? base : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(root);
    std::string tmpl = (root / "alogXXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return {};
    return tmpl;
}

win32::systemtime sample_time() {
    win32::systemtime t;
    t.year = 2025;
    t.month = 7;
    t.day = 4;
    t.hour = 9;
    t.minute = 5;
    t.second = 3;
    return t;
}

TEST(access_log_line, quoting_of_fields) {
    const struct {
        const char* text;
        const char* quoted;
    } cases[] = {
        {"", "-"},
        {"Mozilla/5.0", "\"Mozilla/5.0\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"\\\"", "\"\\\\\\\"\""},
        {"a\"b\\c\"\"d\\", "\"a\\\"b\\\\c\\\"\\\"d\\\\\""},
        {"0123456789abcdef\"x\\", "\"0123456789abcdef\\\"x\\\\\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quote_log_field(c.text), c.quoted) << c.text;
}

TEST(access_log_line, zone_offsets) {
    EXPECT_EQ(format_log_time(sample_time(), -60), "04/Jul/2025:09:05:03 +0100");
    EXPECT_EQ(format_log_time(sample_time(), 0), "04/Jul/2025:09:05:03 +0000");
    EXPECT_EQ(format_log_time(sample_time(), 300), "04/Jul/2025:09:05:03 -0500");
    EXPECT_EQ(format_log_time(sample_time(), -330), "04/Jul/2025:09:05:03 +0530");
}

TEST(access_log_line, full_line_with_dash_fields) {
    access_log_view f;
    f.remote_addr = "127.0.0.1";
    f.method = "GET";
    f.url = "/a?b=1";
    f.status = 304;
    f.user_agent = "curl/7.88 \"x\"";
    EXPECT_EQ(format_access_log_line(f, sample_time(), -60),
              "127.0.0.1 - - [04/Jul/2025:09:05:03 +0100] \"GET /a?b=1 HTTP/1.1\" 304 - \"-\" "
              "\"curl/7.88 \\\"x\\\"\"\n");
    f.user = "ann";
    f.bytes_sent = 1234;
    f.referer = "http://h/";
    f.status = 200;
    EXPECT_EQ(format_access_log_line(f, sample_time(), 0),
              "127.0.0.1 - \"ann\" [04/Jul/2025:09:05:03 +0000] \"GET /a?b=1 HTTP/1.1\" 200 1234 "
              "\"http://h/\" \"curl/7.88 \\\"x\\\"\"\n");
    // Every part of the request line is escaped; the version as sent.
    f.method = "PROPFIND";
    f.url = "/q?\"x\"\\";
    f.version_minor = 0;
    f.status = -5;
    EXPECT_EQ(format_access_log_line(f, sample_time(), 0),
              "127.0.0.1 - \"ann\" [04/Jul/2025:09:05:03 +0000] \"PROPFIND /q?\\\"x\\\"\\\\ "
              "HTTP/1.0\" -5 1234 \"http://h/\" \"curl/7.88 \\\"x\\\"\"\n");
}

TEST(access_log_file, queued_lines_reach_the_file_in_order) {
    const std::filesystem::path tmpl = fresh_dir();
    ASSERT_FALSE(tmpl.empty());
    const std::filesystem::path dir = tmpl / "logs";

    access_log log;
    // The directory is made when it is missing.
    ASSERT_TRUE(log.open(cl::utf8_to_utf16(dir.string()) + L"/"));
    EXPECT_TRUE(log.is_open());
    for (int i = 0; i < 100; ++i)
        log.queue_line("line " + std::to_string(i) + "\n");
    log.flush_queue();
    log.queue_line("last\n");
    log.close();
    EXPECT_FALSE(log.is_open());

    std::ifstream in(dir / "access.log");
    std::stringstream all;
    all << in.rdbuf();
    std::string expected;
    for (int i = 0; i < 100; ++i)
        expected += "line " + std::to_string(i) + "\n";
    expected += "last\n";
    EXPECT_EQ(all.str(), expected);

    // A second open appends.
    access_log again;
    ASSERT_TRUE(again.open(cl::utf8_to_utf16(dir.string()) + L"/"));
    again.queue_line("more\n");
    again.close();
    std::ifstream in2(dir / "access.log");
    std::stringstream all2;
    all2 << in2.rdbuf();
    EXPECT_EQ(all2.str(), expected + "more\n");
    std::filesystem::remove_all(tmpl);
}

// The line without its time field, which log() takes from the clock.
std::string without_time(const std::string& line) {
    const std::size_t open = line.find(" ["), close = line.find("] ");
    if (open == std::string::npos || close == std::string::npos) return line;
    return line.substr(0, open) + line.substr(close + 1);
}

// What a request logs is made straight into its thread's batch: each line
// reaches the file as the line's format gives it, in the order it was
// logged among the lines queued whole, the last one at close.
TEST(access_log_file, logged_lines_are_formatted_into_the_batch_in_order) {
    const std::filesystem::path tmpl = fresh_dir();
    ASSERT_FALSE(tmpl.empty());
    const std::filesystem::path dir = tmpl / "logs";
    const std::string agent(3000, 'a'); // longer than the room of a short line
    const access_log_view rows[] = {
        {"127.0.0.1", "", "GET", "/f1k.txt", 1, 1, 200, 1024, "", "wrk"},
        {"::1", "ann", "PROPFIND", "/q?\"x\"\\", 1, 0, 207, 0, "http://h/", ""},
        {"10.0.0.2", "a\"b", "GET", "/", 1, 1, -5, 7, "", agent},
        {"127.0.0.1", "", "HEAD", "/x", 1, 1, 304, 0, "", "curl"},
    };
    access_log log;
    ASSERT_TRUE(log.open(cl::utf8_to_utf16(dir.string()) + L"/"));
    std::vector<std::string> expected;
    for (const access_log_view& f : rows) {
        log.log(f);
        expected.push_back(without_time(format_access_log_line(f, sample_time(), 0)));
        log.queue_line("mark\n");
        expected.push_back("mark\n");
    }
    log.close();
    std::ifstream in(dir / "access.log");
    std::vector<std::string> got;
    const std::regex time_field(R"( \[\d\d/[A-Z][a-z][a-z]/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] )");
    for (std::string line; std::getline(in, line);) {
        if (line != "mark") {
            EXPECT_TRUE(std::regex_search(line, time_field)) << line;
        }
        got.push_back(without_time(line + "\n"));
    }
    EXPECT_EQ(got, expected);
    std::filesystem::remove_all(tmpl);
}

// Threads queue into parts of their own: every line reaches the file once and
// whole, and each thread's lines keep their order, however the flushes fall.
TEST(access_log_file, lines_of_many_threads_arrive_whole_and_in_each_threads_order) {
    struct row {
        const char* what;
        int threads;
        int lines;
        int flush_every; // 0: only at the close
    };
    const row rows[] = {
        {"one thread, one flush", 1, 500, 0},
        {"a thread per slot", 16, 300, 0},
        {"more threads than slots, flushing meanwhile", 40, 200, 7},
        {"long lines past the flush size", 4, 150, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::filesystem::path tmpl = fresh_dir();
        ASSERT_FALSE(tmpl.empty());
        access_log log;
        ASSERT_TRUE(log.open(cl::utf8_to_utf16(tmpl.string()) + L"/"));
        const std::string filler(
            std::string_view(r.what) == "long lines past the flush size" ? 1000 : 0, 'x');
        std::vector<std::thread> writers;
        for (int t = 0; t < r.threads; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < r.lines; ++i) {
                    log.queue_line(std::to_string(t) + " " + std::to_string(i) + filler + "\n");
                    if (r.flush_every && i % r.flush_every == 0) log.flush_queue();
                }
            });
        for (auto& w : writers)
            w.join();
        log.close();

        std::ifstream in(tmpl / "access.log");
        std::map<int, int> next; // thread -> its next line number
        std::string line;
        int total = 0;
        while (std::getline(in, line)) {
            const auto blank = line.find(' ');
            ASSERT_NE(blank, std::string::npos) << line;
            const int t = std::stoi(line.substr(0, blank));
            const std::string rest = line.substr(blank + 1);
            EXPECT_EQ(rest, std::to_string(next[t]) + filler) << "thread " << t;
            ++next[t];
            ++total;
        }
        EXPECT_EQ(total, r.threads * r.lines);
        std::filesystem::remove_all(tmpl);
    }
}

} // namespace
