/*
 * Implements the automation layer's variant: a tagged value holding an integer, a double, a wide
 * string, an interface pointer or a byte array. Also holds the name-comparison helpers and
 * change_type, which converts between variant types. Every integer kind shares one int64 field,
 * narrowed when the variant is made, and both float kinds share one double field. unk_ owns the
 * one reference for both dispatch and unknown pointers, and disp_ is a non-owning alias.
 * change_type brings the source to a long double, by reading it or parsing its text, and
 * range-checks that number into the target. Objects are first read through their value property.
 */
#include "platform/automation/variant.h"
#include "platform/automation/dispatch.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cwchar>
#include <limits>
#include <utility>

namespace automation {

variant::variant(const variant& o)
    : vt_(o.vt_), i_(o.i_), r_(o.r_), s_(o.s_), unk_(o.unk_), disp_(o.disp_), a_(o.a_) {
    // Each copy takes its own reference because clear() releases unk_; disp_ aliases the same
    // object without one.
    if (unk_) unk_->add_ref();
}

// The source gives up its pointers and becomes empty, so only the new variant releases them.
variant::variant(variant&& o) noexcept
    : vt_(std::exchange(o.vt_, vt_empty)), i_(o.i_), r_(o.r_), s_(std::move(o.s_)),
      unk_(std::exchange(o.unk_, nullptr)), disp_(std::exchange(o.disp_, nullptr)),
      a_(std::move(o.a_)) {}

variant& variant::operator=(const variant& o) {
    if (this != &o) {
        // The copy takes the new reference before clear() releases the old one. This still works
        // when o is kept alive only through this variant's current object.
        variant copy(o);
        *this = std::move(copy);
    }
    return *this;
}

variant& variant::operator=(variant&& o) noexcept {
    if (this != &o) {
        clear();
        vt_ = std::exchange(o.vt_, vt_empty);
        i_ = o.i_;
        r_ = o.r_;
        s_ = std::move(o.s_);
        unk_ = std::exchange(o.unk_, nullptr);
        disp_ = std::exchange(o.disp_, nullptr);
        a_ = std::move(o.a_);
    }
    return *this;
}

void variant::clear() {
    // unk_ is nulled before release, so anything reached during release sees an empty pointer.
    if (iunknown_i* p = std::exchange(unk_, nullptr)) p->release();
    // disp_ carries no reference of its own, so it is only dropped.
    disp_ = nullptr;
    vt_ = vt_empty;
    i_ = 0;
    r_ = 0;
    s_.clear();
    a_.reset();
}

variant variant::null() {
    variant v;
    v.vt_ = vt_null;
    return v;
}

variant variant::from_int(uint16_t vt, int64_t x) {
    variant v;
    v.vt_ = vt;
    // The value is narrowed through the target's width: vt_ui1 with 300 stores 44, and vt_i1 with
    // 200 stores -56.
    switch (vt) {
    case vt_i1:
        x = static_cast<int8_t>(x);
        break;
    case vt_ui1:
        x = static_cast<uint8_t>(x);
        break;
    case vt_i2:
        x = static_cast<int16_t>(x);
        break;
    case vt_ui2:
        x = static_cast<uint16_t>(x);
        break;
    case vt_i4:
    case vt_int:
    // vt_error is stored as a signed 32-bit value, so hresults with the high bit set become
    // negative.
    case vt_error:
        x = static_cast<int32_t>(x);
        break;
    case vt_ui4:
    case vt_uint:
        x = static_cast<uint32_t>(x);
        break;
    // vt_i8, vt_ui8 and other types keep x as is; a vt_ui8 value above the int64 maximum keeps its
    // bit pattern.
    default:
        break;
    }
    v.i_ = x;
    return v;
}

variant variant::from_i4(int32_t x) {
    return from_int(vt_i4, x);
}
variant variant::from_i8(int64_t x) {
    return from_int(vt_i8, x);
}
variant variant::from_error(hresult x) {
    return from_int(vt_error, x);
}

variant variant::from_r8(double x) {
    variant v;
    v.vt_ = vt_r8;
    v.r_ = x;
    return v;
}

variant variant::from_r4(float x) {
    variant v;
    v.vt_ = vt_r4;
    v.r_ = x;
    return v;
}

variant variant::from_bool(bool x) {
    variant v;
    v.vt_ = vt_bool;
    v.i_ = x ? variant_true : variant_false;
    return v;
}

variant variant::from_bstr(std::wstring x) {
    variant v;
    v.vt_ = vt_bstr;
    v.s_ = std::move(x);
    return v;
}

variant variant::from_dispatch(idispatch_i* p) {
    variant v;
    v.vt_ = vt_dispatch;
    v.disp_ = p;
    // One add_ref covers both fields, which point at the same object.
    v.unk_ = p;
    if (p) p->add_ref();
    return v;
}

variant variant::from_unknown(iunknown_i* p) {
    variant v;
    v.vt_ = vt_unknown;
    v.unk_ = p;
    if (p) p->add_ref();
    return v;
}

variant variant::from_bytes(std::vector<uint8_t> bytes) {
    auto a = std::make_shared<safearray>();
    a->data = std::move(bytes);
    return from_array(std::move(a));
}

variant variant::from_array(std::shared_ptr<safearray> a) {
    variant v;
    // The array is always typed as bytes, whatever its contents.
    v.vt_ = vt_array | vt_ui1;
    v.a_ = std::move(a);
    return v;
}

bool equal_names(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        // Only ASCII letters fold, so "Name" equals "nAME" while other characters must match
        // exactly.
        if (x >= L'A' && x <= L'Z') x += 32;
        if (y >= L'A' && y <= L'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

std::wstring fold_name(std::wstring_view s) {
    std::wstring r(s);
    for (auto& c : r)
        if (c >= L'A' && c <= L'Z') c += 32;
    return r;
}

namespace {

bool is_integer_vt(uint16_t vt) {
    switch (vt) {
    case vt_i1:
    case vt_ui1:
    case vt_i2:
    case vt_ui2:
    case vt_i4:
    case vt_ui4:
    case vt_i8:
    case vt_ui8:
    case vt_int:
    case vt_uint:
        return true;
    default:
        return false;
    }
}

bool int_range(uint16_t vt, long double& lo, long double& hi) {
    switch (vt) {
    case vt_i1:
        lo = -128, hi = 127;
        return true;
    case vt_ui1:
        lo = 0, hi = 255;
        return true;
    case vt_i2:
        lo = -32768, hi = 32767;
        return true;
    case vt_ui2:
        lo = 0, hi = 65535;
        return true;
    case vt_i4:
    case vt_int:
        lo = -2147483648.0L, hi = 2147483647.0L;
        return true;
    case vt_ui4:
    case vt_uint:
        lo = 0, hi = 4294967295.0L;
        return true;
    case vt_i8:
        lo = -9223372036854775808.0L, hi = 9223372036854775807.0L;
        return true;
    case vt_ui8:
        lo = 0, hi = 18446744073709551615.0L;
        return true;
    default:
        return false;
    }
}

// The numeric value of a scalar variant; false for types without one.
bool numeric_of(const variant& v, long double& out, bool& integral) {
    // A vt_ui8 value is read back as unsigned from its bit pattern.
    integral = true;
    if (is_integer_vt(v.vt())) {
        out = v.vt() == vt_ui8 ? static_cast<long double>(static_cast<uint64_t>(v.int_value()))
                               : static_cast<long double>(v.int_value());
        return true;
    }
    switch (v.vt()) {
    case vt_empty:
        out = 0;
        return true;
    case vt_bool:
        // True reads as -1, so it converts to text as "-1" and to integers as -1.
        out = v.boolean() ? -1 : 0;
        return true;
    case vt_r4:
    case vt_r8:
        integral = false;
        out = v.r8();
        return true;
    default:
        return false;
    }
}

// Text to number: blanks around are allowed, the rest must be one number.
bool parse_number(const std::wstring& s, long double& out) {
    std::size_t b = 0, e = s.size();
    // Only spaces and tabs count as blanks.
    while (b < e && (s[b] == L' ' || s[b] == L'\t'))
        ++b;
    while (e > b && (s[e - 1] == L' ' || s[e - 1] == L'\t'))
        --e;
    if (b == e) return false;
    std::wstring t = s.substr(b, e - b);
    // The filter rejects hex, "inf", "nan" and thousands separators before wcstold, which would
    // otherwise accept some of them.
    for (wchar_t c : t)
        if (!((c >= L'0' && c <= L'9') || c == L'.' || c == L'-' || c == L'+' || c == L'e' ||
              c == L'E'))
            return false;
    wchar_t* end = nullptr;
    errno = 0;
    const long double v = std::wcstold(t.c_str(), &end);
    // The whole text must be consumed. "1.2.3" passes the filter but stops at the second dot, a
    // lone "-" parses nothing, and "1e999" sets ERANGE; all three fail.
    if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(v)) return false;
    out = v;
    return true;
}

std::wstring number_text(long double v, bool integral, uint16_t from_vt) {
    wchar_t buf[64];
    if (integral) {
        // vt_ui8 prints unsigned, so values above the int64 maximum print correctly.
        if (from_vt == vt_ui8)
            std::swprintf(buf, 64, L"%llu", static_cast<unsigned long long>(v));
        else
            std::swprintf(buf, 64, L"%lld", static_cast<long long>(v));
    } else if (from_vt == vt_r4) {
        // vt_r4 uses 7 significant digits and the others 15, so 0.1f prints "0.1" rather than its
        // float error digits.
        std::swprintf(buf, 64, L"%.7G", static_cast<double>(v));
    } else {
        std::swprintf(buf, 64, L"%.15G", static_cast<double>(v));
    }
    return buf;
}

hresult to_integer(variant& out, long double v, bool integral, uint16_t vt) {
    if (!integral) v = std::nearbyint(v); // rounds half to even, as automation does
    long double lo = 0, hi = 0;
    if (!int_range(vt, lo, hi)) return disp_e_badvartype;
    // The range check follows rounding: 255.5 rounds to 256 and overflows vt_ui1, while 254.5
    // becomes 254.
    if (v < lo || v > hi) return disp_e_overflow;
    if (vt == vt_ui8)
        out = variant::from_int(vt, static_cast<int64_t>(static_cast<uint64_t>(v)));
    else
        out = variant::from_int(vt, static_cast<int64_t>(v));
    return s_ok;
}

} // namespace

hresult change_type(variant& out, const variant& in, uint16_t vt) {
    // out and in may be the same variant, so a copy is converted instead.
    if (&out == &in) {
        variant copy(in);
        return change_type(out, copy, vt);
    }
    const uint16_t from = in.vt();
    if (from == vt) {
        // A same-type copy shares the source's safearray, as the copy constructor copies its
        // shared pointer.
        out = in;
        return s_ok;
    }
    if (from == vt_dispatch || from == vt_unknown) {
        // Either object kind becomes unknown with the same pointer, null included, without a
        // query.
        if (vt == vt_unknown) {
            out = variant::from_unknown(in.unknown());
            return s_ok;
        }
        if (!in.unknown()) return disp_e_typemismatch;
        if (vt == vt_dispatch) {
            void* p = nullptr;
            // query_interface's reference is released after from_dispatch has taken its own.
            const hresult hr = in.unknown()->query_interface(iid_idispatch, &p);
            if (failed(hr)) return disp_e_typemismatch;
            out = variant::from_dispatch(static_cast<idispatch_i*>(p));
            static_cast<idispatch_i*>(p)->release();
            return s_ok;
        }
        // Any other type goes through the object's value.
        variant d;
        if (from == vt_dispatch)
            d = in;
        else if (failed(change_type(d, in, vt_dispatch)))
            return disp_e_typemismatch;
        dispparams none;
        variant value;
        const hresult hr =
            d.dispatch()->invoke(dispid_value, iid_null, lcid_user_default, dispatch_propertyget,
                                 none, &value, nullptr, nullptr);
        if (failed(hr)) return hr;
        // Only one level of value property is read; a value that is itself an object is refused.
        if (value.vt() == vt_dispatch || value.vt() == vt_unknown) return disp_e_typemismatch;
        return change_type(out, value, vt);
    }
    // Any non-object source may become empty.
    if (vt == vt_empty) {
        out.clear();
        return s_ok;
    }
    if (from == vt_null) {
        if (vt == vt_null) {
            out = variant::null();
            return s_ok;
        }
        return disp_e_typemismatch;
    }
    if (vt == vt_null)
        return from == vt_empty ? (out = variant::null(), s_ok) : disp_e_typemismatch;
    // Arrays convert only to their own type, which returned above.
    if ((from & vt_array) || (vt & vt_array)) return disp_e_typemismatch;
    if (vt == vt_dispatch || vt == vt_unknown) {
        // An empty source becomes a null object pointer of the asked kind.
        if (from == vt_empty) {
            out = vt == vt_dispatch ? variant::from_dispatch(nullptr)
                                    : variant::from_unknown(nullptr);
            return s_ok;
        }
        return disp_e_typemismatch;
    }

    long double num = 0;
    bool integral = true;
    bool have_num = numeric_of(in, num, integral);
    if (from == vt_bstr) {
        if (vt == vt_bool) {
            // Other text for a bool target falls through to the number parse: "2" becomes true and
            // "0" false.
            if (equal_names(in.bstr(), L"true") || equal_names(in.bstr(), L"#true#")) {
                out = variant::from_bool(true);
                return s_ok;
            }
            if (equal_names(in.bstr(), L"false") || equal_names(in.bstr(), L"#false#")) {
                out = variant::from_bool(false);
                return s_ok;
            }
        }
        if (!parse_number(in.bstr(), num)) return disp_e_typemismatch;
        have_num = true;
        // Integral follows the value, so "3.0" skips rounding while " 2.5 " rounds to 2 for an
        // integer target.
        integral = std::floor(num) == num;
    }
    // Sources with no numeric value, such as vt_error, stop here.
    if (!have_num) return disp_e_badvartype; // vt_error and the like

    if (vt == vt_bstr) {
        // Empty becomes an empty text, while empty to a number target gives 0.
        if (from == vt_empty) {
            out = variant::from_bstr(L"");
            return s_ok;
        }
        // The text follows the source type: true gives "-1", and a vt_r4 value gets 7 digits.
        out = variant::from_bstr(number_text(num, integral, from));
        return s_ok;
    }
    if (vt == vt_bool) {
        // Any nonzero number is true, 0.1 included.
        out = variant::from_bool(num != 0);
        return s_ok;
    }
    if (vt == vt_r8) {
        out = variant::from_r8(static_cast<double>(num));
        return s_ok;
    }
    if (vt == vt_r4) {
        // Only magnitude is checked, so very small values become 0 or denormal floats rather than
        // failing.
        if (std::fabs(num) > std::numeric_limits<float>::max()) return disp_e_overflow;
        out = variant::from_r4(static_cast<float>(num));
        return s_ok;
    }
    // A number never becomes vt_error, though vt_error is integral.
    if (vt == vt_error) return disp_e_typemismatch;
    if (is_integer_vt(vt)) return to_integer(out, num, integral, vt);
    // Any remaining target type has no conversion here.
    return disp_e_badvartype;
}

} // namespace automation
