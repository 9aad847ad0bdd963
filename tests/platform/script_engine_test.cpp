/*
 * Drives the script engine through probe, a native object whose fourteen members are registered in
 * the program type library and which the fixture adds as the named item "window", collecting every
 * reported error through the error sink. The tests check that native members act as script
 * properties, that errors cross between script and native code both ways with their line, and that
 * interrupts, run-time limits and the Exit member end a run while the engine stays usable. Others
 * check that values, script objects and in-place UTF-8 text cross the boundary, and that native
 * wrappers and ActiveXObject instances go after garbage collection. The engine's UTF-16 text
 * helpers and heap_pool are tested alone.
 */
#include "platform/automation/class_registry.h"
#include "platform/automation/com_objects.h"
#include "platform/script_engine/engine.h"
#include "platform/script_engine/heap_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace automation;
using script_engine::engine;
using script_engine::script_error;

namespace {

// probe_i adds nothing to idispatch_i; it gives the probe its own interface type, whose type info
// is registered under iid_probe.
struct probe_i : idispatch_i {};
constexpr guid iid_probe{0x7E1F0101, 1, 2, {9, 9, 9, 9, 9, 9, 9, 9}};
// g_probes counts live probes, so a test sees when the engine lets one go; g_started lets another
// thread know that a script has begun.
std::atomic<int> g_probes{0};
std::atomic<bool> g_started{false};

// Each probe counts itself and loads the type info that maps its members to the handlers below;
// value, calls and kept are the state those handlers share.
struct probe : automation::idispatch<probe_i> {
    probe() {
        ++g_probes;
        load_type_info(program_type_library(), iid_probe);
    }
    ~probe() override { --g_probes; }
    int value = 0;
    int calls = 0;
    variant kept;
};

// Handlers receive the probe as an idispatch_i pointer; the cast goes down through probe_i to
// reach the probe.
probe* self_of(idispatch_i* d) {
    return static_cast<probe*>(static_cast<probe_i*>(d));
}

// A put converts its first argument to a 4-byte integer and refuses with a type mismatch whatever
// will not convert; any other kind of call returns the stored value.
hresult m_value(idispatch_i* d, uint16_t kind, dispparams& p, variant* r, excepinfo*) {
    if (kind == member_put) {
        variant v;
        if (failed(change_type(v, p.arg(0), vt_i4))) return disp_e_typemismatch;
        self_of(d)->value = v.i4();
    } else {
        *r = variant::from_i4(self_of(d)->value);
    }
    return s_ok;
}
hresult m_name(idispatch_i*, uint16_t, dispparams&, variant* r, excepinfo*) {
    *r = variant::from_bstr(L"probe");
    return s_ok;
}
hresult m_touch(idispatch_i* d, uint16_t, dispparams&, variant*, excepinfo*) {
    ++self_of(d)->calls;
    return s_ok;
}
// Raises a script error through the engine now running; the tests expect it to carry number 1001
// and source "qvel scripting".
hresult m_fail(idispatch_i*, uint16_t, dispparams&, variant*, excepinfo*) {
    return engine::current()->raise_script_error(L"no such <thing>");
}
hresult m_refuse(idispatch_i*, uint16_t, dispparams&, variant*, excepinfo*) {
    return e_invalidarg;
}
// Ends the current script thread with an excepinfo whose scode is e_abort;
// ExitIsNotCaughtEvenByFinally expects this description to reach the error sink and no catch or
// finally to run.
hresult m_exit(idispatch_i*, uint16_t, dispparams&, variant*, excepinfo*) {
    excepinfo ei;
    ei.source = L"qvel";
    ei.description = L"normal script exit";
    ei.scode = e_abort;
    return engine::current()->interrupt_script_thread(script_engine::scriptthreadid_current, &ei,
                                                      0);
}
// Keep stores its one argument and Give, bound also to Held, hands it back, so script values can
// travel to native code and return.
hresult m_keep(idispatch_i* d, uint16_t, dispparams& p, variant*, excepinfo*) {
    self_of(d)->kept = p.arg(0);
    return s_ok;
}
hresult m_give(idispatch_i* d, uint16_t, dispparams&, variant* r, excepinfo*) {
    *r = self_of(d)->kept;
    return s_ok;
}
hresult m_started(idispatch_i*, uint16_t, dispparams&, variant*, excepinfo*) {
    g_started = true;
    return s_ok;
}
hresult m_wide(idispatch_i*, uint16_t, dispparams&, variant* r, excepinfo*) {
    *r = variant::from_bstr(L"a\U0001F600b\u00e9");
    return s_ok;
}

// What a member that takes text in place saw: the text as the engine holds
// it ("-" when it was not to be had so) and the argument's value.
std::string g_seen_utf8;
variant g_seen_arg;
// Text is marked member_text_in_place: native_arg_utf8 gives argument 0 as the engine's own UTF-8
// bytes when it can, and in that case the argument itself arrives as an empty text, as the rows of
// TextTakenInPlaceOnlyWhereItIsUtf8AsItStands show.
hresult m_text(idispatch_i*, uint16_t, dispparams& p, variant*, excepinfo*) {
    std::string_view utf8;
    g_seen_utf8 = script_engine::native_arg_utf8(0, utf8) ? std::string(utf8) : "-";
    g_seen_arg = p.arg(0);
    return s_ok;
}

// Calls the kept value through its default member with no arguments, passing this member's result
// and excepinfo on, so an error thrown inside comes back as this member's failure; e_pointer when
// kept holds no dispatch object.
hresult m_call_kept(idispatch_i* d, uint16_t, dispparams&, variant* r, excepinfo* ei) {
    idispatch_i* f = self_of(d)->kept.dispatch();
    if (!f) return e_pointer;
    dispparams none;
    return f->invoke(dispid_value, iid_null, 0, dispatch_method, none, r, ei, nullptr);
}

// Calls the kept function and drops its failure, as a native caller may.
hresult m_call_kept_quietly(idispatch_i* d, uint16_t kind, dispparams& p, variant* r, excepinfo*) {
    excepinfo dropped;
    (void)m_call_kept(d, kind, p, r, &dropped);
    return s_ok;
}

// Each entry gives a member id, its script name, its kinds and its handler; the for-in in
// NativeObjectsAreJavaScriptObjects expects the names in this order.
const type_info probe_type{iid_probe,
                           L"iprobe",
                           {{1, L"Value", member_get | member_put, 0, 1, m_value},
                            {2, L"Name", member_get, 0, 0, m_name},
                            {3, L"Touch", member_method, 0, 0, m_touch},
                            {4, L"Fail", member_method, 0, 0, m_fail},
                            {5, L"Refuse", member_method, 0, 0, m_refuse},
                            {6, L"Exit", member_method, 0, 0, m_exit},
                            {7, L"Keep", member_method, 1, 1, m_keep},
                            {8, L"Give", member_method, 0, 0, m_give},
                            {9, L"Started", member_method, 0, 0, m_started},
                            {10, L"Wide", member_method, 0, 0, m_wide},
                            {11, L"CallKept", member_method, 0, 0, m_call_kept},
                            {12, L"Held", member_get, 0, 0, m_give},
                            {13, L"Text", member_method | member_text_in_place, 1, 1, m_text},
                            {14, L"CallKeptQuietly", member_method, 0, 0, m_call_kept_quietly}}};
// The comma expression adds the table during static initialization, before any test builds a probe
// that loads it, and leaves a flag for the fixture to check.
const bool probe_registered = (program_type_library().add(&probe_type), true);

// Truncates each wide character to one byte; used only in failure messages, where non-ASCII text
// may print wrong.
std::string cl_narrow(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

// Every test gets a new engine and a new probe added as the named item "window", whose members
// scripts also reach as bare names, and every reported error is appended to errors.
struct fixture : ::testing::Test {
    engine eng;
    automation::com_ptr<probe> window{new probe};
    std::vector<script_error> errors;

    fixture() {
        EXPECT_TRUE(probe_registered);
        eng.set_error_sink([this](const script_error& e) { errors.push_back(e); });
        EXPECT_EQ(eng.add_named_item(L"window", window.get(), true), s_ok);
    }
    // Reads a global variable of the script through its dispatch object.
    variant global(const std::wstring& name) {
        automation::com_ptr<idispatch_ex_i> d;
        EXPECT_EQ(eng.get_script_dispatch(d.put()), s_ok);
        variant r;
        EXPECT_EQ(dispatch_call(d.get(), name, dispatch_propertyget, {}, &r), s_ok) << name.c_str();
        return r;
    }
    // Converts through change_type, so a number or boolean global reads as its text.
    std::wstring text(const std::wstring& name) {
        variant t;
        EXPECT_EQ(change_type(t, global(name), vt_bstr), s_ok);
        return t.bstr();
    }
};

// Property names match regardless of case, as window.name, window.touch and 'touch' in window
// show; Value ends at 42 because the script puts 41 and then adds 1 through the bare name.
TEST_F(fixture, NativeObjectsAreJavaScriptObjects) {
    ASSERT_EQ(
        eng.parse_script_text(L"var keys = [];\n"
                              L"for (var k in window) keys.push(k);\n"
                              L"var joined = keys.join(',');\n"
                              L"window.Value = 41; Value = Value + 1;\n"
                              L"var name = window.name + ':' + Name;\n"
                              L"var has = ('touch' in window) + ',' + ('nothing' in window);\n"
                              L"Touch(); window.touch();\n"),
        s_ok);
    EXPECT_EQ(text(L"joined"),
              L"Value,Name,Touch,Fail,Refuse,Exit,Keep,Give,Started,Wide,CallKept,Held,Text,"
              L"CallKeptQuietly");
    EXPECT_EQ(window->value, 42);
    EXPECT_EQ(text(L"name"), L"probe:probe");
    EXPECT_EQ(text(L"has"), L"true,false");
    EXPECT_EQ(window->calls, 2);
    for (const auto& e : errors)
        ADD_FAILURE() << e.line << ": " << cl_narrow(e.description);
}

TEST_F(fixture, NativeErrorsAreCaughtByScripts) {
    ASSERT_EQ(eng.parse_script_text(L"var r1, r2;\n"
                                    L"try { Fail(); r1 = 'no'; } catch (e) { r1 = e.number + '|' + "
                                    L"e.source + '|' + e.message; }\n"
                                    L"try { window.Refuse(); } catch (e) { r2 = e.number; }\n"),
              s_ok);
    EXPECT_EQ(text(L"r1"), L"1001|qvel scripting|no such <thing>");
    // A native refusal reaches catch with its hresult as the number, e_invalidarg for Refuse.
    EXPECT_EQ(text(L"r2"), std::to_wstring(e_invalidarg));
    // Uncaught, the raised error ends the run with its line.
    errors.clear();
    EXPECT_EQ(eng.parse_script_text(L"var a = 1;\nFail();\n"), disp_e_exception);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 1001);
    EXPECT_EQ(errors[0].source, L"qvel scripting");
    EXPECT_EQ(errors[0].line, 2u);
    EXPECT_EQ(errors[0].line_text, L"Fail();");
}

// An exception thrown by a script function called from native code returns disp_e_exception with
// its message in the excepinfo, and is also reported with the line of the throw and that line's
// text.
TEST_F(fixture, ScriptErrorsReachNativeCallersWithTheirLine) {
    ASSERT_EQ(eng.parse_script_text(L"function main(a) {\n"
                                    L"  var x = a * 2;\n"
                                    L"  throw new Error('boom ' + x);\n"
                                    L"}\n"),
              s_ok);
    automation::com_ptr<idispatch_ex_i> d;
    ASSERT_EQ(eng.get_script_dispatch(d.put()), s_ok);
    variant r;
    excepinfo ei;
    EXPECT_EQ(dispatch_call(d.get(), L"main", dispatch_method, {variant::from_i4(21)}, &r, &ei),
              disp_e_exception);
    EXPECT_EQ(ei.description, L"boom 42");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].line, 3u);
    EXPECT_EQ(errors[0].description, L"boom 42");
    EXPECT_EQ(errors[0].line_text, L"  throw new Error('boom ' + x);");
    // A syntax error is reported with its line too.
    errors.clear();
    EXPECT_EQ(eng.parse_script_text(L"var ok = 1;\nvar = ;\n"), disp_e_exception);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].line, 2u);
    dispid id;
    EXPECT_EQ(dispatch_get_id(d.get(), L"nothing_here", &id), disp_e_unknownname);
}

