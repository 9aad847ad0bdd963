/*
 * Hosts UPnP devices inside the process: each registered description is rewritten so its UDN,
 * service and icon URLs point below /upnphost/<uuid>/, then served over HTTP, with SOAP control,
 * GENA subscriptions and SSDP announcements. One device_host serves the process; the first
 * add_device starts an io_context thread with the acceptor and SSDP, and removing the last device
 * stops them. Requests are parsed on the io thread, control calls run on a worker pool, and
 * answers post back to the session. lock_ guards devices_, start_lock_ the io objects, and each
 * gena_publisher is touched only on the io thread.
 */
#include "core/text.h"
#include "core/trace.h"
#include "platform/automation/com_objects.h"
#include "platform/upnp/gena.h"
#include "platform/upnp/scpd.h"
#include "platform/upnp/ssdp.h"
#include "platform/upnp/upnp.h"
#include "platform/xml/xml.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

namespace upnp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using automation::variant;

namespace {

// Copied into the host at each start, so a change made while the host runs applies only after it
// stops and starts again.
std::mutex options_lock;
host_options options_value;

std::string random_uuid() {
    // The generator is shared by all callers, so each draw of two words happens under m.
    static std::mutex m;
    static std::mt19937_64 rng{std::random_device{}()};
    uint64_t a, b;
    {
        std::lock_guard<std::mutex> g(m);
        a = rng();
        b = rng();
    }
    // Sets the version nibble (bits 12 to 15 of a, the first hex digit of the third group) to 4
    // and the top two bits of b to binary 10, the marks of a random UUID.
    a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull; // version 4
    b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull; // variant 1
    char buf[40];
    // Groups of 8-4-4-4-12 hex digits: 36 characters plus the terminator fit the 40-byte buffer.
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", unsigned(a >> 32),
                  unsigned((a >> 16) & 0xFFFF), unsigned(a & 0xFFFF), unsigned(b >> 48),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return buf;
}

// Checks only the shape: 36 characters, hyphens at 8, 13, 18 and 23, and hex digits of either case
// elsewhere.
bool is_uuid_text(const std::string& s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    out = s.str();
    return true;
}

// A name taken from the description must stay inside the resource directory: no separator of
// either kind, and neither . nor ..
bool plain_file_name(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
           s.find('\\') == std::string::npos;
}

// Replaces the text of the first <tag>...</tag> at or after from (before to).
bool replace_element_text(std::string& s, std::size_t from, std::size_t to, const std::string& tag,
                          const std::string& text, std::string* old = nullptr) {
    // Tags match only in their exact bare form, so an element with attributes or spaces inside its
    // tag is not found; on false, s is left unchanged.
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    const std::size_t b = s.find(open, from);
    if (b == std::string::npos || b >= to) return false;
    const std::size_t e = s.find(close, b);
    if (e == std::string::npos || e >= to) return false;
    const std::size_t start = b + open.size();
    if (old) *old = s.substr(start, e - start);
    // The old text comes back only by replacing it, so callers that merely read a value call this
    // twice: once with empty text to fetch it, then again to put it back.
    s.replace(start, e - start, text);
    return true;
}

std::string address_text(const asio::ip::address& a) {
    // The dual-stack acceptor reports IPv4 clients as mapped IPv6 addresses; these are shown in
    // plain dotted form.
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

// Handed to an action whose member takes one extra argument, so it can ask by name for the
// caller's address and this host's.
class endpoint_info : public automation::iunknown<remote_endpoint_info_i> {
  public:
    endpoint_info(std::string remote, std::string local)
        : automation::iunknown<remote_endpoint_info_i>(iid_remote_endpoint_info),
          remote_(std::move(remote)), local_(std::move(local)) {}
    hresult get_string_value(const std::wstring& name, std::wstring* out) override {
        if (!out) return automation::e_pointer;
        if (name == L"RemoteAddress")
            *out = cl::utf8_to_utf16(remote_);
        else if (name == L"LocalAddress")
            *out = cl::utf8_to_utf16(local_);
        else
            return automation::e_invalidarg;
        return automation::s_ok;
    }

  private:
    std::string remote_, local_;
};

class device_host;

// One service of a registered device: object answers control calls, and when it offers an event
// source, sink is advised to it so state changes reach the publisher.
struct service_rec {
    std::string service_type, service_id, scpd_file;
    std::size_t index = 0; // 1-based, in the control and event paths
    service_description desc;
    automation::com_ptr<automation::idispatch_i> object;
    automation::com_ptr<event_source_i> source;
    automation::com_ptr<automation::iunknown_i> sink;
    gena_publisher events; // io thread only
};

// Shared: requests in progress hold their own pointer, so a record removed by unregister_device
// stays alive until they end.
struct device_rec {
    std::wstring id;
    std::string uuid;
    std::string description;
    std::map<std::string, std::string> files; // served beside the description
    std::vector<std::unique_ptr<service_rec>> services;
    automation::com_ptr<device_control_i> control;
    device_ad ad;
};

using http_request = http::request<http::string_body>;
using http_response = http::response<http::string_body>;

class http_session;

class device_host : public registrar {
  public:
    hresult register_running_device(const std::wstring& xml_desc, device_control_i* control,
                                    const std::wstring& init_string,
                                    const std::wstring& resource_path, int32_t lifetime,
                                    std::wstring* device_id) override {
        // A fresh random UUID names each registration; device_id is set only when add_device
        // succeeds.
        if (!device_id) return automation::e_pointer;
        const std::string uuid = random_uuid();
        const hresult hr =
            add_device(uuid, xml_desc, control, init_string, resource_path, lifetime);
        if (automation::succeeded(hr)) *device_id = cl::utf8_to_utf16(uuid);
        return hr;
    }
    hresult reregister_running_device(const std::wstring& device_id, const std::wstring& xml_desc,
                                      device_control_i* control, const std::wstring& init_string,
                                      const std::wstring& resource_path,
                                      int32_t lifetime) override {
        const std::string uuid = cl::utf16_to_utf8(device_id);
        // The id must be UUID text because it becomes a path segment and the UDN; a UUID still
        // registered is refused, otherwise the device comes back under the same id.
        if (!is_uuid_text(uuid)) return upnp_e_device_not_found;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (devices_.count(uuid)) return upnp_e_device_running;
        }
        return add_device(uuid, xml_desc, control, init_string, resource_path, lifetime);
    }
    hresult get_unique_device_name(const std::wstring& device_id, const std::wstring&,
                                   std::wstring* udn) override {
        if (!udn) return automation::e_pointer;
        // Only the id's shape is checked, not whether the device is registered.
        if (!is_uuid_text(cl::utf16_to_utf8(device_id))) return upnp_e_device_not_found;
        *udn = L"uuid:" + device_id;
        return automation::s_ok;
    }
    hresult unregister_device(const std::wstring& device_id, bool) override {
        const std::string uuid = cl::utf16_to_utf8(device_id);
        std::shared_ptr<device_rec> d;
        bool last = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = devices_.find(uuid);
            if (it == devices_.end()) return upnp_e_device_not_found;
            d = it->second;
            // Erased first, under the lock, so new requests for this UUID already get 404 while
            // the rest is taken down.
            devices_.erase(it);
            last = devices_.empty();
        }
        // SSDP and subscriptions belong to the io thread; run_on_io waits for the lambda there,
        // which is why it may capture by reference.
        run_on_io([&] {
            ssdp_->remove(uuid);
            for (auto& s : d->services)
                s->events.clear();
        });
        release_services(*d);
        // When this was the last device the host stops, closing the HTTP port and SSDP.
        if (last) stop();
        return automation::s_ok;
    }

