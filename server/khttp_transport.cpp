// The transport of the server's requests: the kernel HTTP service stand-in.
#include "platform/khttp/khttp.h"
#include "server/http_request.h"
#include "server/http_server.h"

// The server sizes its known-header arrays by the enum's maximums, while the service fills them by
// its own counts. These checks stop a build in which the two differ.
static_assert(static_cast<int>(khttp::response_header_count) == http_header_response_maximum,
              "the response header slots of the service and the server agree");
static_assert(static_cast<int>(khttp::request_header_count) == http_header_request_maximum,
              "the request header slots of the service and the server agree");

namespace {

// Passes each http_transport call straight to the matching khttp function with its arguments
// unchanged. Holders are moved on, so the service keeps the data or file alive until it is sent.
class khttp_transport final : public http_transport {
  public:
    uint32_t send_response(const request_queue_handle& queue, uint64_t request_id, uint32_t flags,
                           const kernel_response& response) override {
        // The server's note is made before the send is attempted, so it happens even when the send
        // then fails.
        _http_server::note_response_started();
        return khttp::send_response(queue, request_id, flags, response);
    }
    uint32_t send_body(const request_queue_handle& queue, uint64_t request_id, uint32_t flags,
                       const void* data, std::size_t length) override {
        return khttp::send_body(queue, request_id, flags, data, length);
    }
    uint32_t send_body_held(const request_queue_handle& queue, uint64_t request_id, uint32_t flags,
                            const void* data, std::size_t length,
                            std::shared_ptr<const void> holder) override {
        return khttp::send_body_held(queue, request_id, flags, data, length, std::move(holder));
    }
    bool can_send_file() const override { return true; }
    // Sends are reported as possibly waiting only when the caller is not on the server's event
    // loop.
    bool sends_may_wait() const override { return !_http_server::running_on_loop(); }
    uint32_t send_file(const request_queue_handle& queue, uint64_t request_id, uint32_t flags,
                       int fd, uint64_t offset, uint64_t length,
                       std::shared_ptr<const void> holder) override {
        return khttp::send_file(queue, request_id, flags, fd, offset, length, std::move(holder));
    }
    uint32_t receive_body(const request_queue_handle& queue, uint64_t request_id, uint32_t flags,
                          void* buffer, uint32_t length, uint32_t& received) override {
        return khttp::receive_body(queue, request_id, flags, buffer, length, received);
    }
    uint32_t gather_body(const request_queue_handle& queue, uint64_t request_id,
                         std::function<void(bool)> ready) override {
        return khttp::gather_body(queue, request_id, std::move(ready));
    }
};

} // namespace

// One function-local instance, built on the first call, serves every caller.
http_transport& kernel_transport() {
    static khttp_transport transport;
    return transport;
}