// The stopper waits in 1 ms sleeps, up to 100000 of them, for Started to show the loop is running,
// then interrupts; the try inside the loop shows that a script catch does not stop the interrupt.
TEST_F(fixture, EndlessLoopIsInterruptedFromAnotherThread) {
    g_started = false;
    eng.set_run_time_limit(120000); // a broken interrupt fails the test instead of hanging it
    std::thread stopper([this] {
        for (int i = 0; i < 100000 && !g_started; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        eng.interrupt();
    });
    const hresult hr = eng.parse_script_text(
        L"Started(); var n = 0; while (true) { try { n++; } catch (e) {} }\n");
    stopper.join();
    EXPECT_EQ(hr, e_abort);
    EXPECT_TRUE(errors.empty()); // stopped by the interrupt, not by the limit
    // The engine stays usable: the next run goes through.
    EXPECT_EQ(eng.parse_script_text(L"var after = 5;"), s_ok);
    EXPECT_EQ(global(L"after").i4(), 5);
}

TEST_F(fixture, RunTimeLimitEndsALoop) {
    // Loops of script alone and loops around native members, which see the
    // clock at each return.
    const wchar_t* const loops[] = {
        L"for (;;) {}\n",
        L"for (;;) { Touch(); }\n",
        L"for (;;) { try { Touch(); } catch (e) {} }\n",
    };
    for (const wchar_t* loop : loops) {
        errors.clear();
        eng.set_run_time_limit(20);
        // A limit that never fires fails the row instead of hanging it.
        std::atomic<bool> done{false};
        // The watchdog waits about a minute in 1 ms steps and interrupts only if the run has not
        // ended; done, set right after the run, lets it finish early.
        std::thread stopper([this, &done] {
            for (int i = 0; i < 60000 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!done) eng.interrupt();
        });
        // A single report with the limit's message shows the limit ended the run, since an
        // interrupt reports nothing, as EndlessLoopIsInterruptedFromAnotherThread checks.
        EXPECT_EQ(eng.parse_script_text(loop), e_abort) << loop;
        done = true;
        stopper.join();
        ASSERT_EQ(errors.size(), 1u) << loop;
        EXPECT_EQ(errors[0].description, L"Script run time limit reached") << loop;
        // The limit is per run, not a state left behind: a later run under a
        // limit it cannot reach on a loaded machine works normally.
        eng.set_run_time_limit(60000);
        EXPECT_EQ(eng.parse_script_text(L"var quick = 1;"), s_ok) << loop;
    }
}

// Exit leaves x at 1 and Touch uncalled, so neither catch nor finally runs, yet the run itself
// returns s_ok rather than a failure code.
TEST_F(fixture, ExitIsNotCaughtEvenByFinally) {
    EXPECT_EQ(eng.parse_script_text(L"var x = 0;\n"
                                    L"function main() {\n"
                                    L"  try { x = 1; Exit(); x = 2; }\n"
                                    L"  catch (e) { x = 3; Touch(); }\n"
                                    L"  finally { x = 4; Touch(); }\n"
                                    L"  x = 5;\n"
                                    L"}\n"
                                    L"main();\n"),
              s_ok);
    EXPECT_EQ(global(L"x").i4(), 1);
    EXPECT_EQ(window->calls, 0);
    // The ending is reported with the information it carried.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].scode, e_abort);
    EXPECT_EQ(errors[0].description, L"normal script exit");
    // The next run works normally.
    EXPECT_EQ(eng.parse_script_text(L"x = 9; Touch();"), s_ok);
    EXPECT_EQ(global(L"x").i4(), 9);
    EXPECT_EQ(window->calls, 1);
}

// Keep and Give carry the script object out and back as the same object; a Uint8Array arrives as
// an array of unsigned bytes.
TEST_F(fixture, ValuesCrossBothWays) {
    ASSERT_EQ(eng.parse_script_text(L"var o = { n: 7, f: function (a) { return this.n + a; } };\n"
                                    L"Keep(o);\n"
                                    L"var same = Give() === o;\n"
                                    L"var w = Wide();\n"
                                    L"var wlen = w.length;\n"
                                    L"var bytes = new Uint8Array([1, 2, 255]);\n"),
              s_ok);
    EXPECT_EQ(global(L"same").boolean(), variant_true);
    EXPECT_EQ(global(L"wlen").i4(), 5); // the emoji counts two UTF-16 units
    EXPECT_EQ(global(L"w").bstr(), L"a\U0001F600b\u00e9");
    variant bytes = global(L"bytes");
    ASSERT_EQ(bytes.vt(), vt_array | vt_ui1);
    EXPECT_EQ(bytes.array()->data, (std::vector<uint8_t>{1, 2, 255}));

    // The script's object is a dispatch-ex object for native code.
    ASSERT_EQ(window->kept.vt(), vt_dispatch);
    idispatch_i* o = window->kept.dispatch();
    variant r;
    // Called as a method of o, f sees o as this, so 7 + 3 gives 10.
    EXPECT_EQ(dispatch_call(o, L"f", dispatch_method, {variant::from_i4(3)}, &r), s_ok);
    EXPECT_EQ(r.i4(), 10);
    EXPECT_EQ(dispatch_call(o, L"n", dispatch_propertyget, {}, &r), s_ok);
    EXPECT_EQ(r.i4(), 7);
    void* p = nullptr;
    ASSERT_EQ(o->query_interface(iid_idispatch_ex, &p), s_ok);
    auto* ex = static_cast<idispatch_ex_i*>(p);
    dispid id = dispid_startenum;
    std::vector<std::wstring> names;
    // Enumeration from dispid_startenum lists o's own properties in the order the literal defined
    // them.
    while (ex->get_next_disp_id(fdex_enum_all, id, &id) == s_ok) {
        std::wstring n;
        ex->get_member_name(id, &n);
        names.push_back(n);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"n", L"f"}));
    // fdex_name_ensure makes "added" exist so it has an id to put through; a property put names
    // dispid_propertyput as its one named argument.
    EXPECT_EQ(ex->get_disp_id(L"added", fdex_name_ensure, &id), s_ok);
    dispparams put = dispparams::of({variant::from_bstr(L"yes")});
    put.named.push_back(dispid_propertyput);
    EXPECT_EQ(ex->invoke_ex(id, 0, dispatch_propertyput, put, nullptr, nullptr, nullptr), s_ok);
    // Drops the reference query_interface added.
    ex->release();
    EXPECT_EQ(eng.parse_script_text(L"var added = o.added;"), s_ok);
    EXPECT_EQ(global(L"added").bstr(), L"yes");
    window->kept.clear();
}