    std::shared_ptr<device_rec> find(const std::string& uuid) {
        std::lock_guard<std::mutex> g(lock_);
        auto it = devices_.find(uuid);
        return it == devices_.end() ? nullptr : it->second;
    }
    void handle(http_request req, const std::shared_ptr<http_session>& session);
    void state_changed(const std::string& uuid, std::size_t service_index,
                       std::vector<automation::dispid> ids);
    asio::io_context& io() { return *io_; }

  private:
    hresult add_device(const std::string& uuid, const std::wstring& xml_desc,
                       device_control_i* control, const std::wstring& init_string,
                       const std::wstring& resource_path, int32_t lifetime);
    hresult build_record(device_rec& d, const std::wstring& xml_desc,
                         const std::wstring& resource_path);
    bool start(std::string& error);
    void stop();
    void accept();
    void release_services(device_rec& d) {
        for (auto& s : d.services) {
            // Unadvised before the sink is dropped so the source stops calling it; the control
            // object is released after all services.
            if (s->source && s->sink) s->source->unadvise(s->sink.get());
            s->source.reset();
            s->sink.reset();
            s->object.reset();
        }
        d.control.reset();
    }
    template <class F> void run_on_io(F&& f) {
        // Does nothing while the host is stopped. Otherwise it blocks until f has run on the io
        // thread, so calling it from the io thread itself would wait forever.
        if (!io_) return;
        std::promise<void> done;
        asio::post(*io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    void soap(http_request req, const std::shared_ptr<http_session>& session,
              std::shared_ptr<device_rec> d, service_rec* s);
    void subscribe(const http_request& req, const std::shared_ptr<http_session>& session,
                   std::shared_ptr<device_rec> d, service_rec& s);

    std::mutex start_lock_; // start and stop
    std::mutex lock_;       // the device map
    std::map<std::string, std::shared_ptr<device_rec>> devices_;
    // Non-null exactly while the host runs; start and stop set and clear it under start_lock_.
    std::unique_ptr<asio::io_context> io_;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::unique_ptr<tcp::acceptor> acceptor_;
    std::unique_ptr<ssdp_service> ssdp_;
    // Two threads for SOAP calls, which may take long and must not hold up the io thread.
    std::unique_ptr<asio::thread_pool> workers_;
    std::thread io_thread_;
    host_options opts_;
};

device_host& the_host() {
    static device_host* host = new device_host; // lives as long as the process
    return *host;
}

// Holds the device by UUID and service index rather than by pointer, so a change reported after
// unregister finds no device and is dropped.
class event_sink : public automation::iunknown<event_sink_i> {
  public:
    event_sink(std::string uuid, std::size_t index)
        : automation::iunknown<event_sink_i>(iid_event_sink), uuid_(std::move(uuid)),
          index_(index) {}
    hresult on_state_changed(uint32_t count, const automation::dispid* ids) override {
        if (count && !ids) return automation::e_pointer;
        the_host().state_changed(uuid_, index_, std::vector<automation::dispid>(ids, ids + count));
        return automation::s_ok;
    }

  private:
    std::string uuid_;
    std::size_t index_;
};

class http_session : public std::enable_shared_from_this<http_session> {
  public:
    // Addresses are read once; either stays empty when the socket cannot report it.
    explicit http_session(tcp::socket socket) : stream_(std::move(socket)) {
        boost::system::error_code ec;
        const auto r = stream_.socket().remote_endpoint(ec);
        if (!ec) remote_ = address_text(r.address());
        const auto l = stream_.socket().local_endpoint(ec);
        if (!ec) local_ = address_text(l.address());
    }
    void read() {
        // A parser serves one message, so each request gets a fresh one, with limits of 256 KiB
        // for the body and 16 KiB for the header, and 30 seconds to arrive.
        parser_.emplace();
        parser_->body_limit(256 * 1024);
        parser_->header_limit(16 * 1024);
        stream_.expires_after(std::chrono::seconds(30));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->refuse(ec);
                             // keep_alive and the HEAD flag are read before release moves the
                             // message out of the parser; send uses both for the answer.
                             self->keep_alive_ = self->parser_->keep_alive();
                             self->head_ = self->parser_->get().method() == http::verb::head;
                             // handle runs on the io thread and must end in exactly one send on
                             // this session, since only the completion of that send reads the next
                             // request.
                             the_host().handle(self->parser_->release(), self);
                         });
    }
    // Sends the answer, runs after once the write ended (true: it was
    // written), then reads the next request. May be called from any thread.
    void send(http_response res, std::function<void(bool)> after = nullptr) {
        // Posting to the stream's executor moves the write onto the io thread, so worker threads
        // can answer directly.
        asio::post(stream_.get_executor(), [self = shared_from_this(), res = std::move(res),
                                            after = std::move(after)]() mutable {
            res.set(http::field::server, "Linux UPnP/1.0 teskqvel/1.0");
            res.keep_alive(self->keep_alive_);
            res.prepare_payload();
            // HEAD: the length the body would have, and no body (a kept
            // connection would read it as the next answer).
            if (self->head_) res.body().clear();
            // The message lives on the heap, held by the completion handler until the write ends.
            auto msg = std::make_shared<http_response>(std::move(res));
            self->stream_.expires_after(std::chrono::seconds(30));
            http::async_write(
                self->stream_, *msg,
                [self, msg, after = std::move(after)](beast::error_code ec, std::size_t) {
                    // after runs before the next read starts or the connection closes, with false
                    // when the write failed.
                    if (after) after(!ec);
                    if (ec || !self->keep_alive_) return self->close();
                    self->read();
                });
        });
    }
    const std::string& remote() const { return remote_; }
    const std::string& local() const { return local_; }

