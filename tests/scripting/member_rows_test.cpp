// Member tables of the script objects: a table with a repeated dispatch id is
// refused and named once, and the row helpers convert and answer as the
// hand-written members did.
#include "objects_test_support.h"

#include "scripting/jscript/global_objects.h"
#include "scripting/jscript/webserver_object.h"
#include "scripting/objects/member_rows.h"
#include "scripting/objects/object_support.h"

#include <deque>

namespace objects_test {
namespace {

// An interface with no members of its own; `rows` dispatches through it, so each helper's `call`
// receives an `irow_i*`.
struct irow_i : automation::idispatch_i {};

// `text` starts as "o" and `flags` as -1. Every table row below checks both afterwards, written as
// "text flags", so a helper that changes the wrong field, or changes one when it should not, fails
// that row.
struct row_object final : automation::idispatch<irow_i> {
    std::wstring text = L"o";
    int32_t flags = -1;
};
using rows = so::member_rows<row_object, irow_i>;

// With only one script argument the second text arrives empty, so the row "an absent text" expects
// "o:a|" and not an error.
std::wstring join(row_object& o, const std::wstring& a, const std::wstring& b) {
    return o.text + L":" + a + L"|" + b;
}
// It returns a bool, which `rows::texts` turns into a vt_bool answer; `shown` prints that answer
// as "yes" or "no".
bool is_yes(row_object&, const std::wstring& a) {
    return a == L"yes";
}
// A text containing a newline is refused with e_invalidarg and `text` stays "o". Otherwise `text`
// is replaced and no answer value is set, which is why those rows expect an empty answer.
hresult keep(row_object& o, const std::wstring& a) {
    if (a.find(L'\n') != std::wstring::npos) return e_invalidarg;
    o.text = a;
    return s_ok;
}
std::wstring get_text(row_object& o) {
    return o.text;
}

struct helper_row {
    const char* what;
    member_call call;
    uint16_t kind;
    std::vector<variant> args; // first to last
    hresult hr;
    const wchar_t* answer; // as text; "yes"/"no" for a yes/no
    const wchar_t* after;  // the object's text and number afterwards
};

// A vt_bool answer prints as "yes"/"no". An empty variant, or one that does not convert to a
// string, prints as "". Anything else prints as its string conversion.
std::wstring shown(const variant& r) {
    if (r.vt() == vt_bool) return r.boolean() ? L"yes" : L"no";
    variant t;
    return r.vt() == vt_empty || failed(change_type(t, r, vt_bstr)) ? L"" : t.bstr();
}

TEST(MemberRows, HelpersConvertArgumentsAndAnswer) {
    const uint16_t call = member_method, get = member_get, put = member_put;
    const auto t = [](const wchar_t* s) { return variant::from_bstr(s); };
    // The text property reads through `get_text` and writes through `keep`, so a put that contains
    // a newline is refused just as the method form is. `flags` binds the int32 member directly.
    const auto prop = rows::text_property<get_text, keep>;
    const auto flags = rows::flags_property<&row_object::flags>;
    // "property put takes the last" passes {"i","v"} and expects "v" to be stored. "number read"
    // expects the -1 in `flags` to be answered as 4294967295, the same 32 bits read as unsigned. A
    // put with no arguments must fail with disp_e_badparamcount, and "seven" must fail as
    // e_invalidarg without changing the -1.
    const helper_row table[] = {
        {"an absent text", rows::texts<join>, call, {t(L"a")}, s_ok, L"o:a|", L"o -1"},
        {"texts in order", rows::texts<join>, call, {t(L"a"), t(L"b")}, s_ok, L"o:a|b", L"o -1"},
        {"a yes/no", rows::texts<is_yes>, call, {t(L"yes")}, s_ok, L"yes", L"o -1"},
        {"an outcome", rows::texts<keep>, call, {t(L"new")}, s_ok, L"", L"new -1"},
        {"a refused outcome", rows::texts<keep>, call, {t(L"a\nb")}, e_invalidarg, L"", L"o -1"},
        {"property read", prop, get, {}, s_ok, L"o", L"o -1"},
        {"property put takes the last", prop, put, {t(L"i"), t(L"v")}, s_ok, L"", L"v -1"},
        {"property put of nothing", prop, put, {}, disp_e_badparamcount, L"", L"o -1"},
        {"number put", flags, put, {t(L"7")}, s_ok, L"", L"o 7"},
        {"no number put", flags, put, {t(L"seven")}, e_invalidarg, L"", L"o -1"},
        {"number read", flags, get, {}, s_ok, L"4294967295", L"o -1"},
    };
    // Each row gets a fresh object, so a put in one row cannot change what the next row reads.
    for (const helper_row& row : table) {
        SCOPED_TRACE(row.what);
        automation::com_ptr<row_object> o(new row_object);
        dispparams p = dispparams::of(row.args);
        variant r;
        // The call goes through the `irow_i` base as a script would reach it. No exception info is
        // passed, so the call reports failure only through the hresult.
        EXPECT_EQ(row.call(static_cast<irow_i*>(o.get()), row.kind, p, &r, nullptr), row.hr);
        EXPECT_EQ(shown(r), row.answer);
        EXPECT_EQ(o->text + L" " + std::to_wstring(o->flags), row.after);
    }
}

// A member body that does nothing and succeeds. Registration only looks at the ids and names, so
// the body never matters here.
hresult no_call(idispatch_i*, uint16_t, dispparams&, variant*, excepinfo*) {
    return s_ok;
}

struct table_row {
    const wchar_t* object;
    std::vector<std::pair<dispid, const wchar_t*>> members;
    bool registered;
    std::string named; // the trace line's words; empty when none
};

// The second table reuses dispatch id 0 for "again". It must be refused, and the message must name
// both members and the id.
TEST(MemberRows, ATableWithARepeatedDispatchIdIsRefusedAndNamedOnce) {
    const table_row table[] = {
        {L"irow_unique", {{0, L"construct"}, {0x320, L"first"}, {0x321, L"second"}}, true, ""},
        {L"irow_apart",
         {{0, L"construct"}, {0x320, L"first"}, {0, L"again"}},
         false,
         "script object irow_apart: member again repeats dispatch id 0x0 of member construct"},
    };
    // The library keeps the tables for as long as the program runs.
    static std::deque<type_info> kept;
    // `n` advances once per row, so each table gets its own guid: the first field is the base plus
    // 1 for the first row and plus 2 for the second. A lookup by guid therefore cannot find
    // another row's table.
    uint32_t n = 0;
    for (const table_row& row : table) {
        SCOPED_TRACE(cl::utf16_to_utf8(row.object));
        std::vector<member_desc> members;
        for (const auto& [id, name] : row.members)
            members.push_back({id, name, member_method, 0, 0, no_call});
        const guid iid{0x6D3E0000u + ++n, 0x63, 0x63, {1, 2, 3, 4, 5, 6, 7, 8}};
        // A deque's `emplace_back` never moves the elements already stored, so `ti` stays valid.
        // The deque is static, so the tables outlive the test as the library requires.
        const type_info& ti = kept.emplace_back(iid, row.object, members);
        // The refusal may be written to the trace sink, to stderr or to both, so both are captured
        // around the registration calls.
        capture_sink sink;
        cl::trace_out.add(&sink);
        testing::internal::CaptureStderr();
        // Registering the same table twice must give the same outcome both times. For the refused
        // table, the second attempt must not log a second time; the count check below enforces
        // that.
        EXPECT_EQ(so::register_type_once(ti), row.registered);
        EXPECT_EQ(so::register_type_once(ti), row.registered);
        const std::string err = testing::internal::GetCapturedStderr();
        cl::trace_out.remove(&sink);
        const type_info* found = nullptr;
        // A lookup by guid finds the table only if it was accepted.
        EXPECT_EQ(succeeded(program_type_library().get_type_info_of_guid(iid, &found)),
                  row.registered);
        // With no expected message, both outputs must be empty. Otherwise the message must appear
        // exactly once in each: a second search starting at `at + 1` must find nothing.
        for (const std::string& out : {sink.text(), err}) {
            if (row.named.empty()) {
                EXPECT_EQ(out, "");
                continue;
            }
            const std::size_t at = out.find(row.named);
            EXPECT_NE(at, std::string::npos) << out;
            EXPECT_EQ(out.find(row.named, at + 1), std::string::npos) << out;
        }
    }
}

TEST(MemberRows, ThePagesOwnTablesAreRegistered) {
    // Registers the program's own script types. Each of the four interface ids must then resolve
    // in the program's type library.
    scripting::register_script_type_info();
    for (const guid& iid : {scripting::iid_ishost, scripting::iid_irequire_obj,
                            scripting::iid_irequest_info, scripting::iid_iwebserver}) {
        const type_info* found = nullptr;
        EXPECT_EQ(program_type_library().get_type_info_of_guid(iid, &found), s_ok);
    }
}

} // namespace
} // namespace objects_test
