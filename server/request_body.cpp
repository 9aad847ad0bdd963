#include "server/request_body.h"

#include "core/simple_file.h"
#include "core/trace.h"
#include "server/http_request.h"
#include "server/http_server.h"
#include "server/request_thread.h"
#include "server/server_settings.h"
#include "system/system_helpers.h"

#include <functional>
#include <memory>
#include <vector>

// Runs a request's job once its body is gathered, on a pool thread; on the
// calling thread at once when the transport reads bodies as they come.
class body_runner final : public request_runner {
  public:
    explicit body_runner(http_request& request) : request_(request) {}

    void run(std::function<void()> job) override {
        // The job holds the request: it lasts as long as the job does.
        http_request* r = &request_;
        auto held = std::make_shared<std::function<void()>>(std::move(job));
        const uint32_t rc =
            r->transport->gather_body(r->queue, r->data->request_id, [r, held](bool whole) {
                if (whole) {
                    r->data->flags |= khttp::request_flag_body_in_hand;
                    // The pool thread answers this request, as a receiving
                    // one does: a wait of its own ends once the client left.
                    const auto go_on = [r, held] {
                        khttp::request_scope scope(r->queue, r->data->request_id);
                        (*held)();
                    };
                    cl::thread_pool* pool = server_pool();
                    if (pool && !the_http_server().stop_flag().load() && pool->run(go_on) != 0)
                        return;
                }
                // Nothing to answer: the job only ends the request's run.
                r->body_lost_.store(true);
                (*held)();
            });
        if (rc == 0) return;
        if (rc != 87) r->body_lost_.store(true); // the request is over
        (*held)();
    }

  private:
    http_request& request_;
};

bool http_request::gathers_body_first() {
    // Asked once: a request goes on with its body as it stands after that.
    if (!data || gather_asked_) return false;
    const uint32_t flags = data->flags;
    if (!(flags & khttp::request_flag_more_entity_body) ||
        (flags & khttp::request_flag_body_in_hand) ||
        !(flags & khttp::request_flag_awaits_continue))
        return false;
    // A request mutex held while the client sends would hold up every
    // request that waits for it.
    if (request_mutex) return false;
    gather_asked_ = true;
    runner_ = std::make_shared<body_runner>(*this);
    return true;
}

int read_request_body(http_request& request, uint32_t* end_code) {
    constexpr uint32_t piece = 32768;
    std::vector<char> buffer(piece);
    request.work_started();
    const uint64_t id = request.data ? request.data->request_id : 0;
    uint32_t rc = 0;
    for (;;) {
        uint32_t received = 0;
        rc = request.transport->receive_body(request.queue, id, 0, buffer.data(), piece, received);
        if (received > 0) {
            if (server_settings().dump_request_body) {
                cl::trace_out.write("post/put dump:\n");
                sys::trace_hex_dump(buffer.data(), received);
            }
            request.file().write(buffer.data(), received);
            the_http_server().add_bytes_received(received);
        }
        if (rc != 0) break;
        if (request.destroying()) {
            rc = 995; // cancelled
            break;
        }
    }
    if (end_code) *end_code = rc;
    const int result = request.file().close();
    request.work_done();
    return result;
}
