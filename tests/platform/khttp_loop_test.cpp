// Requests run on the event loop that read them (the queue's request handler)
// and bodies sent straight from a file descriptor.
#include "platform/khttp/khttp.h"
#include "platform/win32/errors.h"
#include "tests/common/loopback.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

using namespace khttp;
namespace fs = std::filesystem;

namespace {

using tq_test::connect_to;
using tq_test::free_port;

fs::path temp_dir(const char* name) {
    const char* base = std::getenv("TQ_TEST_TMP");
    fs::path p = fs::path(base ? base : fs::temp_directory_path().string()) /
                 (std::string(name) + "." + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

// Reads until n bytes came or the server closed (bounded by the socket's
// receive time-out).
std::string read_n(int fd, std::size_t n) {
    std::string out;
    char buf[65536];
    for (int i = 0; i < 100000 && out.size() < n; ++i) {
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// Reads a head and a body of `body` bytes (bounded by the receive time-out).
std::string read_answer(int fd, std::size_t body) {
    std::string got;
    for (int i = 0; i < 1000; ++i) {
        const auto end = got.find("\r\n\r\n");
        if (end != std::string::npos && got.size() >= end + 4 + body) break;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

std::string read_until_close(int fd) {
    return read_n(fd, std::size_t(1) << 30);
}

class KhttpLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_dir("khttp_loop");
        service_options o;
        o.listen_address = "127.0.0.1";
        o.tls_directory = dir_;
        o.io_threads = 1;
        tune(o);
        configure(o);
        ASSERT_EQ(initialize(initialize_server | initialize_config), 0u);
        ASSERT_EQ(create_request_queue(queue_), 0u);
        // A file of known bytes: byte i is i * 7 mod 251.
        content_.resize(3 * 1024 * 1024 + 5);
        for (std::size_t i = 0; i < content_.size(); ++i)
            content_[i] = static_cast<char>(i * 7 % 251);
        std::ofstream(dir_ / "f.bin", std::ios::binary).write(content_.data(), content_.size());
    }
    virtual void tune(service_options&) {}
    void TearDown() override {
        close_request_queue(queue_);
        terminate(initialize_server | initialize_config);
        fs::remove_all(dir_);
    }
    uint16_t add_free() {
        for (int i = 0; i < 20; ++i) {
            uint16_t p = free_port();
            if (add_url(queue_, L"http://+:" + std::to_wstring(p) + L"/") == 0) return p;
        }
        return 0;
    }
    // Answers with `length` bytes of the file from `offset`, announced as
    // `announced` bytes.
    uint32_t answer_with_file(uint64_t id, uint64_t offset, uint64_t length, uint64_t announced) {
        response r;
        const std::string announced_text = std::to_string(announced);
        r.known_headers[header_content_length] = announced_text;
        if (uint32_t e = send_response(queue_, id, send_flag_more_data | send_flag_buffer_data, r))
            return e;
        const int fd = ::open((dir_ / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
        // The service keeps its own descriptor: ours may close at once.
        const uint32_t e = send_file(queue_, id, 0, fd, offset, length);
        ::close(fd);
        return e;
    }

    fs::path dir_;
    std::string content_;
    queue_handle queue_;
};

TEST_F(KhttpLoop, QuickRequestsRunOnTheLoopOthersReachTheQueue) {
    std::atomic<int> on_loop{0}, off_loop{0};
    ASSERT_EQ(set_request_handler(queue_,
                                  [&](const std::shared_ptr<request>& r) {
                                      (on_io_thread() ? on_loop : off_loop)++;
                                      // Paths under /pool/ are given back.
                                      if (r->abs_path.rfind(L"/pool/", 0) == 0) return false;
                                      response a;
                                      a.known_headers[header_content_length] = "5";
                                      send_response(queue_, r->request_id, send_flag_more_data, a);
                                      send_body(queue_, r->request_id, 0, "quick", 5);
                                      return true;
                                  }),
              0u);
    const uint16_t port = add_free();
    ASSERT_NE(port, 0);
    std::thread pool([&] {
        for (int i = 0; i < 2; ++i) {
            request r;
            if (receive_request(queue_, 0, 0, r) != 0) return;
            EXPECT_FALSE(on_io_thread());
            response a;
            a.known_headers[header_content_length] = "4";
            send_response(queue_, r.request_id, send_flag_more_data, a);
            send_body(queue_, r.request_id, 0, "pool", 4);
        }
    });
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    const std::string ask = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /pool/b HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /c HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /pool/d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    const std::string got = read_until_close(fd);
    ::close(fd);
    pool.join();
    // In order, each body after its own head.
    std::size_t at = 0;
    for (const char* body : {"quick", "pool", "quick", "pool"}) {
        at = got.find("\r\n\r\n", at);
        ASSERT_NE(at, std::string::npos) << got;
        at += 4;
        EXPECT_EQ(got.compare(at, std::strlen(body), body), 0) << got;
    }
    EXPECT_EQ(on_loop.load(), 4);
    EXPECT_EQ(off_loop.load(), 0);
}

TEST_F(KhttpLoop, FileBodiesAreByteExactOnTheLoopAndOffIt) {
    struct piece {
        uint64_t offset, length;
    };
    // Turns of sendfile are 2 MiB: a file of one turn, one byte more than a
    // turn, and several turns.
    constexpr uint64_t turn = 2 * 1024 * 1024;
    const piece pieces[] = {{0, content_.size()},     {1, 1},    {4096, 700000},
                            {content_.size() - 9, 9}, {7, turn}, {3, turn + 1}};
    constexpr int kinds = static_cast<int>(std::size(pieces));
    std::atomic<int> next{0};
    ASSERT_EQ(set_request_handler(
                  queue_,
                  [&](const std::shared_ptr<request>& r) {
                      // Every other request is answered by a pool thread.
                      if (r->abs_path == L"/pool") return false;
                      const piece& p = pieces[next++ % kinds];
                      EXPECT_EQ(answer_with_file(r->request_id, p.offset, p.length, p.length), 0u);
                      return true;
                  }),
              0u);
    const uint16_t port = add_free();
    ASSERT_NE(port, 0);
    std::thread pool([&] {
        for (int i = 0; i < kinds; ++i) {
            request r;
            if (receive_request(queue_, 0, 0, r) != 0) return;
            const piece& p = pieces[next++ % kinds];
            EXPECT_EQ(answer_with_file(r.request_id, p.offset, p.length, p.length), 0u);
        }
    });
    const int fd = connect_to(port, 30);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 2 * kinds; ++i) {
        const std::string ask =
            std::string("GET ") + (i % 2 ? "/pool" : "/loop") + " HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos) {
            const std::string c = read_n(fd, 1);
            ASSERT_EQ(c.size(), 1u) << head;
            head += c;
        }
        const auto cl = head.find("Content-Length: ");
        ASSERT_NE(cl, std::string::npos) << head;
        const std::size_t n = std::stoull(head.substr(cl + 16));
        const std::string body = read_n(fd, n);
        ASSERT_EQ(body.size(), n);
        // Which piece it was is found from its length; its bytes must match.
        bool matched = false;
        for (const piece& p : pieces)
            if (p.length == n && body == content_.substr(p.offset, p.length)) matched = true;
        EXPECT_TRUE(matched) << "answer " << i << " of " << n << " bytes";
    }
    ::close(fd);
    pool.join();
}

TEST_F(KhttpLoop, ShortAnswersWaitForTheLoopsTurnOrTheThreadsBatch) {
    // Where each row answers, how, and whether its answer waits in the
    // server: for the end of the loop's turn, or for its batch's flush.
    enum where { in_handler, later_on_loop, pool, pool_batch, pool_batch_other_flushes };
    struct row {
        const char* name;
        where at;
        std::size_t body; // bytes of body, sent from memory
        bool pieces;      // the body in two buffered sends and an empty last one
        bool close;       // the client asks for the connection's end
        bool waits;       // or leaves at once
    };
    const row rows[] = {
        {"short answer", in_handler, 5, false, false, true},
        {"short answer in pieces", in_handler, 300, true, false, true},
        {"short answer, connection ends", in_handler, 5, false, true, true},
        {"answer just under the bound", in_handler, 32 * 1024 - 200, false, false, true},
        {"long answer", in_handler, 40 * 1024, false, false, false},
        {"outside the connection's handler", later_on_loop, 5, false, false, true},
        {"pool thread", pool, 5, false, false, false},
        {"pool thread with a batch", pool_batch, 5, false, false, true},
        {"batch flushed by another thread", pool_batch_other_flushes, 5, false, false, true},
        {"long answer, batch", pool_batch, 40 * 1024, false, false, false},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        const std::string body(w.body, 'a');
        int client = -1;
        // What had reached the client when the answer's last send returned.
        std::atomic<ssize_t> arrived{-2};
        auto answer = [&](uint64_t id) {
            response a;
            const std::string length = std::to_string(w.body);
            a.known_headers[header_content_length] = length;
            const uint32_t buffered = w.pieces ? send_flag_buffer_data : 0;
            send_response(queue_, id, send_flag_more_data | buffered, a);
            const std::size_t half = w.pieces ? body.size() / 2 : body.size();
            send_body(queue_, id, w.pieces ? send_flag_more_data | buffered : 0, body.data(), half);
            if (w.pieces) {
                send_body(queue_, id, send_flag_more_data | buffered, body.data() + half,
                          body.size() - half);
                send_body(queue_, id, 0, nullptr, 0);
            }
            char peek[64 * 1024];
            arrived =
                std::max<ssize_t>(::recv(client, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT), 0);
        };
        ASSERT_EQ(set_request_handler(queue_,
                                      [&](const std::shared_ptr<request>& r) {
                                          const uint64_t id = r->request_id;
                                          if (w.at >= pool) return false;
                                          if (w.at == later_on_loop)
                                              boost::asio::post(*current_loop(),
                                                                [&answer, id] { answer(id); });
                                          else
                                              answer(id);
                                          return true;
                                      }),
                  0u);
        const uint16_t port = add_free();
        ASSERT_NE(port, 0);
        client = connect_to(port);
        ASSERT_GE(client, 0);
        const std::string ask = std::string("GET /f HTTP/1.1\r\nHost: x\r\n") +
                                (w.close ? "Connection: close\r\n" : "") + "\r\n";
        ASSERT_EQ(::send(client, ask.data(), ask.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(ask.size()));
        if (w.at >= pool) {
            request r;
            ASSERT_EQ(receive_request(queue_, 0, 0, r), 0u);
            answer_batch batch;
            if (w.at != pool) gather_answers_in(&batch);
            answer(r.request_id);
            gather_answers_in(nullptr);
            if (w.at == pool_batch_other_flushes)
                std::thread([&] { answer_batch().take_from(batch); }).join();
        }
        // Read only once the answer has looked at what left: a read under way
        // would take the bytes it looks for.
        for (int i = 0; i < 1000 && arrived.load() == -2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::string got = read_answer(client, w.body);
        const auto end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << got;
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
        EXPECT_EQ(got.substr(end + 4), body);
        if (w.waits)
            EXPECT_EQ(arrived.load(), 0) << "the answer left before its turn or batch ended";
        else
            EXPECT_GT(arrived.load(), 0) << "the answer waited";
        if (w.close) {
            char c;
            EXPECT_EQ(::recv(client, &c, 1, 0), 0) << "the connection did not end";
        }
        ::close(client);
    }
}

// Connections on one loop share the thread's buffers between requests: a
// connection's unparsed input and unsent answer stay its own.
TEST_F(KhttpLoop, ConnectionsTakingTurnsKeepTheirInputAndAnswers) {
    ASSERT_EQ(set_request_handler(queue_,
                                  [&](const std::shared_ptr<request>& r) {
                                      response a;
                                      const std::string length = std::to_string(r->raw_url.size());
                                      a.known_headers[header_content_length] = length;
                                      a.body = r->raw_url;
                                      send_response(queue_, r->request_id, 0, a);
                                      return true;
                                  }),
              0u);
    const uint16_t port = add_free();
    ASSERT_NE(port, 0);
    const std::string rest = " HTTP/1.1\r\nHost: x\r\n\r\n",
                      long_path = "/" + std::string(20000, 'l');
    const struct {
        int client;
        std::string bytes, answer; // "": none yet
    } rows[] = {
        {0, "GET /a0", ""}, // shorter than a text's own room, sent first
        {1, "GET /b0" + rest, "/b0"},
        {2, "GET /c0" + rest + "GET /c1 HT", "/c0"},
        {0, rest, "/a0"},
        {1, "GET " + long_path + rest, long_path}, // longer than a read
        {2, "TP/1.1\r\nHost: x\r\n\r\n", "/c1"},
    };
    int clients[3];
    for (int& c : clients)
        ASSERT_GE(c = connect_to(port), 0);
    for (const auto& w : rows) {
        SCOPED_TRACE(w.bytes.substr(0, 40));
        const int fd = clients[w.client];
        ASSERT_EQ(::send(fd, w.bytes.data(), w.bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(w.bytes.size()));
        // A piece without an answer is read by the loop before the next row.
        if (w.answer.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const std::string got = read_answer(fd, w.answer.size());
        const auto end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << got.substr(0, 200);
        EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
        EXPECT_EQ(got.substr(end + 4), w.answer);
    }
    for (int c : clients)
        ::close(c);
}

TEST_F(KhttpLoop, AFileShorterThanAnnouncedEndsTheConnection) {
    ASSERT_EQ(set_request_handler(queue_,
                                  [&](const std::shared_ptr<request>& r) {
                                      // 100 bytes more than the file holds.
                                      EXPECT_EQ(answer_with_file(r->request_id, 0,
                                                                 content_.size() + 100,
                                                                 content_.size() + 100),
                                                0u);
                                      return true;
                                  }),
              0u);
    const uint16_t port = add_free();
    ASSERT_NE(port, 0);
    const int fd = connect_to(port, 30);
    ASSERT_GE(fd, 0);
    const std::string ask = "GET /f HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    const std::string got = read_until_close(fd);
    ::close(fd);
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    // What the file had, then the end of the connection: never a hang.
    EXPECT_EQ(got.substr(end + 4), content_);
}

TEST_F(KhttpLoop, ABodyReceiveThatWouldWaitFailsOnTheLoop) {
    std::atomic<uint32_t> result{0};
    ASSERT_EQ(set_request_handler(queue_,
                                  [&](const std::shared_ptr<request>& r) {
                                      char buf[16];
                                      uint32_t got = 0;
                                      result = receive_body(queue_, r->request_id, 0, buf,
                                                            sizeof buf, got);
                                      response a;
                                      a.known_headers[header_content_length] = "0";
                                      send_response(queue_, r->request_id, send_flag_disconnect, a);
                                      return true;
                                  }),
              0u);
    const uint16_t port = add_free();
    ASSERT_NE(port, 0);
    const int fd = connect_to(port, 30);
    ASSERT_GE(fd, 0);
    // The body never comes: a loop that waited for it would hang here. (The
    // client waits to be told to go on, so its request is not held back for
    // its body.)
    const std::string ask = "POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n"
                            "Expect: 100-continue\r\n\r\n";
    ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    const std::string got = read_until_close(fd);
    ::close(fd);
    const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    EXPECT_EQ(got.rfind(go_on + "HTTP/1.1 200", 0), 0u) << got;
    EXPECT_EQ(result.load(), error_connection_invalid);
}

} // namespace

TEST_F(KhttpLoop, AnAnswerWaitingForTheSocketOutlivesTheClientsEnd) {
    // The file four times over: more than the kernel's buffers take.
    constexpr int times = 4;
    ASSERT_EQ(set_request_handler(
                  queue_,
                  [&](const std::shared_ptr<request>& r) {
                      response a;
                      const std::string length = std::to_string(times * content_.size());
                      a.known_headers[header_content_length] = length;
                      send_response(queue_, r->request_id, send_flag_more_data, a);
                      const int f = ::open((dir_ / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
                      for (int i = 1; i <= times; ++i)
                          send_file(queue_, r->request_id, i < times ? send_flag_more_data : 0, f,
                                    0, content_.size());
                      ::close(f);
                      return true;
                  }),
              0u);
    const uint16_t port = add_free();
    ASSERT_NE(port, 0);
    // A small window keeps most of the answer on the server's side.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int window = 16 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string ask = "GET /f HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
    // The answer is given on the loop at once and waits for the socket,
    // which takes only a part of it until the client reads: the client's
    // end comes between two requests, with most of the answer still here.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::shutdown(fd, SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string got = read_until_close(fd);
    ::close(fd);
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(got.size() - end - 4, times * content_.size());
    EXPECT_TRUE(got.compare(got.size() - content_.size(), content_.size(), content_) == 0);
}

namespace {

// A short send time-out: it counts from the last write that moved bytes.
class KhttpLoopSendTimeOut : public KhttpLoop {
  protected:
    void tune(service_options& o) override { o.timeouts.body = std::chrono::milliseconds(400); }
};

} // namespace

TEST_F(KhttpLoopSendTimeOut, AReaderThatKeepsTakingIsServedOneThatStopsIsCut) {
    // The file four times over: more than the kernel's buffers take.
    constexpr int times = 4;
    const std::size_t whole = times * content_.size();
    ASSERT_EQ(set_request_handler(queue_,
                                  [&](const std::shared_ptr<request>& r) {
                                      response a;
                                      const std::string length = std::to_string(whole);
                                      a.known_headers[header_content_length] = length;
                                      send_response(queue_, r->request_id, send_flag_more_data, a);
                                      const int f =
                                          ::open((dir_ / "f.bin").c_str(), O_RDONLY | O_CLOEXEC);
                                      for (int i = 1; i <= times; ++i)
                                          send_file(queue_, r->request_id,
                                                    i < times ? send_flag_more_data : 0, f, 0,
                                                    content_.size());
                                      ::close(f);
                                      return true;
                                  }),
              0u);
    const uint16_t port = add_free();
    ASSERT_NE(port, 0);
    struct reader {
        const char* name;
        int window;         // the client's receive buffer
        int first_pause_ms; // before its first read
        int pause_ms;       // between reads
        bool whole;         // the answer comes whole
    } const readers[] = {
        // Sips far apart from the time-out, the answer taking longer than it.
        {"steady", 128 * 1024, 0, 10, true},
        // Nothing read for five time-outs: the connection ends.
        {"stopped", 16 * 1024, 2000, 0, false},
    };
    for (const reader& rd : readers) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rd.window, sizeof rd.window);
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << rd.name;
        const std::string ask = "GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(rd.first_pause_ms));
        std::string got;
        char buf[65536];
        for (int i = 0; i < 100000; ++i) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::milliseconds(rd.pause_ms));
        }
        ::close(fd);
        const auto end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << rd.name;
        const std::size_t body = got.size() - end - 4;
        if (rd.whole) {
            ASSERT_EQ(body, whole) << rd.name;
            EXPECT_EQ(got.compare(got.size() - content_.size(), content_.size(), content_), 0);
        } else {
            EXPECT_LT(body, whole) << rd.name;
        }
    }
}