  private:
    // A request that cannot be read whole: one that breaks the framing or
    // passes a bound is told so before the close, as on the main port; a
    // client that left or went quiet gets nothing.
    void refuse(const beast::error_code& ec) {
        // Errors outside beast's HTTP category, such as network errors and the stream timeout, and
        // a client that closed mid-message end the connection without an answer.
        if (ec.category() != http::make_error_code(http::error::bad_target).category() ||
            ec == http::error::end_of_stream || ec == http::error::partial_message)
            return close();
        // Header limit gives 431, body limit 413, and anything else in the HTTP category 400.
        const http::status status =
            ec == http::error::header_limit ? http::status::request_header_fields_too_large
            : ec == http::error::body_limit ? http::status::payload_too_large
                                            : http::status::bad_request;
        cl::trace_out.write("upnp host: request from " + remote_ + " refused (" +
                            std::to_string(static_cast<int>(status)) + "): " + ec.message() + "\n");
        // keep_alive_ false makes send close after writing; head_ may still hold the previous
        // request's flag, so it is cleared.
        keep_alive_ = false;
        head_ = false;
        send(http_response{status, 11});
    }
    void close() {
        beast::error_code ec;
        // The send side is shut down first so the peer sees the end of the stream before the
        // socket closes.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        stream_.close();
    }
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool keep_alive_ = false;
    bool head_ = false;
    std::string remote_, local_;
};

