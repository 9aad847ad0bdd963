/*
 * Answers SSDP M-SEARCH requests and multicasts NOTIFY alive and byebye announcements for the
 * devices added, over one UDP socket bound to the SSDP port and joined to the group on every
 * multicast-capable IPv4 interface. open must succeed before start begins the receive loop. add
 * announces a device and arms its periodic re-announcement; remove says byebye and cancels that
 * timer. A search is parsed in on_datagram, then answered in answer: it picks this host's address
 * on the searcher's network, caps replies per peer with answer_budget, and spreads them at random
 * over a window derived from MX. Handlers capture this and run on io_.
 */
#include "platform/upnp/ssdp.h"

#include "core/text.h"
#include "core/trace.h"

#include <boost/asio/ip/multicast.hpp>

#include <arpa/inet.h>
#include <ctime>
#include <ifaddrs.h>
#include <net/if.h>
#include <random>
#include <sys/utsname.h>

namespace upnp {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The standard SSDP IPv4 multicast group.
const char* const group_text = "239.255.255.250";

struct iface : host_network {
    bool multicast = false;
};

// Lists the IPv4 interfaces that are up, loopback included. Addresses arrive in network byte order
// and go through ntohl, because address_v4 takes a host-order integer. Gives an empty list if
// getifaddrs fails.
std::vector<iface> ipv4_interfaces() {
    std::vector<iface> r;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return r;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
        iface f;
        f.address = asio::ip::address_v4(
            ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
        // Without a mask the network is the address alone.
        f.mask = asio::ip::address_v4::broadcast();
        if (i->ifa_netmask)
            f.mask = asio::ip::address_v4(
                ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr));
        f.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
        r.push_back(f);
    }
    freeifaddrs(list);
    return r;
}

// Builds the HTTP DATE header value, in UTC by way of gmtime_r.
std::string http_date() {
    char buf[64];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

} // namespace

// Gives three pairs plus one per service. For uuid "abc" with one service, that is four pairs, the
// first being ("upnp:rootdevice", "uuid:abc::upnp:rootdevice").
std::vector<std::pair<std::string, std::string>> notification_types(const device_ad& ad) {
    const std::string uuid = "uuid:" + ad.uuid;
    std::vector<std::pair<std::string, std::string>> r;
    r.emplace_back("upnp:rootdevice", uuid + "::upnp:rootdevice");
    r.emplace_back(uuid, uuid);
    r.emplace_back(ad.device_type, uuid + "::" + ad.device_type);
    for (const std::string& s : ad.services)
        r.emplace_back(s, uuid + "::" + s);
    return r;
}

std::string local_address_for_peer(const asio::ip::address_v4& peer,
                                   const std::vector<host_network>& networks) {
    const host_network* best = nullptr;
    for (const host_network& n : networks) {
        const uint32_t mask = n.mask.to_uint();
        if ((n.address.to_uint() & mask) != (peer.to_uint() & mask)) continue;
        if (!best || mask > best->mask.to_uint()) best = &n;
    }
    return best ? best->address.to_string() : std::string();
}

// Reads the interfaces again on every call and keeps only their address and mask.
std::string local_address_for_peer(const asio::ip::address_v4& peer) {
    const std::vector<iface> all = ipv4_interfaces();
    return local_address_for_peer(peer, std::vector<host_network>(all.begin(), all.end()));
}

// Each peer gets per_second_ answers per window, and a window starts at the peer's first request
// after the previous one has run a second. count never exceeds per_second_, so the subtraction
// cannot wrap. With per_second_ 10, asking for 6 and then 6 within a second grants 6, then 4, then
// 0. When the table is full, windows older than a second are evicted; if it is still full, an
// unknown peer gets nothing.
std::size_t answer_budget::take(const asio::ip::address_v4& peer, std::size_t wanted,
                                clock::time_point now) {
    const auto second = std::chrono::seconds(1);
    auto it = peers_.find(peer.to_uint());
    if (it == peers_.end()) {
        if (peers_.size() >= most_peers_)
            std::erase_if(peers_, [&](const auto& p) { return now - p.second.since >= second; });
        if (peers_.size() >= most_peers_) return 0;
        it = peers_.emplace(peer.to_uint(), used{now, 0}).first;
    } else if (now - it->second.since >= second) {
        it->second = used{now, 0};
    }
    const std::size_t granted = std::min(wanted, per_second_ - it->second.count);
    it->second.count += granted;
    return granted;
}

// The handler's copy of the shared_ptr keeps the timer, text and destination alive until the wait
// ends.
struct ssdp_service::pending_reply {
    asio::steady_timer timer;
    std::string text;
    udp::endpoint to;
    explicit pending_reply(asio::io_context& io) : timer(io) {}
};

ssdp_service::ssdp_service(asio::io_context& io, uint16_t ssdp_port, uint16_t http_port,
                           double renew_share)
    : io_(io), port_(ssdp_port), http_port_(http_port), renew_share_(renew_share), socket_(io) {
    // The SERVER header is built from the OS name and release reported by uname.
    utsname u{};
    uname(&u);
    server_text_ = std::string(u.sysname) + "/" + u.release + " UPnP/1.0 teskqvel/1.0";
}

