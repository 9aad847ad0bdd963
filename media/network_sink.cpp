/*
 * Receives a live stream's header and data units from a writer, holds a time-windowed backlog of
 * recent units, and copies each unit to the started clients of its stream listener. The writer
 * calls on_header once and then on_data_unit for each unit. The listener's clients reach the sink
 * as their owner through add_client, start_client and remove_client. header_lock_ guards the
 * header, the backlog, the key-frame wait list and the per-client time bases, so starting a client
 * and sending a unit never interleave. clients_lock_ guards only the client list, which
 * on_data_unit copies before it takes header_lock_.
 */
#include "media/network_sink.h"

#include "core/format.h"
#include "core/trace.h"
#include "platform/capture/capture.h"
#include "platform/win32/time.h"

#include <algorithm>
#include <cstring>

namespace media {

using namespace automation;

// --- sample_buffer ---

hresult sample_buffer::set_length(uint32_t n) {
    // A length may shrink and later grow back up to the allocated size, because data_ itself never
    // changes size.
    if (n > data_.size()) return e_invalidarg;
    length_ = n;
    return s_ok;
}

hresult sample_buffer::set_property(const guid& id, const void* value, uint32_t size) {
    // has_props_ stays true once set, so get_property can tell "never set" (e_fail) from "not
    // found".
    has_props_ = true;
    const auto* p = static_cast<const uint8_t*>(value);
    // A null value stores an empty record whatever size says; otherwise the bytes are copied into
    // the record.
    props_.push_back(property{id, p ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>()});
    return s_ok;
}

hresult sample_buffer::copy_out(const property& p, void* buffer, uint32_t* size) {
    const auto stored = static_cast<uint32_t>(p.value.size());
    // The stored size is reported even on failure, so a null buffer asks for the size: with 12
    // stored bytes and *size 8 the answer is e_pointer and *size 12.
    const uint32_t room = *size;
    *size = stored;
    if (!buffer || room < stored) return e_pointer;
    if (stored) std::memcpy(buffer, p.value.data(), stored);
    return s_ok;
}

hresult sample_buffer::get_property(const guid& id, void* buffer, uint32_t* size) const {
    if (!has_props_) return e_fail;
    for (const auto& p : props_)
        if (p.id == id) return copy_out(p, buffer, size);
    return ns_e_invalid_request;
}

hresult sample_buffer::get_property_by_index(uint32_t index, guid* id, void* buffer,
                                             uint32_t* size) const {
    // The id is written before copy_out checks the room, so it is filled in even when the buffer
    // is too small.
    if (!has_props_ || index >= props_.size()) return e_fail;
    if (id) *id = props_[index].id;
    return copy_out(props_[index], buffer, size);
}

// --- network_sink ---

network_sink::network_sink(tick_fn tick)
    : tick_(tick ? std::move(tick) : tick_fn(win32::get_tick_count)) {
    // The listener gets this sink as its owner before any open() starts it.
    listener_.set_owner(this);
}

network_sink::~network_sink() {
    close();
    // on_client_ is cleared only after close() has stopped the listener and its clients.
    on_client_ = nullptr;
}

hresult network_sink::on_header(const sample_buffer* buffer) {
    {
        std::lock_guard hold(header_lock_);
        if (buffer) {
            // Only the first header's arrival is timed; the first data unit measures the encoder
            // latency from it.
            if (header_tick_ == 0) header_tick_ = tick_();
            header_.assign(reinterpret_cast<const char*>(buffer->get_buffer()),
                           buffer->get_length());
        }
        // A null buffer still sets have_header_, releasing wait_header without changing header_.
        have_header_ = true;
    }
    // Waiters are woken after the lock is released, so they do not wake only to block on it again.
    header_cv_.notify_all();
    return s_ok;
}

bool network_sink::wait_header(uint32_t ms) {
    std::unique_lock hold(header_lock_);
    // False on timeout; the predicate also covers a header that arrived before the wait began.
    return header_cv_.wait_for(hold, std::chrono::milliseconds(ms),
                               [this] { return have_header_; });
}

cl::sh_ptr<sample_buffer> network_sink::allocate_data_unit(uint32_t size) {
    return cl::sh_ptr<sample_buffer>(new sample_buffer(size));
}

void network_sink::trim_backlog(uint32_t now) {
    // Trimmed by each unit's own arrival time, so a slow start or a pause
    // does not stretch what a new client has to swallow, and a backlog left
    // from before a pause is never sent as if it were live.
    while (!backlog_.empty() && now - backlog_.front().tick > backlog_ms) {
        // Each unit's current length is subtracted, matching what on_data_unit added, as long as
        // lengths do not change while a unit is held.
        backlog_bytes_ -= backlog_.front().buffer->get_length();
        backlog_.pop_front();
    }
}

hresult network_sink::on_data_unit(const cl::sh_ptr<sample_buffer>& buffer, bool key_frame,
                                   const cl::sh_ptr<sample_buffer>& join) {
    if (!buffer) return s_ok;
    const uint32_t now = tick_();
    const uint32_t n = buffer->get_length();
    std::vector<cl::sh_ptr<stream_server>> clients;
    {
        std::lock_guard hold(clients_lock_);
        // Copied so clients_lock_ is released before header_lock_ is taken; remove_client takes
        // the two one at a time.
        clients = clients_;
    }
    // The backlog and the live copies change under one lock, and a new
    // client takes the backlog and its started flag under the same lock:
    // a late joiner sees every unit exactly once.
    std::lock_guard hold(header_lock_);
    if (!have_data_) {
        have_data_ = true;
        first_data_tick_ = now;
        cl::trace_out.write(cl::format_str("encoder latency: %? ms\n", now - header_tick_));
    }
    total_bytes_ += n;
    // Units are held even with no client connected. Trimming follows the push, and the newest unit
    // has age 0, so it always stays.
    backlog_.push_back(held_unit{buffer, now, key_frame, join});
    backlog_bytes_ += n;
    trim_backlog(now);
    const sample_buffer& first = join ? *join : *buffer;
    for (auto& c : clients) {
        // A client not yet started gets nothing here, because start_client sends it the backlog,
        // which already holds this unit.
        if (!c->started()) continue;
        const auto waiting = std::find(waiting_key_.begin(), waiting_key_.end(), c.get());
        // A waiting client skips every unit until a key unit arrives. It then gets that unit's
        // join form and leaves the wait list.
        if (waiting == waiting_key_.end()) {
            send_unit(c.get(), *buffer);
        } else if (key_frame) {
            send_unit(c.get(), first);
            waiting_key_.erase(waiting);
        }
    }
    return s_ok;
}

hresult network_sink::set_maximum_clients(uint32_t n) {
    set_max_stream_clients(n);
    return s_ok;
}

hresult network_sink::set_network_protocol(uint32_t protocol) {
    return protocol == 0 ? s_ok : e_notimpl;
}

hresult network_sink::get_host_url(wchar_t* buffer, uint32_t* length) const {
    const std::wstring text = host_url_ + L":" + port_text_;
    // The count includes the terminating zero: host "h" and port 8000 give "h:8000" and a need of
    // 7.
    const auto need = static_cast<uint32_t>(text.size() + 1);
    const uint32_t room = *length;
    *length = need;
    // *length is set to the need even on failure, so callers can size a buffer from it.
    if (!buffer || room < need) return ns_e_buffer_too_small;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return s_ok;
}

hresult network_sink::open(uint32_t* port) {
    // The chosen port is written back to the caller.
    if (*port == 0) *port = 8000;
    port_text_ = std::to_wstring(*port);
    listener_.start(static_cast<int>(*port));
    // Each open resets the client limit to 50, replacing an earlier set_maximum_clients.
    set_max_stream_clients(50);
    return s_ok;
}

hresult network_sink::close() {
    disconnect();
    listener_.stop();
    listener_.stop_clients();
    return s_ok;
}

size_t network_sink::backlog_units() {
    std::lock_guard hold(header_lock_);
    return backlog_.size();
}

uint64_t network_sink::backlog_bytes() {
    std::lock_guard hold(header_lock_);
    return backlog_bytes_;
}

void network_sink::send_unit(stream_server* client, const sample_buffer& unit) {
    if (!rebase_times_) {
        client->queue_bytes(unit.get_buffer(), unit.get_length());
        return;
    }
    // A client's time base is fixed by the first unit it is sent.
    auto base = time_base_.find(client);
    if (base == time_base_.end()) {
        uint32_t ms = 0;
        capture::packet_send_time(unit.get_buffer(), unit.get_length(), ms);
        base = time_base_.emplace(client, ms).first;
    }
    // A base of 0 sends this unit and every later one to that client with its times unchanged.
    if (base->second == 0) {
        client->queue_bytes(unit.get_buffer(), unit.get_length());
        return;
    }
    // rebased_ is one scratch copy shared by all clients; the unit itself keeps its times for the
    // other clients.
    rebased_.assign(unit.get_buffer(), unit.get_buffer() + unit.get_length());
    capture::rebase_packet_times(rebased_.data(), rebased_.size(), base->second);
    client->queue_bytes(rebased_.data(), rebased_.size());
}

void network_sink::add_client(stream_server* client) {
    std::lock_guard hold(clients_lock_);
    clients_.emplace_back(client);
}

void network_sink::remove_client(stream_server* client) {
    {
        std::lock_guard hold(header_lock_);
        // All of the client's wait entries and its time base go, so a client later added at the
        // same address starts fresh.
        waiting_key_.erase(std::remove(waiting_key_.begin(), waiting_key_.end(), client),
                           waiting_key_.end());
        time_base_.erase(client);
    }
    std::lock_guard hold(clients_lock_);
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const auto& c) { return c.get() == client; });
    if (it != clients_.end()) clients_.erase(it);
}