http_response make_response(http::status status, std::string body = {},
                            std::string content_type = {}) {
    // Answers are HTTP/1.1; the content type is set only when given.
    http_response r{status, 11};
    if (!content_type.empty()) r.set(http::field::content_type, content_type);
    r.body() = std::move(body);
    return r;
}

hresult device_host::build_record(device_rec& d, const std::wstring& xml_desc,
                                  const std::wstring& resource_path) {
    std::string desc = cl::utf16_to_utf8(xml_desc);
    xml::document doc;
    // The parsed tree only serves to read deviceType and UDN; all rewriting below works on the raw
    // text.
    if (!doc.load(desc)) return upnp_e_invalid_document;
    doc.set_selection_namespaces("xmlns:d=\"urn:schemas-upnp-org:device-1-0\"");
    auto text_of = [&](const char* path) {
        std::vector<xml::node> n;
        std::string t;
        if (doc.select(doc.root(), path, n) && !n.empty()) n.front().text(t);
        return t;
    };
    d.ad.device_type = text_of("/d:root/d:device/d:deviceType");
    const std::string template_udn = text_of("/d:root/d:device/d:UDN");
    // Both must be present and nonempty; the UDN's value is then replaced, not kept.
    if (d.ad.device_type.empty() || template_udn.empty()) return upnp_e_invalid_document;
    const std::string base = "/upnphost/" + d.uuid + "/";
    std::string dir = cl::utf16_to_utf8(resource_path);
    // The resource path gets a trailing slash so file names join it; an empty one leaves names
    // relative to the working directory.
    if (!dir.empty() && dir.back() != '/') dir += '/';

    // Only the first <UDN> in the text gets the new UUID.
    const std::size_t udn_at = desc.find("<UDN>");
    if (udn_at == std::string::npos ||
        !replace_element_text(desc, udn_at, desc.size(), "UDN", "uuid:" + d.uuid))
        return upnp_e_invalid_document;

    // Services, in document order; each block gets its own paths.
    std::size_t pos = 0;
    // Example: for service 2 with SCPDURL cd.xml, SCPDURL becomes /upnphost/<uuid>/cd.xml,
    // controlURL /upnphost/<uuid>/2/control and eventSubURL /upnphost/<uuid>/2/event, which is the
    // form handle splits back apart.
    for (std::size_t index = 1;; ++index) {
        const std::size_t b = desc.find("<service>", pos);
        if (b == std::string::npos) break;
        std::size_t e = desc.find("</service>", b);
        if (e == std::string::npos) return upnp_e_invalid_document;
        auto s = std::make_unique<service_rec>();
        s->index = index;
        const std::string prefix = base + std::to_string(index) + "/";
        std::string scpd;
        // Each value is read by replacing it with empty text and then written back; every
        // replacement moves the end of the block, so e is searched for again after it.
        if (!replace_element_text(desc, b, e, "serviceType", "", &s->service_type))
            return upnp_e_invalid_document;
        replace_element_text(desc, b, e, "serviceType", s->service_type);
        e = desc.find("</service>", b);
        // serviceId is optional here: both calls ignore a missing element.
        replace_element_text(desc, b, e, "serviceId", "", &s->service_id);
        replace_element_text(desc, b, e, "serviceId", s->service_id);
        e = desc.find("</service>", b);
        // SCPDURL must be a plain file name in the resource directory; base + "x" only holds its
        // place until the name is checked.
        if (!replace_element_text(desc, b, e, "SCPDURL", base + "x", &scpd) ||
            !plain_file_name(scpd))
            return upnp_e_invalid_document;
        e = desc.find("</service>", b);
        replace_element_text(desc, b, e, "SCPDURL", base + scpd);
        e = desc.find("</service>", b);
        // controlURL and eventSubURL must exist; their old values are discarded.
        if (!replace_element_text(desc, b, e, "controlURL", prefix + "control"))
            return upnp_e_invalid_document;
        e = desc.find("</service>", b);
        if (!replace_element_text(desc, b, e, "eventSubURL", prefix + "event"))
            return upnp_e_invalid_document;
        e = desc.find("</service>", b);
        std::string content;
        // A missing or unparsable SCPD fails the whole registration; d is not yet shared, so
        // nothing needs undoing.
        if (!read_file(dir + scpd, content)) return upnp_e_invalid_document;
        std::string why;
        if (!parse_scpd(content, s->desc, &why)) {
            cl::trace_out.write("upnp host: " + scpd + ": " + why + "\n");
            return upnp_e_invalid_document;
        }
        d.files[scpd] = std::move(content);
        s->scpd_file = scpd;
        d.ad.services.push_back(s->service_type);
        d.services.push_back(std::move(s));
        // The next search starts at this block's end.
        pos = e;
    }
    // Icons: files of the resource path too.
    pos = desc.find("<iconList>");
    // Only the first iconList is scanned; each <url> before its end must name a readable plain
    // file, which is kept in files and served under base + name.
    while (pos != std::string::npos) {
        const std::size_t b = desc.find("<url>", pos);
        const std::size_t list_end = desc.find("</iconList>", pos);
        if (b == std::string::npos || list_end == std::string::npos || b > list_end) break;
        std::string name;
        replace_element_text(desc, b, list_end, "url", "", &name);
        std::string content;
        if (!plain_file_name(name) || !read_file(dir + name, content))
            return upnp_e_invalid_document;
        // The list end is searched for again because the name just removed shifted it.
        replace_element_text(desc, b, desc.find("</iconList>", pos), "url", base + name);
        d.files[name] = std::move(content);
        // Moves past this url's close tag; the loop ends when no <url> is left before </iconList>.
        pos = desc.find("</url>", b);
    }
    d.description = std::move(desc);
    d.ad.uuid = d.uuid;
    // The ad handed to SSDP carries the path that handle serves as desc.xml.
    d.ad.location_path = description_path(d.id);
    return automation::s_ok;
}