// Rows run bare and through window. Text held as well-formed UTF-8 is handed over in place; text
// with a surrogate, and a number, are converted into the argument instead, and native_arg_utf8
// then gives nothing.
TEST_F(fixture, TextTakenInPlaceOnlyWhereItIsUtf8AsItStands) {
    struct row {
        const wchar_t* arg;
        const char* utf8;     // what native_arg_utf8 gives, "-" for nothing
        vartype vt;           // the argument's value as the member sees it
        const wchar_t* value; // its text when it is one
    } rows[] = {
        // Handed over unconverted: the value is an empty text.
        {L"'plain'", "plain", vt_bstr, L""},
        {L"'caf\u00e9 \u20ac'", "caf\xc3\xa9 \xe2\x82\xac", vt_bstr, L""},
        {L"''", "", vt_bstr, L""},
        // The engine keeps a pair of surrogates as two halves: converted.
        {L"'a\\uD83D\\uDE00'", "-", vt_bstr, L"a\U0001F600"},
        {L"'x\\uD800'", "-", vt_bstr, L"x\uFFFD"},
        {L"42", "-", vt_i4, nullptr},
    };
    for (const char* through : {"window.", ""})
        for (const row& r : rows) {
            // Both are reset before every run, so a row where Text is never called cannot pass on
            // the previous row's values.
            g_seen_utf8 = "?";
            g_seen_arg.clear();
            const std::wstring code =
                std::wstring(through, through + std::strlen(through)) + L"Text(" + r.arg + L");";
            ASSERT_EQ(eng.parse_script_text(code), s_ok) << cl_narrow(code);
            EXPECT_EQ(g_seen_utf8, r.utf8) << cl_narrow(code);
            EXPECT_EQ(g_seen_arg.vt(), r.vt) << cl_narrow(code);
            if (r.value) {
                EXPECT_EQ(g_seen_arg.bstr(), r.value) << cl_narrow(code);
            }
        }
    g_seen_arg.clear();
}