ssdp_service::~ssdp_service() {
    close();
}

bool ssdp_service::open(std::string& error) {
    boost::system::error_code ec;
    socket_.open(udp::v4(), ec);
    // Sets reuse_address before bind so that other SSDP listeners on the host can bind the same
    // port.
    if (!ec) socket_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), port_), ec);
    if (ec) {
        error = "ssdp port " + std::to_string(port_) + ": " + ec.message();
        socket_.close(ec);
        return false;
    }
    // Loopback lets searchers on this host see its announcements. Errors from these two options
    // are ignored, because ec is overwritten by the next call.
    socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
    socket_.set_option(asio::ip::multicast::hops(4), ec);
    const auto group = asio::ip::make_address_v4(group_text);
    int joined = 0;
    // Joins the group once per multicast interface; an interface that fails to join is skipped
    // without error.
    for (const iface& f : ipv4_interfaces()) {
        if (!f.multicast) continue;
        boost::system::error_code jec;
        socket_.set_option(asio::ip::multicast::join_group(group, f.address), jec);
        if (!jec) ++joined;
    }
    // Without a multicast interface the host still answers unicast searches.
    (void)joined;
    return true;
}

void ssdp_service::start() {
    receive();
}

void ssdp_service::close() {
    boost::system::error_code ec;
    // Cancels the renewal timers, and closing the socket aborts the pending receive. Pending reply
    // handlers still run, but they send nothing once the socket is closed.
    for (auto& [uuid, t] : renewals_)
        t->cancel();
    renewals_.clear();
    if (socket_.is_open()) socket_.close(ec);
}

// sender_ and buffer_ are members, so only one receive may be in flight at a time. The loop
// re-arms after every datagram, including failed ones, and stops only when aborted or when the
// socket is closed.
void ssdp_service::receive() {
    socket_.async_receive_from(asio::buffer(buffer_), sender_,
                               [this](const boost::system::error_code& ec, std::size_t n) {
                                   if (ec == asio::error::operation_aborted || !socket_.is_open())
                                       return;
                                   if (!ec) on_datagram(n);
                                   receive();
                               });
}

void ssdp_service::on_datagram(std::size_t n) {
    const std::string text(buffer_, n);
    std::size_t eol = text.find("\r\n");
    if (eol == std::string::npos) eol = text.find('\n');
    // Only M-SEARCH requests are handled, and the request line must end in a line break.
    if (eol == std::string::npos || text.compare(0, 9, "M-SEARCH ") != 0) return;
    std::map<std::string, std::string> headers;
    // With CRLF, pos lands on the '\n', which yields one empty line and is skipped because it has
    // no colon. Header names are lowercased, and a repeated header keeps its last value.
    std::size_t pos = eol + 1;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        headers[cl::to_lower_copy(cl::trimmed(line.substr(0, colon)))] =
            std::string(cl::trimmed(line.substr(colon + 1)));
    }
    // MAN must be exactly "ssdp:discover" including its quotes, compared case-sensitively.
    if (headers["man"] != "\"ssdp:discover\"") return;
    const std::string st = headers["st"];
    if (st.empty()) return;
    // No MX means an MX of 0, which is answered at once. An MX that stoi cannot read, or a
    // negative one, drops the search.
    int mx = 0;
    if (auto it = headers.find("mx"); it != headers.end()) {
        try {
            mx = std::stoi(it->second);
        } catch (...) {
            return;
        }
        if (mx < 0) return;
    }
    answer(st, sender_, mx);
}

std::string ssdp_service::reply_text(const device_ad& ad, const std::string& st,
                                     const std::string& usn, const std::string& host) const {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" + std::to_string(ad.max_age) +
           "\r\nDATE: " + http_date() + "\r\nEXT:\r\nLOCATION: http://" + host + ":" +
           std::to_string(http_port_) + ad.location_path + "\r\nSERVER: " + server_text_ +
           "\r\nST: " + st + "\r\nUSN: " + usn + "\r\nContent-Length: 0\r\n\r\n";
}