hresult device_host::add_device(const std::string& uuid, const std::wstring& xml_desc,
                                device_control_i* control, const std::wstring& init_string,
                                const std::wstring& resource_path, int32_t lifetime) {
    if (!control) return automation::e_pointer;
    auto d = std::make_shared<device_rec>();
    d->uuid = uuid;
    d->id = cl::utf8_to_utf16(uuid);
    // A lifetime of zero or less falls back to 1800 seconds.
    d->ad.max_age = lifetime > 0 ? lifetime : 1800;
    // The description is checked and rewritten before the network starts, so a bad document starts
    // nothing.
    hresult hr = build_record(*d, xml_desc, resource_path);
    if (automation::failed(hr)) return hr;

    std::string error;
    // start does nothing when the host already runs.
    if (!start(error)) {
        cl::trace_out.write("upnp host: " + error + "\n");
        return upnp_e_network_error;
    }
    // Releases what this call took and stops the host again if no device is registered, since this
    // one is not yet in the map.
    auto fail = [&](hresult h) {
        release_services(*d);
        bool none = false;
        {
            std::lock_guard<std::mutex> g(lock_);
            none = devices_.empty();
        }
        if (none) stop();
        return h;
    };
    // Stored before initialize so that fail releases it too.
    d->control = automation::com_ptr<device_control_i>(control);
    hr = control->initialize(xml_desc, d->id, init_string);
    if (automation::failed(hr)) return fail(hr);
    const std::wstring udn = L"uuid:" + d->id;
    for (auto& s : d->services) {
        automation::idispatch_i* obj = nullptr;
        // Each service object is looked up by the device's UDN and the serviceId read from the
        // description.
        hr = control->get_service_object(udn, cl::utf8_to_utf16(s->service_id), &obj);
        if (automation::failed(hr) || !obj)
            return fail(automation::failed(hr) ? hr : automation::e_fail);
        s->object.attach(obj);
        void* src = nullptr;
        // An event source is optional; without one the service still answers calls but never
        // publishes changes.
        if (automation::succeeded(obj->query_interface(iid_event_source, &src)) && src) {
            s->source.attach(static_cast<event_source_i*>(src));
            s->sink = automation::com_ptr<automation::iunknown_i>(new event_sink(uuid, s->index));
            hr = s->source->advise(s->sink.get());
            if (automation::failed(hr)) return fail(hr);
        }
        // Only variables marked to send events go to the publisher.
        for (const state_variable& v : s->desc.variables)
            if (v.send_events) s->events.evented.push_back(v);
        s->events.service = s->object;
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // Checked again under the lock: the check in reregister_running_device does not hold the
        // lock across add_device, so two calls for one UUID can both reach here.
        if (devices_.count(uuid)) return fail(upnp_e_device_running);
        devices_[uuid] = d;
    }
    // The ad starts only once the device is in the map, so its description is already served.
    run_on_io([&] { ssdp_->add(d->ad); });
    return automation::s_ok;
}