// ActiveXObject finds the ProgID regardless of case, 'test.probe' for 'Test.Probe', and an unknown
// one throws the message checked below. The probe is also held inside a self-referencing object,
// so it goes only once both globals are nulled and collect_garbage runs, bringing g_probes back to
// before.
TEST_F(fixture, ActiveXObjectCreatesRegisteredClassesReleasedAfterCollection) {
    static automation::com_factory<probe> factory(iid_probe);
    const guid clsid{0x7E1F0102, 5, 6, {1, 1, 2, 3, 5, 8, 13, 21}};
    uint32_t cookie = 0;
    ASSERT_EQ(register_class_object(clsid, L"Test.Probe", &factory, &cookie), s_ok);
    eng.enable_active_x_object();
    const int before = g_probes;
    ASSERT_EQ(eng.parse_script_text(
                  L"var p = new ActiveXObject('test.probe');\n"
                  L"p.Value = 3; var v = p.Value;\n"
                  L"var cycle = { self: null, p: p }; cycle.self = cycle;\n"
                  L"var missing;\n"
                  L"try { new ActiveXObject('No.Such'); } catch (e) { missing = e.message; }\n"),
              s_ok);
    EXPECT_EQ(global(L"v").i4(), 3);
    EXPECT_EQ(text(L"missing"), L"Automation server can't create object");
    EXPECT_EQ(g_probes, before + 1);
    for (const auto& e : errors)
        ADD_FAILURE() << e.line << ": " << cl_narrow(e.description);
    ASSERT_EQ(eng.parse_script_text(L"p = null; cycle = null;"), s_ok);
    eng.collect_garbage();
    EXPECT_EQ(g_probes, before);
    EXPECT_EQ(revoke_class_object(cookie), s_ok);
}