void ssdp_service::answer(const std::string& st, const udp::endpoint& to, int mx) {
    if (!to.address().is_v4()) return;
    const asio::ip::address_v4 peer = to.address().to_v4();
    // Only a peer on one of our networks can reach the address we name, and
    // only there is the sender address of a datagram worth believing.
    const std::string host = local_address_for_peer(peer);
    if (host.empty()) return trace_refusal(peer, "on none of this host's networks");
    std::vector<std::string> replies;
    // ssdp:all yields a reply for every notification type of every device; any other ST yields
    // only the exact matches.
    for (const auto& [uuid, ad] : devices_)
        for (const auto& [nt, usn] : notification_types(ad))
            if (st == "ssdp:all" || st == nt) replies.push_back(reply_text(ad, nt, usn, host));
    if (replies.empty()) return;
    // When the peer's budget runs short, the replies beyond what it grants are dropped, not
    // postponed.
    const std::size_t granted = budget_.take(peer, replies.size(), answer_budget::clock::now());
    if (granted < replies.size()) {
        trace_refusal(peer, "over its answers of a second");
        replies.resize(granted);
    }
    // Spread the answers over part of the wait the searcher allows, so that
    // many devices do not answer at one instant; unicast searches (no MX)
    // are answered at once.
    static thread_local std::minstd_rand rng{std::random_device{}()};
    // MX is capped at 5, and each MX second becomes 100 ms of window. MX 3 gives delays in [0,
    // 300) ms, and MX 10 gives [0, 500) ms.
    const int window_ms = mx <= 0 ? 0 : std::min(mx, 5) * 100;
    for (std::string& text : replies) {
        if (window_ms == 0) {
            send_reply(text, to);
            continue;
        }
        // Reaching the cap also drops every remaining reply of this search.
        if (pending_ >= 256) return; // a flood of searches gets no more memory
        auto p = std::make_shared<pending_reply>(io_);
        p->text = std::move(text);
        p->to = to;
        ++pending_;
        p->timer.expires_after(std::chrono::milliseconds(rng() % window_ms));
        p->timer.async_wait([this, p](const boost::system::error_code& ec) {
            // Runs on cancellation as well, so the count always drops back.
            --pending_;
            if (!ec && socket_.is_open()) send_reply(p->text, p->to);
        });
    }
}

// One line a second at most: a flood of searches must not become a flood
// of the trace.
void ssdp_service::trace_refusal(const asio::ip::address_v4& peer, const char* why) {
    const auto now = answer_budget::clock::now();
    // A default time point means nothing has been traced yet, so the first refusal is always
    // written.
    if (last_refusal_trace_ != answer_budget::clock::time_point{} &&
        now - last_refusal_trace_ < std::chrono::seconds(1))
        return;
    last_refusal_trace_ = now;
    cl::trace_out.write("ssdp: search from " + peer.to_string() + " not answered: " + why + "\n");
}

void ssdp_service::send_reply(const std::string& text, const udp::endpoint& to) {
    boost::system::error_code ec;
    // The send is synchronous, and its errors are ignored.
    socket_.send_to(asio::buffer(text), to, 0, ec);
}

void ssdp_service::announce(const device_ad& ad, const char* nts) {
    const udp::endpoint group(asio::ip::make_address_v4(group_text), port_);
    // Sets the outbound interface before each batch, so that each LOCATION names the address of
    // the interface the announcement leaves from. An interface whose option fails is skipped.
    for (const iface& f : ipv4_interfaces()) {
        if (!f.multicast) continue;
        boost::system::error_code ec;
        socket_.set_option(asio::ip::multicast::outbound_interface(f.address), ec);
        if (ec) continue;
        for (const auto& [nt, usn] : notification_types(ad)) {
            std::string text = "NOTIFY * HTTP/1.1\r\nHOST: " + std::string(group_text) + ":" +
                               std::to_string(port_) + "\r\n";
            // byebye messages carry only HOST, NT, NTS and USN; CACHE-CONTROL, LOCATION and SERVER
            // are sent only with alive.
            if (std::string(nts) == "ssdp:alive")
                text += "CACHE-CONTROL: max-age=" + std::to_string(ad.max_age) +
                        "\r\nLOCATION: http://" + f.address.to_string() + ":" +
                        std::to_string(http_port_) + ad.location_path +
                        "\r\nSERVER: " + server_text_ + "\r\n";
            text += "NT: " + nt + "\r\nNTS: " + nts + "\r\nUSN: " + usn + "\r\n\r\n";
            socket_.send_to(asio::buffer(text), group, 0, ec);
        }
    }
}

void ssdp_service::arm_renewal(const std::string& uuid) {
    auto it = devices_.find(uuid);
    if (it == devices_.end()) return;
    auto& timer = renewals_[uuid];
    if (!timer) timer = std::make_unique<asio::steady_timer>(io_);
    // The delay is max_age times renew_share_, and at least one second. For example, max_age 1800
    // with a share of 0.5 re-announces every 900 s.
    const double seconds = std::max(1.0, it->second.max_age * renew_share_);
    // Reusing one timer per uuid means that re-arming cancels any earlier wait, whose handler then
    // sees an error and returns.
    timer->expires_after(std::chrono::milliseconds(int64_t(seconds * 1000)));
    timer->async_wait([this, uuid](const boost::system::error_code& ec) {
        if (ec) return;
        auto d = devices_.find(uuid);
        if (d == devices_.end()) return;
        announce(d->second, "ssdp:alive");
        arm_renewal(uuid);
    });
}

void ssdp_service::add(const device_ad& ad) {
    // Adding a uuid that is already present replaces its advertisement and restarts its renewal.
    devices_[ad.uuid] = ad;
    announce(ad, "ssdp:alive");
    arm_renewal(ad.uuid);
}

void ssdp_service::remove(const std::string& uuid) {
    auto it = devices_.find(uuid);
    if (it == devices_.end()) return;
    // byebye is sent before the erase, because announce still needs the advertisement.
    announce(it->second, "ssdp:byebye");
    devices_.erase(it);
    if (auto t = renewals_.find(uuid); t != renewals_.end()) {
        t->second->cancel();
        renewals_.erase(t);
    }
}

} // namespace upnp