bool device_host::start(std::string& error) {
    // start_lock_ keeps concurrent first registrations from starting two hosts.
    std::lock_guard<std::mutex> g(start_lock_);
    if (io_) return true;
    {
        std::lock_guard<std::mutex> o(options_lock);
        opts_ = options_value;
    }
    // Concurrency hint 1: a single thread runs the context.
    auto io = std::make_unique<asio::io_context>(1);
    auto acceptor = std::make_unique<tcp::acceptor>(*io);
    boost::system::error_code ec;
    // Both address families on one socket where the system has IPv6.
    acceptor->open(tcp::v6(), ec);
    if (!ec) {
        // With v6_only off, IPv4 clients reach the same socket as mapped addresses; a failure of
        // either option is overwritten by the bind result.
        acceptor->set_option(boost::asio::ip::v6_only(false), ec);
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        acceptor->bind(tcp::endpoint(tcp::v6(), opts_.http_port), ec);
        // Only a missing IPv6 family or address closes the socket and falls back to IPv4; another
        // bind error, such as a port in use, leaves it open and fails below.
        if (ec == asio::error::address_family_not_supported ||
            ec == boost::system::errc::address_not_available) {
            acceptor->close(ec);
            ec = asio::error::address_family_not_supported;
        }
    }
    if (ec && !acceptor->is_open()) {
        acceptor->open(tcp::v4(), ec);
        if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor->bind(tcp::endpoint(tcp::v4(), opts_.http_port), ec);
    }
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "http port " + std::to_string(opts_.http_port) + ": " + ec.message();
        return false;
    }
    auto ssdp =
        std::make_unique<ssdp_service>(*io, opts_.ssdp_port, opts_.http_port, opts_.renew_share);
    // On failure the local io, acceptor and ssdp are destroyed here, leaving io_ null and the host
    // stopped.
    if (!ssdp->open(error)) return false; // the acceptor closes with its object
    io_ = std::move(io);
    acceptor_ = std::move(acceptor);
    ssdp_ = std::move(ssdp);
    // The work guard keeps run from returning while there is nothing to do.
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        io_->get_executor());
    workers_ = std::make_unique<asio::thread_pool>(2);
    ssdp_->start();
    accept();
    // An exception from a handler is traced and run is called again; the thread ends only when run
    // returns after stop.
    io_thread_ = std::thread([io = io_.get()] {
        for (;;) {
            try {
                io->run();
                return;
            } catch (const std::exception& e) {
                cl::trace_out.write(std::string("upnp host: ") + e.what() + "\n");
            }
        }
    });
    return true;
}

void device_host::stop() {
    std::lock_guard<std::mutex> g(start_lock_);
    if (!io_) return;
    // The acceptor and SSDP are closed on the io thread, where their operations run.
    run_on_io([&] {
        boost::system::error_code ec;
        acceptor_->close(ec);
        ssdp_->close();
    });
    // Workers finish pending SOAP calls first; their answers post to the io context, which still
    // runs at this point.
    workers_->join();
    work_.reset();
    // Once the guard is gone, stop makes run return so the thread can be joined.
    io_->stop();
    io_thread_.join();
    workers_.reset();
    acceptor_.reset();
    ssdp_.reset();
    io_.reset(); // drops the sessions still waiting
}

void device_host::accept() {
    acceptor_->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        // A closed acceptor ends the accept loop; other errors are skipped and the next accept is
        // armed.
        if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
        // The session keeps itself alive through the shared pointers its handlers hold.
        if (!ec) std::make_shared<http_session>(std::move(socket))->read();
        accept();
    });
}