void network_sink::start_client(stream_server* client) {
    std::lock_guard hold(header_lock_);
    // The header goes out before any backlog unit.
    if (!header_.empty()) client->queue_bytes(header_.data(), header_.size());
    // Trimming with the current tick keeps units older than the window from being sent as live.
    trim_backlog(tick_());
    // From the start of the newest run of key units: with a picture that is
    // its newest key frame; a stream whose every unit is a beginning (sound
    // alone) is sent whole.
    auto from = backlog_.end();
    // Oldest first, [K,K,D,K,K] sets from at 4 and then at 3, stops at the delta at 2, and sends
    // units 3 and 4. [K,D] sends both units, and all keys send the whole backlog.
    for (auto it = backlog_.rbegin(); it != backlog_.rend(); ++it) {
        if (it->key)
            from = std::prev(it.base());
        else if (from != backlog_.end())
            break;
    }
    // With no key unit held, nothing is sent from the backlog and the client waits for the next
    // key unit.
    if (from == backlog_.end()) waiting_key_.push_back(client);
    for (auto it = from; it != backlog_.end(); ++it) {
        // Only the first unit sent uses its join form.
        send_unit(client, it == from && it->join ? *it->join : *it->buffer);
    }
    // Marked started last and under the same lock, so on_data_unit sends this client only units
    // that came after its backlog.
    client->set_started();
}

void network_sink::client_connected(stream_server*) {
    if (on_client_) on_client_(true);
}

void network_sink::client_disconnected(stream_server*) {
    if (on_client_) on_client_(false);
}

} // namespace media