// held starts with the one reference kept holds. Two reads of Held give one wrapper with equal
// members, a later run meets it again, and after native code lets go the wrapper alone keeps the
// probe alive until the script drops a, b and t and garbage is collected.
TEST_F(fixture, NativeWrappersAreReusedWhileTheObjectLivesOnAndLetGoAfter) {
    const int before = g_probes;
    probe* held = new probe; // the variant's reference is its only one
    window->kept = variant::from_dispatch(held);
    // Read from a global property, as a page reads its webserver.
    ASSERT_EQ(eng.parse_script_text(L"var a = Held, b = Held;\n"
                                    L"var same = (a === b), fn = (a.Touch === b.Touch);\n"
                                    L"a.Touch(); b.Value = 5;\n"),
              s_ok);
    EXPECT_EQ(global(L"same").boolean(), variant_true);
    EXPECT_EQ(global(L"fn").boolean(), variant_true);
    EXPECT_EQ(held->calls, 1);
    EXPECT_EQ(held->value, 5);
    // A later run (a later request) meets the same wrapper.
    ASSERT_EQ(eng.parse_script_text(L"var again = (Held === a); var t = a.Touch; t();\n"), s_ok);
    EXPECT_EQ(global(L"again").boolean(), variant_true);
    EXPECT_EQ(held->calls, 2);
    // Let go by the native side: the script alone keeps it, and it still works.
    window->kept.clear();
    ASSERT_EQ(eng.parse_script_text(L"a.Touch(); var v = b.Value;\n"), s_ok);
    EXPECT_EQ(held->calls, 3);
    EXPECT_EQ(global(L"v").i4(), 5);
    EXPECT_EQ(g_probes, before + 1);
    ASSERT_EQ(eng.parse_script_text(L"a = null; b = null; t = null;\n"), s_ok);
    eng.collect_garbage();
    EXPECT_EQ(g_probes, before);
    for (const auto& e : errors)
        ADD_FAILURE() << e.line << ": " << cl_narrow(e.description);
}