void device_host::handle(http_request req, const std::shared_ptr<http_session>& session) {
    const std::string target(req.target());
    // /upnphost/<uuid>/<file> or /upnphost/<uuid>/<n>/control|event
    std::vector<std::string> parts;
    {
        // Splits after the leading slash: /upnphost/U/2/control gives upnphost, U, 2 and control;
        // a trailing slash adds an empty last part.
        std::size_t p = 1;
        while (p <= target.size()) {
            std::size_t e = target.find('/', p);
            if (e == std::string::npos) e = target.size();
            parts.push_back(target.substr(p, e - p));
            p = e + 1;
        }
    }
    std::shared_ptr<device_rec> d;
    if (parts.size() >= 3 && parts[0] == "upnphost") d = find(parts[1]);
    if (!d) return session->send(make_response(http::status::not_found));
    // Three parts name a file, either desc.xml or one kept in files, and allow only GET and HEAD.
    if (parts.size() == 3) {
        if (req.method() != http::verb::get && req.method() != http::verb::head)
            return session->send(make_response(http::status::method_not_allowed));
        const std::string ctype = "text/xml; charset=\"utf-8\"";
        if (parts[2] == "desc.xml")
            return session->send(make_response(http::status::ok, d->description, ctype));
        auto f = d->files.find(parts[2]);
        if (f == d->files.end()) return session->send(make_response(http::status::not_found));
        // Only names ending in .png get an image type; everything else is sent as XML.
        const bool png = f->first.size() > 4 && f->first.substr(f->first.size() - 4) == ".png";
        return session->send(make_response(http::status::ok, f->second, png ? "image/png" : ctype));
    }
    service_rec* s = nullptr;
    if (parts.size() == 4)
        for (auto& svc : d->services)
            if (std::to_string(svc->index) == parts[2]) s = svc.get();
    if (!s) return session->send(make_response(http::status::not_found));
    if (parts[3] == "control") {
        if (req.method() != http::verb::post)
            return session->send(make_response(http::status::method_not_allowed));
        // The call can take long (a large folder): never on the io thread.
        asio::post(*workers_, [this, req = std::move(req), session, d, s]() mutable {
            soap(std::move(req), session, d, s);
        });
        return;
    }
    // Subscriptions are handled right here on the io thread, where the publisher must be used.
    if (parts[3] == "event") return subscribe(req, session, d, *s);
    session->send(make_response(http::status::not_found));
}

void device_host::soap(http_request req, const std::shared_ptr<http_session>& session,
                       std::shared_ptr<device_rec> d, service_rec* s) {
    (void)d; // held so that the device outlives the call
    const std::string ctype = "text/xml; charset=\"utf-8\"";
    // Every failure answers 500 with a SOAP fault body carrying the UPnP error code.
    auto fault = [&](int code) {
        session->send(make_response(http::status::internal_server_error,
                                    soap_fault(code, upnp_error_text(code)), ctype));
    };
    soap_call call;
    if (!parse_soap_request(req.body(), call)) return fault(401);
    const action* act = s->desc.find_action(call.action);
    if (!act) return fault(401);
    // A SOAPACTION header, when present, must name this action after a #.
    const std::string soap_action(req[http::field::soapaction]);
    if (!soap_action.empty() && soap_action.find("#" + call.action) == std::string::npos)
        return fault(401);

    std::vector<variant> args;
    std::size_t outs = 0;
    for (const action_argument& a : act->args) {
        if (a.out) {
            // Out arguments keep their place in description order as empty values, to be filled by
            // invoke.
            args.emplace_back();
            ++outs;
            continue;
        }
        const auto it = std::find_if(call.args.begin(), call.args.end(),
                                     [&](const auto& p) { return p.first == a.name; });
        // A missing in argument, or one that does not convert to its state variable's type, gives
        // 402.
        if (it == call.args.end()) return fault(402);
        variant v;
        if (!value_from_text(it->second, s->desc.find_variable(a.related)->data_type, v))
            return fault(402);
        args.push_back(std::move(v));
    }
    automation::idispatch_i* obj = s->object.get();
    automation::dispid id = 0;
    const std::wstring name = cl::utf8_to_utf16(call.action);
    if (automation::failed(obj->get_ids_of_names(automation::iid_null, &name, 1,
                                                 automation::lcid_user_default, &id)))
        return fault(401);
    // A member that takes one argument more than the description lists wants
    // to know who is calling.
    const automation::type_info* ti = nullptr;
    // Example: an action with two in and one out argument whose member takes four arguments gets
    // an endpoint_info inserted first.
    if (automation::succeeded(obj->get_type_info(0, automation::lcid_user_default, &ti)) && ti)
        if (const automation::member_desc* m = ti->find(id); m && m->max_args == args.size() + 1)
            args.insert(
                args.begin(),
                variant::from_unknown(automation::com_ptr<automation::iunknown_i>(
                                          new endpoint_info(session->remote(), session->local()))
                                          .get()));
    // first_arg is 1 when the endpoint_info was inserted, else 0; in the example above, the out
    // argument at description index 2 is params.arg(3).
    const std::size_t first_arg = args.size() - act->args.size();
    automation::dispparams params = automation::dispparams::of(std::move(args));
    variant result;
    automation::excepinfo ei;
    uint32_t arg_err = 0;
    const hresult hr = obj->invoke(id, automation::iid_null, automation::lcid_user_default,
                                   automation::dispatch_method, params, &result, &ei, &arg_err);
    if (automation::failed(hr)) {
        const uint32_t u = static_cast<uint32_t>(hr);
        // Action-specific results map in order onto codes from 600: the base plus 6 gives 606.
        if (u >= static_cast<uint32_t>(upnp_e_action_specific_base) &&
            u <= static_cast<uint32_t>(upnp_e_action_specific_max))
            return fault(600 + int(u - static_cast<uint32_t>(upnp_e_action_specific_base)));
        if (hr == automation::e_notimpl) return fault(602);
        if (hr == automation::disp_e_badparamcount || hr == automation::disp_e_typemismatch ||
            hr == automation::e_invalidarg)
            return fault(402);
        if (hr == automation::disp_e_membernotfound) return fault(401);
        // Any other failure gives 501.
        return fault(501);
    }
    // The texts are viewed where they lie (a Browse result in its byte array)
    // and escaped once, into the envelope.
    named_views outs_text;
    // made holds text that has to be built, one slot per out argument; the views in outs_text
    // point there or into params, both alive until soap_response has copied them.
    std::vector<std::string> made(outs);
    for (std::size_t i = 0, o = 0; i < act->args.size(); ++i) {
        const action_argument& a = act->args[i];
        if (!a.out) continue;
        std::string_view t;
        if (!value_text_view(params.arg(first_arg + i), s->desc.find_variable(a.related)->data_type,
                             made[o++], t))
            return fault(501);
        outs_text.emplace_back(a.name, t);
    }
    session->send(make_response(http::status::ok,
                                soap_response(s->service_type, call.action, outs_text), ctype));
}

