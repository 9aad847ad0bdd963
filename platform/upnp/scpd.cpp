/*
 * Parses service descriptions and SOAP action calls, writes SOAP responses, faults and GENA
 * property sets, and converts argument texts to and from automation variants according to the UPnP
 * data type. parse_scpd fills a service_description, whose actions and variables are then found by
 * linear search on their names. parse_soap_request yields the action name, its namespace and the
 * argument texts in order. value_from_text turns those texts into variants, and value_to_text or
 * value_text_view turn results back into text for soap_response. One integer range table decides
 * both how input is checked and which text path a value takes.
 */
#include "platform/upnp/scpd.h"

#include "core/text.h"
#include "platform/xml/xml.h"

#include <array>
#include <charconv>
#include <limits>

namespace upnp {

namespace {

// The root scpd element must carry exactly this namespace; an scpd element in any other namespace
// is refused.
const char* const service_ns = "urn:schemas-upnp-org:service-1-0";

// Matches on local name only and returns the first match's text. A missing element and an empty
// one both give an empty string.
std::string child_text(const xml::node& n, std::string_view name) {
    for (const xml::node& c : n.child_elements())
        if (c.local_name() == name) {
            std::string t;
            c.text(t);
            return t;
        }
    return {};
}

// Gives a null node when there is no match, so callers can test the result directly in an if.
xml::node child(const xml::node& n, std::string_view name) {
    for (const xml::node& c : n.child_elements())
        if (c.local_name() == name) return c;
    return xml::node();
}

// Bounds are inclusive and held as int64_t, so ui4 up to 4294967295 fits. "int" shares the i4
// range. For any other type it returns false and leaves lo and hi untouched.
bool is_integer_type(const std::string& t, int64_t& lo, int64_t& hi) {
    struct range {
        const char* name;
        int64_t lo, hi;
    };
    static const range ranges[] = {{"ui1", 0, 255},
                                   {"ui2", 0, 65535},
                                   {"ui4", 0, 4294967295LL},
                                   {"i1", -128, 127},
                                   {"i2", -32768, 32767},
                                   {"i4", -2147483648LL, 2147483647LL},
                                   {"int", -2147483648LL, 2147483647LL}};
    for (const range& r : ranges)
        if (t == r.name) {
            lo = r.lo;
            hi = r.hi;
            return true;
        }
    return false;
}

// Only meaningful for types that is_integer_type accepted; "int" falls through to vt_i4, matching
// its i4 range.
uint16_t vt_of_integer_type(const std::string& t) {
    if (t == "ui1") return automation::vt_ui1;
    if (t == "ui2") return automation::vt_ui2;
    if (t == "ui4") return automation::vt_ui4;
    if (t == "i1") return automation::vt_i1;
    if (t == "i2") return automation::vt_i2;
    return automation::vt_i4;
}

} // namespace

// The first action with the name wins if names repeat; nullptr when none matches.
const action* service_description::find_action(std::string_view name) const {
    for (const action& a : actions)
        if (a.name == name) return &a;
    return nullptr;
}

const state_variable* service_description::find_variable(std::string_view name) const {
    for (const state_variable& v : variables)
        if (v.name == name) return &v;
    return nullptr;
}

// out is reset first, so a failed parse never leaves a mix of old and new entries.
bool parse_scpd(std::string_view text, service_description& out, std::string* error) {
    out = {};
    xml::document doc;
    xml::parse_error pe;
    if (!doc.load(text, &pe)) {
        if (error) *error = pe.reason;
        return false;
    }
    xml::node root;
    // root ends as the last element directly under the document root.
    for (const xml::node& c : doc.root().child_elements())
        root = c;
    if (!root || root.local_name() != "scpd" || root.namespace_uri() != service_ns) {
        if (error) *error = "no scpd element";
        return false;
    }
    if (xml::node list = child(root, "actionList"))
        for (const xml::node& a : list.child_elements()) {
            if (a.local_name() != "action") continue;
            action act;
            act.name = child_text(a, "name");
            if (xml::node args = child(a, "argumentList"))
                for (const xml::node& arg : args.child_elements()) {
                    if (arg.local_name() != "argument") continue;
                    action_argument aa;
                    aa.name = child_text(arg, "name");
                    // A missing or unrecognised direction counts as an in argument.
                    aa.out = child_text(arg, "direction") == "out";
                    aa.related = child_text(arg, "relatedStateVariable");
                    act.args.push_back(std::move(aa));
                }
            out.actions.push_back(std::move(act));
        }
    if (xml::node table = child(root, "serviceStateTable"))
        for (const xml::node& v : table.child_elements()) {
            if (v.local_name() != "stateVariable") continue;
            state_variable sv;
            sv.name = child_text(v, "name");
            sv.data_type = child_text(v, "dataType");
            // Unlike the struct default, a variable counts as evented unless sendEvents is exactly
            // "no", which includes a missing attribute.
            sv.send_events = v.attribute("sendEvents") != "no";
            out.variables.push_back(std::move(sv));
        }
    // An argument whose relatedStateVariable is missing or misspelled fails the whole parse, so a
    // successful parse never holds a dangling reference.
    for (const action& a : out.actions)
        for (const action_argument& arg : a.args)
            if (!out.find_variable(arg.related)) {
                if (error) *error = "argument " + arg.name + " of " + a.name + " has no variable";
                return false;
            }
    return true;
}

bool parse_soap_request(std::string_view body, soap_call& out) {
    out = {};
    // An action call is an envelope, a body, the action and its arguments:
    // anything much larger is refused before the parser pays for it.
    xml::load_limits limits;
    limits.max_attributes = 32;
    limits.max_elements = 256;
    limits.max_depth = 16;
    limits.max_text = 64 * 1024;
    xml::document doc;
    if (!doc.load(body, nullptr, limits)) return false;
    // Binds the prefix s to the SOAP envelope namespace, so the path below matches whatever prefix
    // the sender used.
    if (!doc.set_selection_namespaces("xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""))
        return false;
    std::vector<xml::node> nodes;
    // The first element in the Body is taken as the action; any further elements are ignored.
    if (!doc.select(doc.root(), "/s:Envelope/s:Body/*", nodes) || nodes.empty()) return false;
    const xml::node& act = nodes.front();
    out.action = act.local_name();
    out.service_type = act.namespace_uri();
    // Each child element becomes one argument of (local name, text), in document order, with
    // duplicates kept.
    for (const xml::node& a : act.child_elements()) {
        std::string t;
        a.text(t);
        out.args.emplace_back(a.local_name(), std::move(t));
    }
    return !out.action.empty();
}

std::string soap_response(const std::string& service_type, const std::string& action,
                          const named_views& out_args) {
    std::string r = "<?xml version=\"1.0\"?>\r\n"
                    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
                    "<s:Body><u:";
    // This only reserves space, and the string still grows if escaping adds more. Each argument is
    // estimated as its name twice, the value plus a quarter for escapes, and 8 bytes of tags. For
    // example, "Result" with a 1000-byte value gives 12 + 1000 + 250 + 8 = 1270.
    std::size_t size = r.size() + 256;
    for (const auto& [name, value] : out_args)
        size += 2 * name.size() + value.size() + value.size() / 4 + 8;
    r.reserve(size);
    // Only the service type and argument values are escaped; the action and argument names go in
    // as they are.
    r += action + "Response xmlns:u=\"" + cl::escape_markup(service_type, cl::markup::xml) + "\">";
    for (const auto& [name, value] : out_args) {
        r += '<';
        r += name;
        r += '>';
        // Quotes and closing brackets stay: a Browse result is a document of
        // them, markedly shorter so.
        cl::append_escaped_markup(r, value, cl::markup::xml_lean_text);
        r += "</";
        r += name;
        r += '>';
    }
    r += "</u:" + action + "Response></s:Body></s:Envelope>\r\n";
    return r;
}

// Any unknown code reads "Action Failed", the same text as 501.
std::string_view upnp_error_text(int code) {
    switch (code) {
    case 401:
        return "Invalid Action";
    case 402:
        return "Invalid Args";
    case 501:
        return "Action Failed";
    case 600:
        return "Argument Value Invalid";
    case 601:
        return "Argument Value Out of Range";
    case 602:
        return "Optional Action Not Implemented";
    case 701:
        return "No such object";
    case 709:
        return "Unsupported or invalid sort criteria";
    case 720:
        return "Cannot process the request";
    default:
        return "Action Failed";
    }
}

// The fault code is always s:Client, whatever the UPnP code. The description is escaped, and the
// code is written in decimal.
std::string soap_fault(int upnp_code, std::string_view description) {
    return "<?xml version=\"1.0\"?>\r\n"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
           "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
           "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(upnp_code) + "</errorCode><errorDescription>" +
           cl::escape_markup(description, cl::markup::xml) +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\r\n";
}

// Property names are written unescaped, while values are escaped.
std::string property_set(const named_values& values) {
    std::string r = "<?xml version=\"1.0\"?>\r\n"
                    "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
    for (const auto& [name, value] : values)
        r += "<e:property><" + name + ">" + cl::escape_markup(value, cl::markup::xml) + "</" +
             name + "></e:property>";
    r += "</e:propertyset>\r\n";
    return r;
}

bool value_from_text(const std::string& text, const std::string& data_type,
                     automation::variant& out) {
    // For integer types the text is trimmed of spaces and tabs, and one leading '+' is dropped.
    // from_chars must then consume all of the rest, and the result must lie within the bounds. For
    // ui1, " +42 " gives 42 as vt_ui1, while "256", "++1" and "0x10" all fail.
    int64_t lo = 0, hi = 0;
    if (is_integer_type(data_type, lo, hi)) {
        std::string_view t = text;
        while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
            t.remove_prefix(1);
        while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
            t.remove_suffix(1);
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        int64_t v = 0;
        const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || ec != std::errc() || p != t.data() + t.size() || v < lo || v > hi)
            return false;
        out = automation::variant::from_int(vt_of_integer_type(data_type), v);
        return true;
    }
    // Booleans are compared without trimming and are case-sensitive, so "True" or " 1" are
    // refused.
    if (data_type == "boolean") {
        if (text == "1" || text == "true" || text == "yes") {
            out = automation::variant::from_bool(true);
            return true;
        }
        if (text == "0" || text == "false" || text == "no") {
            out = automation::variant::from_bool(false);
            return true;
        }
        return false;
    }
    // Every other type, including unknown ones, is taken as text and stored as a UTF-16 BSTR.
    out = automation::variant::from_bstr(cl::utf8_to_utf16(text));
    return true;
}

bool value_text_view(const automation::variant& value, const std::string& data_type,
                     std::string& storage, std::string_view& out) {
    int64_t lo = 0, hi = 0;
    // The byte-array view is taken under the same conditions in which value_to_text would copy
    // those bytes, so both give the same text.
    if (value.vt() == (automation::vt_array | automation::vt_ui1) && value.array() &&
        data_type != "boolean" && !is_integer_type(data_type, lo, hi)) {
        const auto& bytes = value.array()->data;
        out = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    }
    if (!value_to_text(value, data_type, storage)) return false;
    // Here out points into storage, so the caller must keep storage alive and unchanged for as
    // long as it uses out.
    out = storage;
    return true;
}

bool value_to_text(const automation::variant& value, const std::string& data_type,
                   std::string& out) {
    int64_t lo = 0, hi = 0;
    // Any value that converts to a 64-bit integer is written in decimal, and a failed conversion
    // returns false.
    if (is_integer_type(data_type, lo, hi)) {
        automation::variant v;
        if (automation::failed(automation::change_type(v, value, automation::vt_i8))) return false;
        out = std::to_string(v.int_value());
        return true;
    }
    if (data_type == "boolean") {
        automation::variant v;
        if (automation::failed(automation::change_type(v, value, automation::vt_bool)))
            return false;
        // Booleans are written as "1" or "0", never as "true" or "false".
        out = v.boolean() ? "1" : "0";
        return true;
    }
    if (value.vt() == (automation::vt_array | automation::vt_ui1) && value.array()) {
        // A long text may come as its UTF-8 bytes.
        const auto& bytes = value.array()->data;
        out.assign(bytes.begin(), bytes.end());
        return true;
    }
    if (value.vt() == automation::vt_bstr) { // no copy of a long text
        out = cl::utf16_to_utf8(value.bstr());
        return true;
    }
    // Other variants are coerced to a BSTR and then converted to UTF-8.
    automation::variant v;
    if (automation::failed(automation::change_type(v, value, automation::vt_bstr))) return false;
    out = cl::utf16_to_utf8(v.bstr());
    return true;
}

} // namespace upnp