TEST_F(fixture, ScriptErrorsPassThroughNativeCallsUnchanged) {
    // The script hands a function to native code, which calls it; the error
    // it throws reaches the script's catch as the same object.
    ASSERT_EQ(eng.parse_script_text(L"var mine = new TypeError('inner');\n"
                                    L"Keep(function () { throw mine; });\n"
                                    L"var same;\n"),
              s_ok);
    ASSERT_EQ(window->kept.vt(), vt_dispatch);
    automation::com_ptr<idispatch_ex_i> d;
    ASSERT_EQ(eng.get_script_dispatch(d.put()), s_ok);
    variant r;
    excepinfo ei;
    dispparams none;
    EXPECT_EQ(window->kept.dispatch()->invoke(dispid_value, iid_null, 0, dispatch_method, none, &r,
                                              &ei, nullptr),
              disp_e_exception);
    EXPECT_EQ(ei.description, L"inner");
    EXPECT_EQ(errors.size(), 1u); // called from outside any script: reported
    errors.clear();
    // Through CallKept inside a run, the error is not reported: the script's catch handles it.
    ASSERT_EQ(eng.parse_script_text(L"try { CallKept(); } catch (e) { same = (e === mine); }\n"),
              s_ok);
    EXPECT_EQ(global(L"same").boolean(), variant_true);
    EXPECT_TRUE(errors.empty());
    window->kept.clear();
}