void device_host::subscribe(const http_request& req, const std::shared_ptr<http_session>& session,
                            std::shared_ptr<device_rec> d, service_rec& s) {
    gena_request g;
    // Only SUBSCRIBE and UNSUBSCRIBE; the GENA headers are passed on as text for the publisher to
    // check.
    g.subscribe = req.method() == http::verb::subscribe;
    if (!g.subscribe && req.method() != http::verb::unsubscribe)
        return session->send(make_response(http::status::method_not_allowed));
    g.sid = std::string(req["SID"]);
    g.nt = std::string(req["NT"]);
    g.callback = std::string(req["CALLBACK"]);
    g.timeout = std::string(req["TIMEOUT"]);
    g.subscriber = session->remote();
    // The status comes from the publisher; SID and TIMEOUT headers go only on a successful
    // subscription.
    gena_answer a = s.events.handle(g, std::chrono::steady_clock::now());
    http_response res = make_response(static_cast<http::status>(a.status));
    if (a.status == 200 && g.subscribe) {
        res.set("SID", a.sid);
        res.set("TIMEOUT", "Second-" + std::to_string(a.timeout_seconds));
    }
    std::function<void(bool)> after;
    // The initial event is posted back to the io thread after the write; written tells the
    // publisher whether the answer went out, and holding d keeps s alive.
    if (a.initial_event) {
        // The first event follows the answer that tells the subscriber its SID.
        after = [d, &s, sid = a.sid, io = io_.get()](bool written) {
            asio::post(*io,
                       [d, &s, sid, io, written] { s.events.send_initial(*io, sid, written); });
        };
    }
    session->send(std::move(res), std::move(after));
}

void device_host::state_changed(const std::string& uuid, std::size_t index,
                                std::vector<automation::dispid> ids) {
    std::shared_ptr<device_rec> d = find(uuid);
    // The event sink may call from any thread; start_lock_ keeps io_ from being torn down between
    // the check and the post.
    std::lock_guard<std::mutex> g(start_lock_);
    if (!d || !io_) return;
    // An index that matches no service publishes nothing.
    asio::post(*io_, [d, index, ids = std::move(ids), io = io_.get()] {
        for (auto& s : d->services)
            if (s->index == index) s->events.publish(*io, ids);
    });
}

} // namespace

// Takes effect at the host's next start.
void set_host_options(const host_options& options) {
    std::lock_guard<std::mutex> g(options_lock);
    options_value = options;
}

host_options get_host_options() {
    std::lock_guard<std::mutex> g(options_lock);
    return options_value;
}

hresult create_registrar(std::shared_ptr<registrar>* out) {
    if (!out) return automation::e_pointer;
    *out = std::shared_ptr<registrar>(&the_host(), [](registrar*) {});
    return automation::s_ok;
}

std::string description_path(const std::wstring& device_id) {
    // Must match the path handle serves: /upnphost/<uuid>/desc.xml.
    return "/upnphost/" + cl::utf16_to_utf8(device_id) + "/desc.xml";
}

} // namespace upnp
