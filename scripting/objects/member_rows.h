// The shapes most members of a script object take, so that such a member is
// one row of its object's table: its dispatch id, name, kinds, argument
// counts and either a helper below with the routine it calls or a routine
// of its own (automation::member_call).
#pragma once
#include "platform/automation/type_info.h"
#include "platform/automation/variant.h"

#include <cstddef>
#include <string>
#include <utility>

namespace scripting::objects {

using namespace automation;

// Argument i as text; an absent argument reads as empty text.
hresult text_at(const dispparams& p, std::size_t i, std::wstring& out);

namespace rows_detail {

// The parts of a routine that takes texts: R (*)(Self&, const std::wstring&...).
template <class F> struct text_routine;
template <class R, class S, class... T> struct text_routine<R (*)(S&, T...)> {
    static constexpr std::size_t arity = sizeof...(T);
};

// A text or a yes/no is the member's answer; an hresult is its outcome only.
inline hresult answer(variant* r, std::wstring text) {
    *r = variant::from_bstr(std::move(text));
    return s_ok;
}
inline hresult answer(variant* r, bool yes) {
    *r = variant::from_bool(yes);
    return s_ok;
}
inline hresult answer(variant*, hresult hr) {
    return hr;
}

} // namespace rows_detail

// The rows of one object's table: Self is the class that implements the
// table's interface Iface.
template <class Self, class Iface> struct member_rows {
    static Self& self(idispatch_i* d) { return *static_cast<Self*>(static_cast<Iface*>(d)); }

    // "Text in, text out": F is R (*)(Self&, const std::wstring&...) with its
    // texts taken from the arguments in order (absent ones empty); R is the
    // answer as text or as a yes/no, or an hresult that answers nothing.
    template <auto F>
    static hresult texts(idispatch_i* d, uint16_t, dispparams& p, variant* r, excepinfo*) {
        constexpr std::size_t n = rows_detail::text_routine<decltype(F)>::arity;
        std::wstring a[n > 0 ? n : 1];
        for (std::size_t i = 0; i < n; ++i) {
            const hresult hr = text_at(p, i, a[i]);
            if (failed(hr)) return hr;
        }
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return rows_detail::answer(r, F(self(d), a[I]...));
        }
        (std::make_index_sequence<n>{});
    }

    // A text property: Get is std::wstring (*)(Self&); Put is
    // hresult (*)(Self&, const std::wstring&) and gets the value, which
    // comes last.
    template <auto Get, auto Put>
    static hresult text_property(idispatch_i* d, uint16_t kind, dispparams& p, variant* r,
                                 excepinfo*) {
        if (kind != member_put) return rows_detail::answer(r, Get(self(d)));
        if (p.count() == 0) return disp_e_badparamcount;
        std::wstring v;
        const hresult hr = text_at(p, p.count() - 1, v);
        return failed(hr) ? hr : Put(self(d), v);
    }

    // A 32-bit number the object keeps in a field: a put takes any value that
    // converts to a number, a get answers it as the unsigned number it was
    // stored as (the page's mode flags).
    template <int32_t Self::*Field>
    static hresult flags_property(idispatch_i* d, uint16_t kind, dispparams& p, variant* r,
                                  excepinfo*) {
        if (kind != member_put) {
            *r = variant::from_i8(static_cast<uint32_t>(self(d).*Field));
            return s_ok;
        }
        if (p.count() != 1) return disp_e_badparamcount;
        variant v;
        if (failed(change_type(v, p.arg(0), vt_i8))) return e_invalidarg;
        self(d).*Field = static_cast<int32_t>(v.int_value());
        return s_ok;
    }

    // Any other member: F is hresult (*)(Self&, dispparams&, variant*), or
    // with the kind of call (method, get or put) after the object.
    template <auto F>
    static hresult call(idispatch_i* d, [[maybe_unused]] uint16_t kind, dispparams& p, variant* r,
                        excepinfo*) {
        if constexpr (requires { F(self(d), kind, p, r); })
            return F(self(d), kind, p, r);
        else
            return F(self(d), p, r);
    }
};

} // namespace scripting::objects
