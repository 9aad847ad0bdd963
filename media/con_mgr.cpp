/*
 * Implements the ConnectionManager service as a dispatch object. Its property gets and actions are
 * plain functions listed in a type table that is registered with the program's type library. It
 * also implements the event source that hands state-variable changes to the host's subscribed
 * sink. Every handler recovers the con_mgr from the dispatch pointer and reads its fields under
 * its lock. The constructor builds SourceProtocolInfo once from the DLNA profile table, and
 * GetCurrentConnectionInfo rewrites the connection fields to fixed values on each call.
 */
#include "media/con_mgr.h"

#include "core/format.h"
#include "core/text.h"
#include "core/trace.h"
#include "media/dlna_profiles.h"
#include "media/media_server.h"
#include "media/media_store.h"
#include "server/request_thread.h"

#include <vector>

namespace media {

using automation::dispparams;
using automation::excepinfo;
using automation::hresult;
using automation::idispatch_i;
using automation::variant;

// Keeps only the sink interface of the subscriber. query_interface hands back a referenced
// pointer, and attach takes it over without another add_ref. A null subscriber, or one without the
// sink interface, leaves the current sink as it is.
hresult upnp_event_source::advise(automation::iunknown_i* subscriber) {
    if (!subscriber) return automation::e_pointer;
    void* p = nullptr;
    const hresult hr = subscriber->query_interface(upnp::iid_event_sink, &p);
    if (automation::failed(hr)) return hr;
    automation::com_ptr<upnp::event_sink_i> sink;
    sink.attach(static_cast<upnp::event_sink_i*>(p));
    std::lock_guard<std::mutex> g(lock_);
    sink_ = std::move(sink); // an earlier sink is released
    return automation::s_ok;
}

// Drops the sink whatever subscriber is passed. old is declared before the guard, so it is
// destroyed after the guard, and the sink's release runs with lock_ already unlocked.
hresult upnp_event_source::unadvise(automation::iunknown_i*) {
    automation::com_ptr<upnp::event_sink_i> old;
    std::lock_guard<std::mutex> g(lock_);
    old = std::move(sink_);
    return automation::s_ok;
}

bool upnp_event_source::subscribed() {
    std::lock_guard<std::mutex> g(lock_);
    return bool(sink_);
}

void upnp_event_source::signal(const automation::dispid* ids, uint32_t count) {
    automation::com_ptr<upnp::event_sink_i> sink;
    {
        // A reference taken under the lock: Unadvise may run at the same time.
        std::lock_guard<std::mutex> g(lock_);
        sink = sink_;
    }
    // on_state_changed runs without lock_ held, so a sink that calls advise or unadvise from
    // inside it does not wait on this object's mutex.
    if (sink) sink->on_state_changed(count, ids);
}

void post_signal_dispids(automation::com_ptr<upnp_event_source> source,
                         const automation::dispid* ids, uint32_t count) {
    // The ids are copied because the job may run after the caller's array is gone. The lambda
    // holds that copy and a com_ptr to source, which keeps the event source alive until the job
    // ends.
    std::vector<automation::dispid> copy(ids, ids + count);
    auto job = [source, copy] {
        // An exception from the sink is caught and written to the trace, so it never leaves the
        // job.
        try {
            source->signal(copy.data(), uint32_t(copy.size()));
        } catch (const std::exception& e) {
            cl::trace_out.write(cl::format_str("state change: %?\n", e.what()));
        }
    };
    // When the server pool exists and run returns nonzero, the job goes to the pool. With no pool,
    // or on a zero return, it runs on the calling thread before this function returns.
    if (cl::thread_pool* pool = server_pool(); pool && pool->run(job) != 0) return;
    job();
}

namespace {

// Valid only for a d that really is a con_mgr. The cast goes through con_mgr_i, the interface
// con_mgr derives from.
con_mgr* self_of(idispatch_i* d) {
    return static_cast<con_mgr*>(static_cast<con_mgr_i*>(d));
}

void trace2(const char* what) {
    if (media_trace_level() > 1) cl::trace_out.write(cl::format_str("con mgr: %?\n", what));
}

// Builds a property-get handler that ignores its arguments. When r is null nothing is written, yet
// the call still succeeds; the field is read under the object's lock.
#define CM_GET_TEXT(fn, field)                                                                     \
    hresult fn(idispatch_i* d, uint16_t, dispparams&, variant* r, excepinfo*) {                    \
        trace2(#fn);                                                                               \
        con_mgr* c = self_of(d);                                                                   \
        std::lock_guard<std::mutex> g(c->lock);                                                    \
        if (r) *r = variant::from_bstr(c->field);                                                  \
        return automation::s_ok;                                                                   \
    }
// Same as CM_GET_TEXT but for the int32_t fields, which are sent as four-byte integer variants.
#define CM_GET_INT(fn, field)                                                                      \
    hresult fn(idispatch_i* d, uint16_t, dispparams&, variant* r, excepinfo*) {                    \
        trace2(#fn);                                                                               \
        con_mgr* c = self_of(d);                                                                   \
        std::lock_guard<std::mutex> g(c->lock);                                                    \
        if (r) *r = variant::from_i4(c->field);                                                    \
        return automation::s_ok;                                                                   \
    }

CM_GET_TEXT(get_SourceProtocolInfo, source_protocol_info)
CM_GET_TEXT(get_SinkProtocolInfo, sink_protocol_info)
CM_GET_TEXT(get_CurrentConnectionIDs, current_connection_ids)
CM_GET_TEXT(get_A_ARG_TYPE_ConnectionStatus, connection_status)
CM_GET_TEXT(get_A_ARG_TYPE_ConnectionManager, connection_manager)
CM_GET_TEXT(get_A_ARG_TYPE_Direction, direction)
CM_GET_TEXT(get_A_ARG_TYPE_ProtocolInfo, protocol_info)
CM_GET_INT(get_A_ARG_TYPE_ConnectionID, connection_id)
CM_GET_INT(get_A_ARG_TYPE_AVTransportID, av_transport_id)
CM_GET_INT(get_A_ARG_TYPE_RcsID, rcs_id)

// Out arguments are the call's trailing arguments; the member writes them.
hresult GetProtocolInfo(idispatch_i* d, uint16_t, dispparams& p, variant*, excepinfo*) {
    trace2("GetProtocolInfo");
    con_mgr* c = self_of(d);
    std::lock_guard<std::mutex> g(c->lock);
    // arg(0) takes the source list and arg(1) the sink list. sink_protocol_info is never assigned
    // in this file, so the sink list is sent empty unless other code sets it.
    p.arg(0) = variant::from_bstr(c->source_protocol_info);
    p.arg(1) = variant::from_bstr(c->sink_protocol_info);
    return automation::s_ok;
}

hresult GetCurrentConnectionIDs(idispatch_i* d, uint16_t, dispparams& p, variant*, excepinfo*) {
    trace2("GetCurrentConnectionIDs");
    con_mgr* c = self_of(d);
    std::lock_guard<std::mutex> g(c->lock);
    p.arg(0) = variant::from_bstr(c->current_connection_ids);
    return automation::s_ok;
}

// No connection is ever prepared or completed here: both actions answer e_notimpl.
hresult PrepareForConnection(idispatch_i*, uint16_t, dispparams&, variant*, excepinfo*) {
    trace2("PrepareForConnection");
    return automation::e_notimpl;
}

hresult ConnectionComplete(idispatch_i*, uint16_t, dispparams&, variant*, excepinfo*) {
    trace2("ConnectionComplete");
    return automation::e_notimpl;
}

// (ConnectionID, RcsID, AVTransportID, ProtocolInfo, PeerConnectionManager,
//  PeerConnectionID, Direction, Status)
hresult GetCurrentConnectionInfo(idispatch_i* d, uint16_t, dispparams& p, variant*, excepinfo*) {
    trace2("GetCurrentConnectionInfo");
    con_mgr* c = self_of(d);
    std::lock_guard<std::mutex> g(c->lock);
    // arg(0), the ConnectionID the caller passes, is not read. Every call resets the fields to the
    // one fixed output connection (ID -1, no peer, status OK) and returns them, so the A_ARG_TYPE
    // getters read these values afterwards.
    c->rcs_id = 0;
    c->av_transport_id = 0;
    c->protocol_info = c->source_protocol_info;
    c->connection_manager.clear();
    c->connection_id = -1;
    c->direction = L"Output";
    c->connection_status = L"OK";
    p.arg(1) = variant::from_i4(c->rcs_id);
    p.arg(2) = variant::from_i4(c->av_transport_id);
    p.arg(3) = variant::from_bstr(c->protocol_info);
    p.arg(4) = variant::from_bstr(c->connection_manager);
    p.arg(5) = variant::from_i4(c->connection_id);
    p.arg(6) = variant::from_bstr(c->direction);
    p.arg(7) = variant::from_bstr(c->connection_status);
    return automation::s_ok;
}

using automation::member_get;
using automation::member_method;

// Dispids 1 to 10 are the state-variable gets and 11 to 15 the actions. Each entry pairs a dispid
// and a name with its kind, two argument counts and its handler; each action's counts match its
// argument list, for example 8 for GetCurrentConnectionInfo.
const automation::type_info con_mgr_type{
    iid_con_mgr,
    L"IUPnPService_con_mgrDual",
    {
        {1, L"SourceProtocolInfo", member_get, 0, 0, get_SourceProtocolInfo},
        {2, L"SinkProtocolInfo", member_get, 0, 0, get_SinkProtocolInfo},
        {3, L"CurrentConnectionIDs", member_get, 0, 0, get_CurrentConnectionIDs},
        {4, L"A_ARG_TYPE_ConnectionStatus", member_get, 0, 0, get_A_ARG_TYPE_ConnectionStatus},
        {5, L"A_ARG_TYPE_ConnectionManager", member_get, 0, 0, get_A_ARG_TYPE_ConnectionManager},
        {6, L"A_ARG_TYPE_Direction", member_get, 0, 0, get_A_ARG_TYPE_Direction},
        {7, L"A_ARG_TYPE_ProtocolInfo", member_get, 0, 0, get_A_ARG_TYPE_ProtocolInfo},
        {8, L"A_ARG_TYPE_ConnectionID", member_get, 0, 0, get_A_ARG_TYPE_ConnectionID},
        {9, L"A_ARG_TYPE_AVTransportID", member_get, 0, 0, get_A_ARG_TYPE_AVTransportID},
        {10, L"A_ARG_TYPE_RcsID", member_get, 0, 0, get_A_ARG_TYPE_RcsID},
        {11, L"GetProtocolInfo", member_method, 2, 2, GetProtocolInfo},
        {12, L"PrepareForConnection", member_method, 8, 8, PrepareForConnection},
        {13, L"ConnectionComplete", member_method, 1, 1, ConnectionComplete},
        {14, L"GetCurrentConnectionIDs", member_method, 1, 1, GetCurrentConnectionIDs},
        {15, L"GetCurrentConnectionInfo", member_method, 8, 8, GetCurrentConnectionInfo},
    }};
// Adds the table to the library while this file's statics are initialized; the comma expression
// only gives the registration a value to hold.
const bool con_mgr_registered = (automation::program_type_library().add(&con_mgr_type), true);

} // namespace

con_mgr::con_mgr() {
    (void)con_mgr_registered;
    // Naming con_mgr_registered keeps the registration referenced; load_type_info then looks the
    // table up under iid_con_mgr.
    load_type_info(automation::program_type_library(), iid_con_mgr);
    // Each MIME type in the profile table adds one comma-separated entry. With audio/mpeg and
    // video/mp4 the result is "http-get:*:audio/mpeg:*,http-get:*:video/mp4:*".
    for (const auto& [mime, profile] : dlna_profiles()) {
        if (!source_protocol_info.empty()) source_protocol_info += L',';
        source_protocol_info += L"http-get:*:" + cl::utf8_to_utf16(mime) + L":*";
    }
    if (media_trace_level() != 0)
        cl::trace_out.write_w(
            cl::format_wstr(L"SourceProtocolInfo is: %?\n", source_protocol_info));
    // protocol_info starts as the full source list, the same value GetCurrentConnectionInfo
    // assigns later.
    protocol_info = source_protocol_info;
}

// Returns null until a query for the event-source interface has created one.
automation::com_ptr<upnp_event_source> con_mgr::event_source() {
    std::lock_guard<std::mutex> g(lock);
    return source_;
}

automation::hresult con_mgr::query_other(const automation::guid& iid, void** out) {
    if (iid == upnp::iid_event_source) {
        // One event source per service: a second query gets the same one.
        std::lock_guard<std::mutex> g(lock);
        // source_ holds the object's first reference, and add_ref adds the one handed to the
        // caller through out.
        if (!source_) source_ = automation::com_ptr<upnp_event_source>(new upnp_event_source);
        source_->add_ref();
        *out = static_cast<upnp::event_source_i*>(source_.get());
        return automation::s_ok;
    }
    return automation::idispatch<con_mgr_i>::query_other(iid, out);
}

std::wstring get_content_features(media_store& store, std::string_view content_type,
                                  const std::wstring& file_path) {
    // Parameters after the type ("; charset=...") do not change the profile.
    std::string_view t = content_type.substr(0, content_type.find(';'));
    // Only trailing spaces are cut, so "audio/mpeg ; charset=x" becomes "audio/mpeg"; leading
    // spaces stay.
    while (!t.empty() && t.back() == ' ')
        t.remove_suffix(1);
    std::string mime;
    media_attrs attrs;
    // A profile holds for the type it was chosen for only.
    if (!store.file_attrs(file_path, mime, attrs) || !cl::iequals(mime, t)) return L"*";
    // Otherwise returns the protocolInfo field that dlna_field builds from the profile stored for
    // that file.
    return cl::utf8_to_utf16(dlna_field(attrs.profile));
}

} // namespace media
