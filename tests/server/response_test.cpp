/*
 * Tests how http_get_request turns a file or script output into what it hands the transport: the
 * head's status and header slots, the body's pieces and their flags, chunk framing, gzip or
 * deflate coding, kept compressed bodies, transfer reports and what follows a failed send. Free
 * helpers that pick the body's coding, parse Accept-Encoding and match origins are checked first
 * against tables. The Transmission fixture shares one recording transport, which tests with
 * several rows reset by assignment before each row. The transfer registry and the compression
 * binding are process-wide, so a test that changes either restores it before it ends.
 */
#include "core/format.h"
#include "request_test_support.h"
#include "server/http_response.h"
#include "server/http_server.h"
#include "server/response_files.h"
#include "server/script_file.h"
#include "server/server_services.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <zlib.h>

using namespace request_test;

namespace {

// body_encoding_case packs its inputs into one number, 1 for a known size (zero or more), plus 2
// for a Transfer-Encoding, plus 4 for a Content-Length. For example, size 100 with both headers
// gives 1+2+4 = 7, and sizes -1 and -2 alike add nothing. Compression is allowed in cases 0, 1, 4
// and 5, and in case 2 only when the coding is chunked, whatever its case or the blanks around it.
TEST(BodyEncoding, CaseTable) {
    struct row {
        int64_t size;
        bool te, cl;
        const char* te_value;
        int expected_case;
        bool compress;
    };
    const row rows[] = {
        {-1, false, false, "", 0, true},         {-2, false, false, "", 0, true},
        {100, false, false, "", 1, true},        {-1, true, false, "chunked", 2, true},
        {-1, true, false, "gzip", 2, false},     {-1, true, false, " Chunked ", 2, true},
        {100, true, false, "chunked", 3, false}, {-1, false, true, "", 4, true},
        {100, false, true, "", 5, true},         {-1, true, true, "chunked", 6, false},
        {100, true, true, "chunked", 7, false},
    };
    // The streamed values name the failing row, since a table test shows no row number.
    for (const row& r : rows) {
        const int c = body_encoding_case(r.size, r.te, r.cl);
        EXPECT_EQ(c, r.expected_case) << r.size << r.te << r.cl;
        EXPECT_EQ(body_case_allows_compression(c, r.te_value), r.compress) << c << r.te_value;
    }
}

// Only a Mozilla/4.0 agent carrying "MSIE" counts. Version 9 under Mozilla/5.0 and Trident without
// MSIE do not, and the match keeps case.
TEST(BodyEncoding, OldInternetExplorer) {
    EXPECT_TRUE(is_old_internet_explorer("Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"));
    EXPECT_TRUE(is_old_internet_explorer("Mozilla/4.0 (compatible; MSIE 8.0; Trident/4.0)"));
    EXPECT_FALSE(is_old_internet_explorer("Mozilla/5.0 (compatible; MSIE 9.0; Trident/5.0)"));
    EXPECT_FALSE(is_old_internet_explorer("Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0)"));
    EXPECT_FALSE(is_old_internet_explorer("Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"));
    EXPECT_FALSE(is_old_internet_explorer("msie 6.0")); // case kept
}

// Matching ignores the token's case ("x,GZIP" finds gzip) but not a parameter, so "gzip;q=1.0" is
// no match. "deflate, gzip" gives deflate only, because the blank sits before "gzip".
TEST(BodyEncoding, AcceptedCodings) {
    struct row {
        const char* header;
        bool gzip, deflate;
    };
    // Tokens are not trimmed: the blank after a comma is part of the next one.
    const row rows[] = {{"gzip, deflate", true, false}, {"deflate", false, true},
                        {"DEFLATE , br", false, false}, {"br", false, false},
                        {"gzip;q=1.0", false, false},   {"", false, false},
                        {"x,GZIP", true, false},        {"deflate, gzip", false, true},
                        {"gzip,deflate", true, true},   {"deflate,gzip", true, true}};
    for (const row& r : rows) {
        // Both flags start true, so a row that expects false shows that the call clears them
        // rather than leaving them alone.
        bool g = true, d = true;
        accepted_codings(r.header, g, d);
        EXPECT_EQ(g, r.gzip) << r.header;
        EXPECT_EQ(d, r.deflate) << r.header;
    }
}

TEST(BodyEncoding, WildcardsAndClamps) {
    EXPECT_TRUE(wildcard_match("https://*.example.org", "https://a.b.example.org"));
    EXPECT_TRUE(wildcard_match("http://host:80?0", "http://host:8080"));
    EXPECT_FALSE(wildcard_match("https://*.example.org", "https://example.org.evil"));
    EXPECT_FALSE(wildcard_match("http://a", "http://ab"));
    EXPECT_TRUE(wildcard_match("*", ""));
    const auto p = clamp_deflate_parameters(12, 0, 3);
    EXPECT_EQ(p.level, 9);
    EXPECT_EQ(p.mem_level, 1);
    EXPECT_EQ(p.window_bits, 8);
    const auto q = clamp_deflate_parameters(-5, 20, 40);
    EXPECT_EQ(q.level, -1);
    EXPECT_EQ(q.mem_level, 9);
    EXPECT_EQ(q.window_bits, 15);
}

// A body of unknown length, as a script gives it.
class stream_file : public string_file {
  public:
    using string_file::string_file;
    // Any text reports -1, an unknown length, while empty text reports 0, so an empty stream still
    // takes the empty-body road.
    int64_t size() override { return string_file::size() > 0 ? -1 : 0; }
};

// A script that never produced its head.
class silent_script : public nul_file {
  public:
    // -2 is the size the case table also passes; the request then sends error_text as the body, as
    // ScriptWithoutHeadGetsTheErrorText shows.
    int64_t size() override { return -2; }
    std::wstring error_text() override { return L"syntax error"; }
};

class Transmission : public request_fixture {
  protected:
    // Only data->method changes. The REQUEST_METHOD variable that get_request set stays as it was.
    std::unique_ptr<http_get_request> with_body(std::unique_ptr<cl::simple_file> f,
                                                const char* method = "GET") {
        auto r = get_request("");
        r->data->method = method;
        r->set_file(std::move(f));
        return r;
    }
};

// A file of no bytes sends one head, clears the more-data flag and gets the default status and
// content type.
TEST_F(Transmission, EmptyBodySendsTheHeadAlone) {
    auto r = with_body(std::make_unique<nul_file>());
    r->send_body();
    ASSERT_EQ(transport.heads.size(), 1u);
    EXPECT_EQ(transport.head_flags[0] & send_flag_more_data, 0u);
    EXPECT_TRUE(transport.pieces.empty());
    EXPECT_EQ(transport.heads[0].status, 200);
    EXPECT_EQ(transport.header("Content-Type"), "text/plain; charset=utf-8");
}

// A known size goes out with Content-Length and unframed. bytes_sent counts exactly the body's
// 1000 bytes.
TEST_F(Transmission, KnownLengthGoesOutAsIs) {
    auto r = with_body(std::make_unique<string_file>(std::string(1000, 'x')));
    r->send_body();
    EXPECT_EQ(transport.header("Content-Length"), "1000");
    EXPECT_EQ(transport.header("Transfer-Encoding"), "");
    EXPECT_EQ(transport.body(), std::string(1000, 'x'));
    EXPECT_EQ(transport.piece_flags.back() & send_flag_more_data, 0u);
    EXPECT_EQ(r->bytes_sent, 1000u);
}

// What a connection's transfer reports: its start (0), progress while more
// is to come, its end (-1); an answer sent whole in its first piece reports
// no progress between, only its start and end, and nothing at all where no
// send waits. The request keeps the entry the registry gave it.
class recording_registry : public transfer_registry {
  public:
    // The first call finds no entry and creates one. Each later call checks that it is handed that
    // same entry, and moved records any change.
    void report_transfer(uint64_t, connection_entry& held, const std::wstring&,
                         int percent) override {
        if (!held)
            held = std::make_shared<connection_record>();
        else if (held.get() != first)
            moved = true;
        if (!first) first = held.get();
        percents.push_back(percent);
    }
    std::vector<int> percents;
    const connection_record* first = nullptr;
    bool moved = false;
};

// Sizes 8178 and 131058 are the first and the largest piece a stream is cut into. Where sends may
// wait, every answer is reported. Where none waits, a body is reported only from 131059 bytes on,
// one byte more than the largest piece.
TEST_F(Transmission, TransferReportsOfSmallAndLargeBodies) {
    const struct {
        std::size_t size;
        bool may_wait;
        bool reported;
        bool progress_between;
    } rows[] = {
        {1000, true, true, false},   {8178, true, true, false},   {300000, true, true, true},
        {1000, false, false, false}, {8178, false, false, false}, {131058, false, false, false},
        {131059, false, true, true}, {300000, false, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.size << " " << row.may_wait);
        recording_registry registry;
        // The registry lives on this row's stack, so it is unset right after the send, before it
        // goes out of scope.
        set_transfer_registry(&registry);
        transport = recording_transport();
        transport.may_wait = row.may_wait;
        auto r = with_body(std::make_unique<string_file>(std::string(row.size, 'x')));
        r->send_body();
        set_transfer_registry(nullptr);
        EXPECT_EQ(transport.body().size(), row.size);
        if (!row.reported) {
            EXPECT_TRUE(registry.percents.empty());
            continue;
        }
        ASSERT_GE(registry.percents.size(), 2u);
        EXPECT_EQ(registry.percents.front(), 0);
        EXPECT_EQ(registry.percents.back(), -1);
        EXPECT_EQ(registry.percents.size() > 2, row.progress_between);
        // Progress values between the ends lie strictly between 0 and 100.
        for (std::size_t i = 1; i + 1 < registry.percents.size(); ++i) {
            EXPECT_GT(registry.percents[i], 0);
            EXPECT_LT(registry.percents[i], 100);
        }
        EXPECT_FALSE(registry.moved);
    }
}

// The header is spelled "Chunked". Each size line has five hex digits: 11 bytes gives "0000b", and
// "0\r\n\r\n" ends the body.
TEST_F(Transmission, UnknownLengthIsChunkedInFiveDigitHeads) {
    auto r = with_body(std::make_unique<stream_file>("hello world"));
    r->send_body();
    EXPECT_EQ(transport.header("Transfer-Encoding"), "Chunked");
    EXPECT_EQ(transport.body(), "0000b\r\nhello world\r\n0\r\n\r\n");
}

// Comma-joined counting numbers up to 300000 bytes make a stream that needs many growing pieces.
TEST_F(Transmission, LargeStreamsGrowTheBufferAndStayFramed) {
    std::string text;
    for (int i = 0; text.size() < 300000; ++i)
        text += std::to_string(i) + ",";
    auto r = with_body(std::make_unique<stream_file>(text));
    r->send_body();
    std::string plain;
    ASSERT_TRUE(unchunk(transport.body(), plain));
    EXPECT_EQ(plain, text);
    // The pieces grow from 8178 bytes up to 131058.
    EXPECT_EQ(transport.pieces[0].size(), 8178u + 9);
    std::size_t largest = 0;
    for (const auto& p : transport.pieces)
        largest = std::max(largest, p.size());
    EXPECT_EQ(largest, 131058u + 9);
}

// Version 100 is HTTP/1.0, which has no chunks. The body goes out raw and its end is marked by a
// disconnect on the last piece.
TEST_F(Transmission, Http10StreamClosesInsteadOfChunking) {
    auto r = with_body(std::make_unique<stream_file>("abc"));
    r->data->version = 100;
    r->headers->add("Connection", "Keep-Alive");
    r->headers->add("Keep-Alive", "timeout=15, max=100");
    r->send_body();
    EXPECT_EQ(transport.header("Transfer-Encoding"), "");
    EXPECT_EQ(transport.body(), "abc");
    EXPECT_NE(transport.piece_flags.back() & send_flag_disconnect, 0u);
    // A connection being closed is not announced as kept alive.
    EXPECT_EQ(transport.header("Connection"), "close");
    EXPECT_EQ(transport.header("Keep-Alive"), "");

    // The simple-response road also replaces a handler's Keep-Alive with close when
    // close_connection is set.
    transport = recording_transport();
    auto simple = with_body(std::make_unique<nul_file>());
    simple->close_connection = true;
    simple->headers->add("Connection", "Keep-Alive");
    simple->text_body = "<x/>";
    simple->send_simple_response(207);
    EXPECT_EQ(transport.header("Connection"), "close");
    EXPECT_NE(transport.piece_flags.back() & send_flag_disconnect, 0u);
}

// The error text goes out as one chunk whose size line is the text's length (37 bytes) in hex,
// followed by the final chunk.
TEST_F(Transmission, ScriptWithoutHeadGetsTheErrorText) {
    auto r = with_body(std::make_unique<silent_script>());
    r->send_body();
    const std::string text = "Script Execution Error:\n\nsyntax error";
    EXPECT_EQ(transport.body(), cl::format_str("%x\r\n%?\r\n0\r\n\r\n", text.size(), text));
}

// A whole compressed stream unpacked; empty when it is not one.
std::string inflated(std::string packed, bool gzip) {
    // The output room is 2 << 20 bytes. A stream that would unpack to more fails to finish and
    // comes back empty.
    std::string out(2 << 20, '\0');
    z_stream z{};
    // Window bits 31 accept only a gzip wrapper and -15 only a raw stream, so the "deflate" coding
    // is checked as a raw stream with no zlib header.
    if (inflateInit2(&z, gzip ? 31 : -15) != Z_OK) return {};
    z.next_in = reinterpret_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // A single call with Z_FINISH must reach Z_STREAM_END. A stream that is cut short yields empty
    // output, which never equals a non-empty expected text.
    const bool whole = inflate(&z, Z_FINISH) == Z_STREAM_END;
    out.resize(whole ? z.total_out : 0);
    inflateEnd(&z);
    return out;
}

// A compressed answer drops Content-Length and is chunked instead. Its ETag gains a suffix that
// differs between gzip and deflate, so a cache never confuses the coded and the plain forms.
TEST_F(Transmission, CompressionWithGzipAndDeflate) {
    const std::string text(5000, 'z');
    for (const char* accept : {"gzip", "deflate"}) {
        transport = recording_transport();
        auto r = with_body(std::make_unique<string_file>(text));
        r->config()->deflate_output = true;
        r->data->known_headers[http_header_accept_encoding] = accept;
        r->headers->add("ETag", "\"abc\"");
        r->send_body();
        const bool gzip = std::string(accept) == "gzip";
        EXPECT_EQ(transport.header("Content-Encoding"), accept);
        EXPECT_EQ(transport.header("Content-Length"), "");
        EXPECT_EQ(transport.header("Vary"), "Accept-Encoding, User-Agent");
        EXPECT_EQ(transport.header("ETag"), gzip ? "\"abcCG-1915\"" : "\"abcCD-1915\"");
        std::string packed;
        ASSERT_TRUE(unchunk(transport.body(), packed));
        EXPECT_EQ(inflated(packed, gzip), text);
    }
}

TEST_F(Transmission, ACompressedFileBodyIsKeptWithItsRecordAndSentAgain) {
    // A file's configuration with the record's snapshot, as the request path
    // takes it at a first open: the bytes of a small file, a kept descriptor
    // of a larger one.
    const auto record = [&](const char* name, const std::string& bytes) {
        // The file is opened denying writers, and the snapshot is limited to 1 << 20 bytes. The
        // configuration must hold a snapshot of either kind afterwards.
        write_file(pub_path() / name, bytes);
        cl::sh_ptr<config_info> c = config_for(name);
        c->deflate_output = true;
        cl::simple_file f;
        EXPECT_TRUE(f.open(c->local_path, cl::o_rdonly, cl::sh_denywr));
        auto s = f.take_snapshot(1 << 20);
        c->served_file.set_snapshot(s ? s : f.keep_open());
        EXPECT_TRUE(c->served_file.snapshot());
        return c;
    };
    // An answer of the file, served from the record unless own_open.
    const auto answer = [&](const cl::sh_ptr<config_info>& c, const char* accept,
                            uint32_t version = 101, bool own_open = false) {
        transport = recording_transport();
        // The request is built by hand, not through get_request, so that every answer shares this
        // one configuration and its record.
        auto r = std::make_unique<http_get_request>(cl::make_sh<response_headers>(), mode_get);
        attach(*r, c);
        r->data->version = version;
        r->data->known_headers[http_header_accept_encoding] = accept;
        auto f = std::make_unique<cl::simple_file>();
        // own_open reads the file directly, so the record's snapshot takes no part and a kept body
        // is not used.
        EXPECT_TRUE(own_open ? f->open(c->local_path, cl::o_rdonly, cl::sh_denywr)
                             : f->open_snapshot(c->served_file.snapshot(), cl::sh_denywr));
        r->set_file(std::move(f));
        r->set_response_status(200);
        return r;
    };
    std::string text;
    // i*7919%1000 varies the lines so the text is not a single repeated pattern.
    for (int i = 0; text.size() < 20000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    const cl::sh_ptr<config_info> cfg = record("kept.txt", text);
    struct row {
        const char* name;
        const char* accept;
        uint32_t version;
        bool own_open; // the file opened by itself, not from the record
        bool from_record;
    };
    // In order: each answer after those above it.
    const row rows[] = {
        {"the first answer compresses", "gzip", 101, false, false},
        {"the next sends what the first kept", "gzip", 101, false, true},
        {"HTTP/1.0 takes it without chunks", "gzip", 100, false, true},
        {"other parameters compress anew", "deflate", 101, false, false},
        {"a file opened by itself compresses anew", "gzip", 101, true, false},
        {"the record's file still sends it", "gzip", 101, false, true},
    };
    std::string first;
    // Rows depend on what earlier rows left in cfg's record, so their order matters. Every gzip
    // answer, the one compressed anew from its own open file included, must give the same bytes as
    // the first.
    for (const row& w : rows) {
        auto r = answer(cfg, w.accept, w.version, w.own_open);
        r->send_body();
        EXPECT_EQ(r->coded != nullptr, w.from_record) << w.name;
        EXPECT_EQ(transport.header("Content-Encoding"), w.accept) << w.name;
        EXPECT_EQ(transport.header("Transfer-Encoding"), w.version == 100 ? "" : "Chunked");
        EXPECT_EQ(transport.piece_flags.back() & send_flag_more_data, 0u) << w.name;
        std::string packed = transport.body();
        // An HTTP/1.0 answer has no chunk framing, so the packed stream is the body as sent.
        if (w.version != 100) {
            ASSERT_TRUE(unchunk(transport.body(), packed)) << w.name;
        }
        // bytes_sent counts what went on the wire, chunk framing included, not the length of the
        // text.
        EXPECT_EQ(r->bytes_sent, transport.body().size()) << w.name;
        const bool gzip = std::string(w.accept) == "gzip";
        EXPECT_EQ(inflated(packed, gzip), text) << w.name;
        if (gzip && first.empty()) first = packed;
        if (gzip) {
            EXPECT_EQ(packed, first) << w.name;
        }
    }
    // One answer at a time makes the body to keep: one begun while another
    // holds the turn keeps nothing; an answer that ends without keeping one
    // gives the turn back.
    const cl::sh_ptr<config_info> turn_cfg = record("turn.txt", text);
    // choose_body_encoding alone takes the turn to keep a body (capture). The answer sent
    // meanwhile keeps nothing, which is why the first answer after the holder is dropped still
    // compresses and only the second one sends from the record.
    auto holder = answer(turn_cfg, "gzip");
    holder->choose_body_encoding();
    EXPECT_TRUE(holder->capture);
    answer(turn_cfg, "gzip")->send_body();
    holder.reset();
    for (const bool from_record : {false, true}) {
        auto r = answer(turn_cfg, "gzip");
        r->send_body();
        EXPECT_EQ(r->coded != nullptr, from_record);
    }
    // A file over the limit is compressed for each answer.
    const std::string big(coded_body::input_limit + 1, 'b');
    // Both answers compress, since a body from input over input_limit is never kept.
    const cl::sh_ptr<config_info> big_cfg = record("big.txt", big);
    for (int i = 0; i < 2; ++i) {
        auto r = answer(big_cfg, "gzip");
        r->send_body();
        EXPECT_EQ(r->coded, nullptr);
        std::string packed;
        ASSERT_TRUE(unchunk(transport.body(), packed));
        EXPECT_TRUE(inflated(packed, true) == big);
    }
}

// held counts the bytes of all kept bodies, which may be nonzero from earlier tests. Asking for
// room_limit - before more bytes would bring the total to room_limit + 1000, so make refuses and
// held stays unchanged. Dropping a gives its 1000 bytes back.
TEST(CodedBody, KeptBodiesStayWithinTheirRoom) {
    const std::size_t before = coded_body::held();
    auto a = coded_body::make({}, nullptr, std::string(1000, 'a'));
    ASSERT_TRUE(a);
    EXPECT_EQ(coded_body::held(), before + 1000);
    EXPECT_FALSE(coded_body::make({}, nullptr, std::string(coded_body::room_limit - before, 'b')));
    EXPECT_EQ(coded_body::held(), before + 1000);
    a.reset();
    EXPECT_EQ(coded_body::held(), before);
}

// An old Explorer accepting both codings gets gzip, and other clients accepting both get deflate.
// A 255-byte body stays plain and keeps its Content-Length.
TEST_F(Transmission, OldExplorerGetsGzipAndSmallBodiesStayPlain) {
    auto r = with_body(std::make_unique<string_file>(std::string(5000, 'z')));
    r->config()->deflate_output = true;
    r->data->known_headers[http_header_accept_encoding] = "deflate,gzip";
    r->data->known_headers[http_header_user_agent] = "Mozilla/4.0 (compatible; MSIE 6.0)";
    r->choose_body_encoding();
    EXPECT_EQ(r->headers->get("Content-Encoding"), "gzip");
    // Any other client that takes both gets deflate.
    auto modern = with_body(std::make_unique<string_file>(std::string(5000, 'z')));
    modern->config()->deflate_output = true;
    modern->data->known_headers[http_header_accept_encoding] = "gzip,deflate,br";
    modern->choose_body_encoding();
    EXPECT_EQ(modern->headers->get("Content-Encoding"), "deflate");
    // The common "gzip, deflate" accepts gzip alone.
    auto common = with_body(std::make_unique<string_file>(std::string(5000, 'z')));
    common->config()->deflate_output = true;
    common->data->known_headers[http_header_accept_encoding] = "gzip, deflate, br";
    common->choose_body_encoding();
    EXPECT_EQ(common->headers->get("Content-Encoding"), "gzip");

    auto small = with_body(std::make_unique<string_file>(std::string(255, 'z')));
    small->config()->deflate_output = true;
    small->data->known_headers[http_header_accept_encoding] = "gzip";
    small->choose_body_encoding();
    EXPECT_FALSE(small->compressing);
    EXPECT_EQ(small->headers->get("Content-Length"), "255");
}

// A 206 answer keeps its range's Content-Length and gets no Content-Encoding, even with
// compression on and gzip accepted.
TEST_F(Transmission, APartialAnswerIsNeverCompressed) {
    auto r = with_body(std::make_unique<string_file>(std::string(5000, 'z')));
    r->config()->deflate_output = true;
    r->data->known_headers[http_header_accept_encoding] = "gzip";
    r->set_response_status(206);
    r->headers->add("Content-Range", "bytes 0-4999/9000");
    r->headers->add("Content-Length", "5000");
    r->choose_body_encoding();
    EXPECT_FALSE(r->compressing);
    EXPECT_EQ(r->headers->get("Content-Encoding"), "");
    EXPECT_EQ(r->headers->get("Content-Length"), "5000");
}

// Compression is bound again at the end, so TearDown's release stays paired with a bind; EXPECT
// failures do not stop the test before that.
TEST_F(Transmission, UnboundZlibMeansAPlainBody) {
    release_compression();
    auto r = with_body(std::make_unique<string_file>(std::string(5000, 'z')));
    r->config()->deflate_output = true;
    r->data->known_headers[http_header_accept_encoding] = "gzip";
    r->send_body();
    EXPECT_EQ(transport.header("Content-Encoding"), "");
    EXPECT_EQ(transport.header("Content-Length"), "5000");
    EXPECT_EQ(transport.body().size(), 5000u);
    bind_compression(L"/opt/tesk/");
}

// HEAD keeps the length the body would have, 9 for "page text", but sends no piece, and its head
// carries no more-data flag.
TEST_F(Transmission, HeadAnswersCarryNoBody) {
    auto r = with_body(std::make_unique<string_file>("page text"), "HEAD");
    r->send_body();
    EXPECT_EQ(transport.header("Content-Length"), "9");
    EXPECT_TRUE(transport.pieces.empty());
    EXPECT_EQ(transport.head_flags[0] & send_flag_more_data, 0u);

    transport = recording_transport();
    auto s = with_body(std::make_unique<nul_file>(), "HEAD");
    s->text_body = "<multistatus/>";
    s->send_simple_response(207);
    EXPECT_EQ(transport.body(), "");
}

// A Status field sets the head's status and the response variables and is not sent itself. An
// Origin that matches a wildcard entry is echoed back, and the dlna request header brings its
// answering header with "*".
TEST_F(Transmission, StatusHeaderAndPolicyHeaders) {
    auto r = with_body(std::make_unique<string_file>("x"));
    r->headers->add("Status", "404 Not here");
    r->config()->allowed_origins = {"https://*.example.org"};
    r->data->unknown_headers["Origin"] = "https://app.example.org";
    r->data->unknown_headers["getcontentFeatures.dlna.org"] = "1";
    r->send_body();
    EXPECT_EQ(transport.heads[0].status, 404);
    EXPECT_EQ(r->info->get("_TSKQVL_RESPONSE_CODE"), "404");
    EXPECT_EQ(r->info->get("_TSKQVL_RESPONSE_TEXT"), std::string(status_text(404)));
    EXPECT_EQ(transport.header("Status"), "");
    EXPECT_EQ(transport.header("Access-Control-Allow-Origin"), "https://app.example.org");
    EXPECT_EQ(transport.header("contentFeatures.dlna.org"), "*");
}

// A script page's output, of a length never known.
class page_stream : public string_file, public script_response {
  public:
    using string_file::string_file;
    // A page stream that is also a script_response, so the page rules of the Status field apply to
    // it.
    int64_t size() override { return -1; }
};

// A page that ran to its end before its output is read (on the reading
// thread) says so once its last byte is read.
class ended_page : public string_file, public script_response {
  public:
    using string_file::string_file;
    int64_t size() override { return -1; }
    // pos_ reaching the end of the text means the last byte has been read.
    bool output_over() const override { return pos_ == text_.size(); }
};

// The piece that holds such a page's last byte ends the answer: no send of
// its own for the last chunk, the compressed stream's end or the close.
TEST_F(Transmission, APageOverWhenReadEndsTheAnswerWithItsLastPiece) {
    // The head carries up to 8178 body bytes, so 8178 bytes take one send and 8179 take two. The
    // gzip row needs a second send for the compressed stream's end.
    struct row {
        std::size_t length;
        int version;
        bool gzip;
        std::size_t calls;
    };
    const row rows[] = {
        {11, 101, false, 1}, {8178, 101, false, 1}, {8179, 101, false, 2}, {20000, 101, false, 2},
        {3, 100, false, 1},  {9000, 100, false, 2}, {5000, 101, true, 2},
    };
    for (const row& t : rows) {
        SCOPED_TRACE(testing::Message() << t.length << " " << t.version << " " << t.gzip);
        std::string text;
        for (std::size_t i = 0; text.size() < t.length; ++i)
            text += static_cast<char>('a' + i % 26);
        transport = recording_transport();
        auto r = with_body(std::make_unique<ended_page>(text));
        r->data->version = t.version;
        if (t.gzip) {
            r->config()->deflate_output = true;
            r->data->known_headers[http_header_accept_encoding] = "gzip";
        }
        r->send_body();
        // calls counts heads and body sends together.
        EXPECT_EQ(transport.calls, t.calls);
        ASSERT_FALSE(transport.piece_flags.empty());
        EXPECT_EQ(transport.piece_flags.back() & send_flag_more_data, 0u);
        EXPECT_EQ(transport.piece_flags.back() & send_flag_disconnect,
                  t.version == 100 ? send_flag_disconnect : 0u);
        std::string plain = transport.body();
        if (t.version == 101) {
            ASSERT_TRUE(unchunk(transport.body(), plain));
        }
        EXPECT_EQ(t.gzip ? inflated(plain, true) : plain, text);
    }
}

// The status a program's or a page's "Status" field sends: only 200-599,
// read whole (a number that wraps to 16 bits is refused, not taken), and an
// answer without a body goes out with no body and no framing at all.
TEST_F(Transmission, StatusFieldsOfProgramsAndPages) {
    // 65636 is 65536 + 100 and 65736 is 65536 + 200, so wrapping to 16 bits would give 100 and
    // 200. 4294967496 is 2^32 + 200. All are refused: a program then gets 502 and a page 500.
    // "0204" is read as 204.
    struct row {
        const char* field;
        bool page;
        int status;
        bool body; // the output reaches the client
    };
    const row rows[] = {
        {"201 Made", false, 201, true},
        {"599", true, 599, true},
        {"200", false, 200, true},
        {"100 Continue", false, 502, true},
        {"101", true, 500, true},
        {"199", false, 502, true},
        {"600", false, 502, true},
        {"65636", false, 502, true},
        {"65736", true, 500, true},
        {"65740 No", false, 502, true},
        {"4294967496", false, 502, true},
        {"0204", false, 204, false},
        {"204 No Content", false, 204, false},
        {"204", true, 204, false},
        {"205", false, 205, false},
        {"304", true, 304, false},
        {"abc", false, 200, true},
        {"0", true, 200, true},
    };
    for (const row& t : rows) {
        transport = recording_transport();
        std::unique_ptr<cl::simple_file> out;
        if (t.page)
            out = std::make_unique<page_stream>("program body");
        else
            out = std::make_unique<stream_file>("program body");
        auto r = with_body(std::move(out));
        r->config()->deflate_output = true;
        r->data->known_headers[http_header_accept_encoding] = "gzip";
        r->headers->add("Status", t.field);
        // A length of a page's own counts for nothing in a bodiless answer.
        r->headers->add("Content-Length", "12");
        r->send_body();
        ASSERT_EQ(transport.heads.size(), 1u) << t.field;
        EXPECT_EQ(transport.heads[0].status, t.status) << t.field;
        if (t.body) {
            EXPECT_NE(transport.body(), "") << t.field;
            continue;
        }
        EXPECT_EQ(transport.body(), "") << t.field;
        for (const char* framing : {"Transfer-Encoding", "Content-Encoding", "Content-Length"})
            EXPECT_EQ(transport.header(framing), "") << t.field << " " << framing;
        EXPECT_EQ(transport.head_flags[0] & send_flag_more_data, 0u) << t.field;
    }
    // Six digits give -1, and an empty field gives 0, the value the "abc" and "0" rows leave as
    // 200.
    EXPECT_EQ(status_field_number("999999"), -1);
    EXPECT_EQ(status_field_number(""), 0);
}

// expiry_modification_zero counts from the write time, which a string body lacks. The by-type rule
// counts 3600 seconds from the time the request was received, giving both max-age and Expires.
TEST_F(Transmission, ExpiryAfterModification) {
    auto r = with_body(std::make_unique<string_file>("x"));
    config_info& c = *r->config();
    c.expires_active = true;
    c.expires_default = expiry_modification_zero;
    r->headers->add("Content-Type", "text/plain");
    r->headers->add("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
    r->add_policy_headers();
    // A string body has no write time: the expiry is the file time 0.
    EXPECT_EQ(r->headers->get("Cache-Control"), "max-age=0");
    auto a = with_body(std::make_unique<string_file>("x"));
    a->config()->expires_active = true;
    a->config()->expires_by_type["text/plain"] = 3600;
    a->headers->add("Content-Type", "text/plain");
    a->headers->add("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
    a->data->received = {2024, 1, 1, 1, 0, 0, 0, 0};
    a->add_policy_headers();
    EXPECT_EQ(a->headers->get("Cache-Control"), "max-age=3600");
    EXPECT_EQ(a->headers->get("Expires"), "Mon, 01 Jan 2024 01:00:00 GMT");
}

// Cookies never go into the known slot, since each one must be sent. recording_transport::header
// skips that slot for the same reason.
TEST_F(Transmission, KnownAndUnknownHeaderSlots) {
    auto r = with_body(std::make_unique<nul_file>());
    r->headers->add("Etag", "\"1\"");
    r->headers->add("X-Custom", "v");
    r->headers->add("Set-Cookie", "a=1");
    r->headers->add("Set-Cookie", "b=2");
    const kernel_response response = r->build_http_response_headers();
    EXPECT_EQ(response.known_headers[http_header_etag], "\"1\"");
    int cookies = 0;
    for (const auto& [n, v] : response.unknown_headers)
        cookies += n == "Set-Cookie";
    EXPECT_EQ(cookies, 2);
    EXPECT_TRUE(response.known_headers[http_header_set_cookie].empty());
}

// What the sender hands to the service for the fields a handler added: the
// known ones in their slots with the value last set, every other field once,
// in name order without regard to case and in the spelling it was first
// added with, the cookies after them in the order they came.
TEST_F(Transmission, HeadersAsSent) {
    using pairs = std::vector<std::pair<std::string, std::string>>;
    struct row {
        pairs added;
        pairs known;   // slot name and value
        pairs unknown; // as sent, in order
    };
    const std::vector<row> rows = {
        {{{"X-b", "1"}, {"x-A", "2"}, {"X-c", "3"}},
         {},
         {{"x-A", "2"}, {"X-b", "1"}, {"X-c", "3"}}},
        {{{"X-Tag", "a"}, {"x-tag", "b"}, {"X-TAG", "c"}}, {}, {{"X-Tag", "c"}}},
        {{{"etag", "\"1\""}, {"ETag", "\"2\""}, {"content-TYPE", "text/x"}},
         {{"Etag", "\"2\""}, {"Content-Type", "text/x"}},
         {}},
        {{{"Set-Cookie", "a=1"},
          {"X-Z", "z"},
          {"set-cookie", "a=1"},
          {"SET-COOKIE", "b=2"},
          {"X-_", "u"}},
         {},
         // Letters fold to lower case: "_" sorts before them.
         {{"X-_", "u"},
          {"X-Z", "z"},
          {"Set-Cookie", "a=1"},
          {"Set-Cookie", "a=1"},
          {"Set-Cookie", "b=2"}}},
        {{{"Status", "201 Made"}, {"X-Keep", ""}}, {}, {{"X-Keep", ""}}},
    };
    for (const row& t : rows) {
        auto r = with_body(std::make_unique<nul_file>());
        for (const auto& [n, v] : t.added)
            r->headers->add(n, v);
        // The header list is built without sending anything, so the exact slots and their order
        // can be compared.
        const kernel_response response = r->build_http_response_headers();
        pairs known;
        // Non-empty known slots are gathered in id order.
        for (int id = 0; id < http_header_response_maximum; ++id)
            if (!response.known_headers[id].empty())
                known.emplace_back(std::string(response_header_name(id)),
                                   response.known_headers[id]);
        pairs expect_known = t.known;
        // The rows list known fields in any order. Sorting them by id matches the order the slots
        // were gathered in.
        std::sort(expect_known.begin(), expect_known.end(), [](const auto& a, const auto& b) {
            return response_header_id(a.first) < response_header_id(b.first);
        });
        EXPECT_EQ(known, expect_known) << t.added.front().first;
        const pairs unknown(response.unknown_headers.begin(), response.unknown_headers.end());
        EXPECT_EQ(unknown, t.unknown) << t.added.front().first;
    }
}

// Content-Length is the decimal size of the body, for sizes on both sides of
// every power of ten up to a million.
TEST_F(Transmission, ContentLengthAroundPowersOfTen) {
    // HEAD sends no body, so only the length is compared. header reads the last head, so clearing
    // heads is enough between sizes.
    for (std::size_t size : {1, 9, 10, 11, 99, 100, 101, 999, 1000, 1001, 9999, 10000, 10001, 99999,
                             100000, 100001, 999999, 1000000}) {
        transport.heads.clear();
        auto r = with_body(std::make_unique<string_file>(std::string(size, 'x')), "HEAD");
        r->send_body();
        EXPECT_EQ(transport.header("Content-Length"), std::to_string(size));
    }
}

// The recorder keeps even the refused head, but no piece follows it, and the request counts its
// body as done.
TEST_F(Transmission, AFailedHeadEndsTheAnswer) {
    transport.fail_response = 1229;
    auto r = with_body(std::make_unique<string_file>("abc"));
    r->send_body();
    EXPECT_TRUE(r->body_done);
    EXPECT_TRUE(transport.pieces.empty());
}

// A head the wire refuses is followed by a 500 and the close on every road,
// so that no client waits for an answer that never comes.
TEST_F(Transmission, ARefusedHeadIsAnswered500AndClosedOnEveryRoad) {
    // Each road records the refused head and then a second head, a 500 with the disconnect flag.
    // Neither carries a body.
    const struct {
        const char* road;
        int status; // 0: a file's body
    } rows[] = {{"file", 0}, {"login", 401}, {"multistatus", 207}, {"lock", 423}};
    for (const auto& t : rows) {
        transport = recording_transport();
        transport.fail_response = 87;
        auto r = with_body(std::make_unique<string_file>("abc"));
        r->text_body = "<x/>";
        if (t.status)
            r->send_simple_response(t.status);
        else
            r->send_body();
        ASSERT_EQ(transport.heads.size(), 2u) << t.road;
        EXPECT_EQ(transport.heads[1].status, 500) << t.road;
        EXPECT_NE(transport.head_flags[1] & send_flag_disconnect, 0u) << t.road;
        EXPECT_EQ(transport.body(), "") << t.road;
    }
}

TEST_F(Transmission, AFailedBodySendEndsTheAnswerAndIsTracedAtEveryLevel) {
    // Level 0 is set so the send error is traced even at the lowest level.
    set_trace_level(0);
    transport.fail_body = 1236;
    // Large enough for a piece after the one that goes with the head.
    auto r = with_body(std::make_unique<string_file>(std::string(200000, 'x')));
    r->send_body();
    EXPECT_TRUE(r->body_done);
    // The error code is traced in hex: 1236 is 0x4d4.
    EXPECT_NE(sink_.take().find("do_send error 4d4\n"), std::string::npos);
}

} // namespace