// CallKeptQuietly swallows the TypeError; the next run's catch must see Fail's error rather than
// that stale one, and nothing is reported.
TEST_F(fixture, AnErrorDroppedByNativeCodeIsNotThrownByALaterRun) {
    ASSERT_EQ(eng.parse_script_text(L"Keep(function () { throw new TypeError('inner'); });\n"
                                    L"CallKeptQuietly(); var first = 'none';\n"),
              s_ok);
    ASSERT_EQ(eng.parse_script_text(L"try { Fail(); } catch (e) { first = e.message; }\n"), s_ok);
    EXPECT_EQ(text(L"first"), L"no such <thing>");
    EXPECT_TRUE(errors.empty());
    window->kept.clear();
}

// The engine's text is UTF-8 with a character outside the basic plane written as two encoded
// surrogate halves; engine_to_wide must pair them back into one character.
TEST(ScriptEngineText, Utf16AtTheBoundary) {
    const std::wstring s = L"x\U0001F600\u00e9\u20ac";
    const std::string e = script_engine::wide_to_engine(s);
    EXPECT_EQ(e.size(), 1u + 6u + 2u + 3u); // the emoji as two three-byte surrogates
    EXPECT_EQ(script_engine::engine_to_wide(e), s);
    // A lone surrogate and malformed bytes read as U+FFFD.
    EXPECT_EQ(script_engine::engine_to_wide("\xED\xA0\x80z"), L"\uFFFDz");
    EXPECT_EQ(script_engine::engine_to_wide("\xC0\xAF/"), L"\uFFFD/"); // an overlong "/"
}

// A byte beyond ASCII is found wherever it sits in a long text: in the
// first, a middle or the last of the wide looks, or in the bytes after them.
TEST(ScriptEngineText, EveryPlaceOfANonAsciiByteIsSeen) {
    // For each of 140 places the byte is first a lone 0x80, then the two bytes of é, which widen
    // to one character, so the wide text keeps 140 characters.
    for (std::size_t at = 0; at < 140; ++at) {
        SCOPED_TRACE(at);
        std::string text(140, 'a');
        text[at] = '\x80'; // a continuation byte alone: not UTF-8
        EXPECT_FALSE(script_engine::engine_text_is_utf8(text));
        text.replace(at, 1, "\xC3\xA9");
        EXPECT_TRUE(script_engine::engine_text_is_utf8(text));
        std::wstring wide(140, L'a');
        wide[at] = L'\u00e9';
        EXPECT_EQ(script_engine::engine_to_wide(text), wide);
    }
}

// A block's bytes survive every move between size classes and to and from
// the C library's sizes; one that fits its class stays where it is.
TEST(HeapPool, ReallocationKeepsTheBytesThatFit) {
    // stays means reallocate returns the same block, moves means a different one, and either makes
    // no claim. By the rows, 1100 and 1200 share a class that 1400 is beyond, and 4000 and 4096
    // share one.
    enum class place { stays, moves, either };
    struct row {
        std::size_t from, to;
        place where;
    } rows[] = {
        {1100, 1200, place::stays}, {1100, 1400, place::moves}, {2000, 1100, place::moves},
        {4000, 4096, place::stays}, {4000, 5000, place::moves}, {5000, 9000, place::either},
        {9000, 3000, place::moves}, {3000, 100, place::moves},  {100, 2000, place::moves},
        {10, 20, place::either},
    };
    script_engine::heap_pool pool;
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.from) + " -> " + std::to_string(r.to));
        auto* b = static_cast<unsigned char*>(pool.allocate(r.from));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 16, 0u);
        for (std::size_t i = 0; i < r.from; ++i)
            b[i] = static_cast<unsigned char>(i * 7 + 1);
        auto* m = static_cast<unsigned char*>(pool.reallocate(b, r.to));
        ASSERT_NE(m, nullptr);
        if (r.where != place::either) {
            EXPECT_EQ(m == b, r.where == place::stays);
        }
        for (std::size_t i = 0; i < std::min(r.from, r.to); ++i)
            ASSERT_EQ(m[i], static_cast<unsigned char>(i * 7 + 1)) << i;
        std::memset(m, 0xA5, r.to); // the whole new size is the caller's
        pool.free(m);
    }
    EXPECT_EQ(pool.reallocate(pool.allocate(40), 0), nullptr);
    EXPECT_EQ(pool.allocate(0), nullptr);
}

// A dropped block of 1 to 4 KiB serves the next one of its class; smaller
// ones are never kept, and the lists never hold more than their limit
// however much is dropped.
TEST(HeapPool, DroppedBlocksAreReusedWithinTheLimit) {
    script_engine::heap_pool pool;
    // The 1500-byte block comes back for 1400, so both fall in one class; 1000 is below the kept
    // range, so freeing ten such blocks leaves kept_bytes unchanged.
    void* a = pool.allocate(1500);
    pool.free(a);
    EXPECT_EQ(pool.allocate(1400), a);
    pool.free(a);
    pool.free(pool.allocate(4096));
    const std::size_t before = pool.kept_bytes();
    for (int i = 0; i < 10; ++i)
        pool.free(pool.allocate(1000));
    EXPECT_EQ(pool.kept_bytes(), before);
    // Freeing 200 blocks of 4096 fills the lists to within one block of kept_limit and never past
    // it.
    std::vector<void*> many;
    for (int i = 0; i < 200; ++i)
        many.push_back(pool.allocate(4096));
    for (void* b : many)
        pool.free(b);
    EXPECT_LE(pool.kept_bytes(), script_engine::heap_pool::kept_limit);
    EXPECT_GE(pool.kept_bytes(), script_engine::heap_pool::kept_limit - 4096);
}

} // namespace
