/*
 * Bridges engine C++ code to CPython. Errors are raised by setting Python's error indicator and
 * throwing ErrorSet, and Python objects are converted into C++ scalars and byte buffers. Declared
 * argument lists become Signature records that match vectorcall arguments to parameter slots.
 * Engine panics are printed to stderr and surface as a lazily created PanicException derived from
 * BaseException. Type specs, method tables and doc strings stay on the heap and are never freed,
 * so the pointers handed to CPython stay valid. A Module is constructed before its contents are
 * declared: it records the module for new functions and starts a declaration generation.
 */
#include "core.hpp"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

namespace py {

namespace {
// Created on the first panic and reused after that; it stays null after a failed creation, so the
// next panic tries again.
PyObject* g_panic_type = nullptr;
// Set by set_current_module; new_function binds functions to it, and while it is null they get no
// module.
PyObject* g_module = nullptr;

// Prefers the type's short name, then falls back to tp_name, which may carry a module prefix. Any
// error is cleared on the way, so building a message never leaves one set.
std::string type_name(PyObject* o) {
    Ref n = Ref::steal(PyType_GetName(Py_TYPE(o)));
    if (!n) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    const char* s = PyUnicode_AsUTF8(n.get());
    if (!s) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    return s;
}

// Deriving from BaseException keeps `except Exception` handlers from catching a panic.
PyObject* panic_type() {
    if (!g_panic_type) {
        g_panic_type = PyErr_NewExceptionWithDoc(
            "sc_dravik_engine.PanicException",
            "Raised when the engine stops on a violated precondition.", PyExc_BaseException, nullptr);
    }
    return g_panic_type;
}

// Newlines become spaces so each panic is a single stderr line, and the flush makes the line
// appear even if the process ends right after.
void report(const std::string& thread, const char* file, unsigned line, const char* msg) {
    std::string one(msg);
    for (char& c : one)
        if (c == '\n') c = ' ';
    if (file)
        std::fprintf(stderr, "sc_dravik_engine: panic on thread %s at %s:%u: %s\n", thread.c_str(), file,
                     line, one.c_str());
    else  // a failure of the C++ runtime carries no source location
        std::fprintf(stderr, "sc_dravik_engine: panic on thread %s: %s\n", thread.c_str(), one.c_str());
    std::fflush(stderr);
}

// Formats the calling thread's std::thread::id through an ostream; used for panics that carry no
// thread of their own.
std::string this_thread() {
    std::ostringstream s;
    s << std::this_thread::get_id();
    return s.str();
}

void set_panic_message(const char* msg) {
    PyObject* t = panic_type();
    if (!t) return;  // the error of the failed type creation stays set
    PyErr_SetString(t, msg);
}
}  // namespace

// Sets the error and always throws, so the caller never continues. With "replace", invalid UTF-8
// bytes turn into U+FFFD instead of failing the decode.
void raise(PyObject* type, const std::string& msg) {
    // Decoded with its length: a message may quote text that holds NUL characters.
    Ref text = Ref::check(PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace"));
    PyErr_SetObject(type, text.get());
    throw ErrorSet{};
}

// For example, an int passed where "bool" is expected gives "'int' object is not an instance of
// 'bool'".
void not_instance(PyObject* obj, const char* expected) {
    raise(PyExc_TypeError, "'" + type_name(obj) + "' object is not an instance of '" + expected + "'");
}

void set_panic(const engine::Panic& p) {
    const char* file = p.where.file_name();
    // "/x/y/engine/src/a.cpp" becomes "engine/src/a.cpp", "/tmp/a.cpp" becomes "a.cpp", and a name
    // with no slash is kept whole.
    if (const char* slash = std::strrchr(file, '/')) {
        // Keep the path from the source tree's top on.
        if (const char* top = std::strstr(file, "engine/")) file = top;
        else file = slash + 1;
    }
    report(p.thread, file, p.where.line(), p.what());
    set_panic_message(p.what());
}

// For failures with no source location; they are tagged with the calling thread.
void set_panic_text(const char* msg) {
    report(this_thread(), nullptr, 0, msg);
    set_panic_message(msg);
}

// Unlike raise, this only sets the error and does not throw. If the decode fails, the decode error
// stays set instead.
void set_value_error(const std::string& msg) {
    PyObject* text = PyUnicode_DecodeUTF8(msg.data(), static_cast<Py_ssize_t>(msg.size()), "replace");
    if (!text) return;
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
}

// ---------------------------------------------------------------- conversions

double load_f64(PyObject* o) {
    // -1.0 is also a valid float, so only PyErr_Occurred tells a failure apart.
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) raise_set();
    return d;
}

// Exact ints convert directly; anything else goes through __index__, so a float is refused with
// TypeError and a negative value gives OverflowError.
uint64_t load_u64(PyObject* o) {
    if (PyLong_Check(o)) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(o);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_set();
        return v;
    }
    Ref idx = Ref::check(PyNumber_Index(o));
    const unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_set();
    return v;
}

int64_t load_i64(PyObject* o) {
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) raise_set();
    return v;
}

// The range check comes after the conversion: with lo 0 and hi 255, an input of 300 converts to a
// long and then raises OverflowError.
long load_long_in(PyObject* o, long lo, long hi) {
    const long v = PyLong_AsLong(o);
    if (v == -1 && PyErr_Occurred()) raise_set();
    if (v < lo || v > hi) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return v;
}

// Accepts only the True and False singletons and NumPy's bool scalar, matched by type name under
// either spelling. An int such as 1 is refused.
bool load_bool(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False) return false;
    const char* tn = Py_TYPE(o)->tp_name;
    if (std::strcmp(tn, "numpy.bool_") == 0 || std::strcmp(tn, "numpy.bool") == 0) {
        const int r = PyObject_IsTrue(o);
        if (r < 0) raise_set();
        return r != 0;
    }
    // not_instance always throws, so control never reaches the end of the function.
    not_instance(o, "bool");
}

// Returns the expected length, used only as a size hint. A str is refused even though it is a
// sequence.
Py_ssize_t sequence_hint(PyObject* o) {
    if (PyUnicode_Check(o)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(o)) not_instance(o, "Sequence");
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) {
        // Only a hint: a failed __len__ is ignored, but not an interrupt or an exit.
        if (PyErr_ExceptionMatches(PyExc_OverflowError) || !PyErr_ExceptionMatches(PyExc_Exception))
            raise_set();
        PyErr_Clear();
        return 0;
    }
    return n;
}

// Copies the bytes of a bytes or bytearray. It returns false for any other type, so the caller can
// take another route.
bool load_u8_buffer(PyObject* o, std::vector<uint8_t>& out) {
    if (PyBytes_Check(o)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
        out.assign(p, p + PyBytes_GET_SIZE(o));
        return true;
    }
    if (PyByteArray_Check(o)) {
        const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o));
        out.assign(p, p + PyByteArray_GET_SIZE(o));
        return true;
    }
    return false;
}

void tuple_length_error(std::size_t want, Py_ssize_t got) {
    raise(PyExc_ValueError, "expected tuple of length " + std::to_string(want) +
                                ", but got tuple of length " + std::to_string(got));
}

// ---------------------------------------------------------------- declarations

const char* keep(std::string s) { return (new std::string(std::move(s)))->c_str(); }

namespace {
// Starts at 1 and is bumped once per Module construction; set_signature compares against it to
// tell duplicates from re-imports.
unsigned g_generation = 1;
}

void begin_declarations() { ++g_generation; }

void bad_declaration(const std::string& where, const std::string& why) {
    raise(PyExc_SystemError, where + ": " + why);
}

void check_arity(const std::string& where, std::size_t names, std::size_t params) {
    if (names != params)
        bad_declaration(where, "the declaration names " + std::to_string(names) + " parameter" +
                                   (names == 1 ? "" : "s") + " but the callable takes " +
                                   std::to_string(params));
}

void refuse_default(const Signature& sig, std::size_t i, const char* why) {
    bad_declaration(sig.full_name, std::string("the default of '") + sig.cnames[i] + "' " + why);
}

// Takes ownership of sig. The same slot filled twice in one generation is a duplicate declaration
// and raises SystemError. A slot filled in an earlier generation means the module body ran again:
// the new sig is dropped and the old one is re-stamped. For example, import one fills the slot in
// generation 2; a re-import bumps to 3 and stamps the slot 3, so a second declaration in that run
// is still caught.
void set_signature(Signature*& slot, Signature* sig) {
    sig->generation = g_generation;
    if (slot) {
        if (slot->generation == g_generation) {
            // Both names are copied before sig is deleted, because second points into sig.
            const std::string first = slot->full_name, second = sig->full_name;
            delete sig;
            bad_declaration(second, "its callable is already declared as " + first);
        }
        // The module body ran before in this process (a re-import): keep the first data.
        slot->generation = g_generation;
        delete sig;
        return;
    }
    slot = sig;
}

// Value and Required kinds give an empty Ref, so their defaults stay null in the signature.
static Ref default_object(const Arg& a) {
    switch (a.kind) {
        case Arg::Kind::Int: return Ref::check(PyLong_FromLongLong(a.i));
        case Arg::Kind::UInt: return Ref::check(PyLong_FromUnsignedLongLong(a.u));
        case Arg::Kind::Float: return Ref::check(PyFloat_FromDouble(a.d));
        case Arg::Kind::Bool: return Ref::borrow(a.i ? Py_True : Py_False);
        case Arg::Kind::None: return Ref::borrow(Py_None);
        case Arg::Kind::Str: return Ref::check(PyUnicode_FromString(a.s));
        default: return Ref();
    }
}

// Names are interned so that match can first compare keyword keys by pointer.
Signature* make_signature(std::string full_name, const std::vector<Arg>& args) {
    auto* sig = new Signature;
    sig->full_name = std::move(full_name);
    for (const Arg& a : args) {
        PyObject* name = PyUnicode_InternFromString(a.name);
        if (!name) raise_set();
        sig->names.push_back(name);
        sig->cnames.push_back(a.name);
        sig->defaults.push_back(default_object(a).release());
        sig->optional.push_back(a.kind != Arg::Kind::Required);
        if (a.kind == Arg::Kind::Required) ++sig->required;
    }
    return sig;
}

// Builds the "name(params)\n--\n\n" header that CPython reads as a text signature from the start
// of a doc string. For example, a required a and b=2 give "f(a, b=2)\n--\n\n".
std::string signature_text(const std::string& name, const std::vector<Arg>& args, bool method) {
    std::string s = name + "(";
    bool first = true;
    if (method) {
        s += "$self";
        first = false;
    }
    for (const Arg& a : args) {
        if (!first) s += ", ";
        first = false;
        s += a.name;
        if (a.kind == Arg::Kind::Required) continue;
        s += "=";
        if (a.kind == Arg::Kind::Str) {
            s += std::string("\"") + a.s + "\"";
            continue;
        }
        // Negative numbers and empty-value defaults are shown as "...".
        const bool negative = (a.kind == Arg::Kind::Int && a.i < 0) ||
                              (a.kind == Arg::Kind::Float && std::signbit(a.d));
        if (a.kind == Arg::Kind::Value || negative) {
            s += "...";
            continue;
        }
        Ref obj = default_object(a);
        Ref text = Ref::check(PyObject_Repr(obj.get()));
        const char* t = PyUnicode_AsUTF8(text.get());
        if (!t) raise_set();
        s += t;
    }
    return s + ")\n--\n\n";
}

// ['a'] gives "'a'", ['a','b'] gives "'a' and 'b'", and ['a','b','c'] gives "'a', 'b', and 'c'".
static std::string quoted_list(const std::vector<const char*>& names) {
    std::string s;
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) {
        s += "'";
        s += names[i];
        s += "'";
        if (n == 2 && i == 0) s += " and ";
        else if (n > 2 && i + 2 < n) s += ", ";
        else if (n > 2 && i + 2 == n) s += ", and ";
    }
    return s;
}

// Fills slots[0..np) with borrowed references from a vectorcall layout: positional values, then
// one value per entry of kwnames. An optional parameter with a null default is left null.
void match(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
           PyObject** slots) {
    const std::size_t np = sig.names.size();
    const std::size_t given = static_cast<std::size_t>(nargs);
    if (!kwnames && given <= np) {  // the common call: arguments by position, defaults after
        std::size_t i = 0;
        for (; i < given; ++i) slots[i] = args[i];
        for (; i < np; ++i) {
            if (!sig.optional[i]) break;
            slots[i] = sig.defaults[i];
        }
        // A required parameter that is not supplied stops the fast path, and the full path below
        // then reports it as missing.
        if (i == np) return;
    }
    // For example, with 1 required, 3 declared and 4 given: "f takes from 1 to 3 positional
    // arguments but 4 were given".
    if (given > np) {
        const char* verb = given == 1 ? "was" : "were";
        std::string msg = sig.full_name + " takes ";
        if (sig.required == np) msg += std::to_string(np);
        else msg += "from " + std::to_string(sig.required) + " to " + std::to_string(np);
        msg += " positional arguments but " + std::to_string(given) + " " + verb + " given";
        raise(PyExc_TypeError, msg);
    }
    for (std::size_t i = 0; i < np; ++i) slots[i] = i < given ? args[i] : nullptr;
    // Keyword use is tracked in a stack bitmap for up to 64 parameters and in a heap vector beyond
    // that.
    bool filled_kw[64] = {};
    std::vector<bool> filled_kw_big;
    const bool big = np > 64;
    if (big) filled_kw_big.assign(np, false);
    if (kwnames) {
        const Py_ssize_t nk = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            std::size_t idx = np;
            // A pointer comparison catches keys that are interned like the declared names.
            for (std::size_t i = 0; i < np; ++i) {
                if (sig.names[i] == key) { idx = i; break; }
            }
            if (idx == np) {
                // Keys that are not interned are compared by value.
                for (std::size_t i = 0; i < np; ++i) {
                    const int eq = PyUnicode_Compare(sig.names[i], key);
                    if (eq == -1 && PyErr_Occurred()) raise_set();
                    if (eq == 0) { idx = i; break; }
                }
            }
            if (idx == np) {
                // Quoted as the object it is: a name may hold NUL or lone surrogates.
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                             sig.full_name.c_str(), key);
                throw ErrorSet{};
            }
            // A parameter counts as filled if it was given by position or by an earlier keyword.
            const bool already = idx < given || (big ? filled_kw_big[idx] : filled_kw[idx]);
            if (already)
                raise(PyExc_TypeError, sig.full_name + " got multiple values for argument '" +
                                           sig.cnames[idx] + "'");
            if (big) filled_kw_big[idx] = true;
            else filled_kw[idx] = true;
            slots[idx] = args[nargs + k];
        }
    }
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < np; ++i) {
        if (slots[i]) continue;
        // An optional parameter whose default is null stays null, for the callee to handle.
        if (sig.defaults[i]) slots[i] = sig.defaults[i];
        else if (!sig.optional[i]) missing.push_back(sig.cnames[i]);
    }
    if (!missing.empty()) {
        raise(PyExc_TypeError, sig.full_name + " missing " + std::to_string(missing.size()) +
                                   " required positional " +
                                   (missing.size() == 1 ? "argument" : "arguments") + ": " +
                                   quoted_list(missing));
    }
}

// Prefixes a TypeError from converting an argument with "argument 'name': " and keeps the original
// exception as __cause__. Any other exception is re-thrown unchanged.
void rethrow_named(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw ErrorSet{};
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    // Attaching the traceback to the normalized value lets the cause keep it.
    if (tb) PyException_SetTraceback(v, tb);
    Ref cause = Ref::steal(v);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    Ref text = Ref::check(PyObject_Str(cause.get()));
    Ref msg = Ref::check(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    Ref err = Ref::check(PyObject_CallOneArg(PyExc_TypeError, msg.get()));
    PyException_SetCause(err.get(), cause.release());
    PyErr_SetObject(PyExc_TypeError, err.get());
    throw ErrorSet{};
}

// Lays a tuple-and-dict call out the way match expects: positional items, then keyword values in
// dict order with their keys in kwnames. Items are borrowed, so args and kwargs must outlive the
// KwCall.
KwCall::KwCall(PyObject* args, PyObject* kwargs) {
    nargs = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < nargs; ++i) items.push_back(PyTuple_GET_ITEM(args, i));
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = Ref::check(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), k++, key);
            items.push_back(value);
        }
    }
}

// Raises on the first name that fails to intern; names already interned are kept.
std::vector<PyObject*> intern_all(std::initializer_list<const char*> keys) {
    std::vector<PyObject*> out;
    for (const char* k : keys) {
        PyObject* s = PyUnicode_InternFromString(k);
        if (!s) raise_set();
        out.push_back(s);
    }
    return out;
}

// Appends the doc, plus method and getset tables with sentinel entries. A type without a tp_new
// slot gets DISALLOW_INSTANTIATION, so Python code cannot create instances.
PyObject* build_type(const std::string& name, const std::string& doc, std::size_t basicsize,
                     std::vector<PyType_Slot> slots, std::vector<PyMethodDef> methods,
                     std::vector<PyGetSetDef> getsets) {
    bool has_new = false;
    for (const auto& s : slots) has_new |= s.slot == Py_tp_new;
    slots.push_back({Py_tp_doc, const_cast<char*>(keep(doc))});
    if (!methods.empty()) {
        methods.push_back({nullptr, nullptr, 0, nullptr});
        slots.push_back({Py_tp_methods, (new std::vector<PyMethodDef>(std::move(methods)))->data()});
    }
    if (!getsets.empty()) {
        getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        slots.push_back({Py_tp_getset, (new std::vector<PyGetSetDef>(std::move(getsets)))->data()});
    }
    slots.push_back({0, nullptr});
    auto* kept = new std::vector<PyType_Slot>(std::move(slots));
    // The spec's name has a dotted prefix, and CPython takes everything before the last dot as the
    // type's __module__.
    auto* sig = new PyType_Spec{keep("sc_dravik_engine.sc_dravik_engine." + name),
                                 static_cast<int>(basicsize), 0,
                                 static_cast<unsigned>(
                                 Py_TPFLAGS_DEFAULT | (has_new ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION)),
                                 kept->data()};
    return PyType_FromSpec(sig);
}

// The function's __module__ is the current module's name, or None when no module is set.
Ref new_function(PyMethodDef* def) {
    Ref modname;
    if (g_module) modname = Ref::check(PyModule_GetNameObject(g_module));
    return Ref::check(PyCFunction_NewEx(def, g_module, modname.get()));
}

// Must run before any declaration in the module body, since set_signature's duplicate check relies
// on the new generation.
Module::Module(PyObject* m) : m_(m) {
    set_current_module(m);
    begin_declarations();
}

// __all__ is created on the first add, and names are appended in the order they are added.
void Module::add(const char* name, Ref obj) {
    if (!all_) {
        all_ = Ref::check(PyList_New(0));
        if (PyModule_AddObjectRef(m_, "__all__", all_.get()) < 0) raise_set();
    }
    Ref key = Ref::check(PyUnicode_FromString(name));
    if (PyList_Append(all_.get(), key.get()) < 0) raise_set();
    if (PyObject_SetAttr(m_, key.get(), obj.get()) < 0) raise_set();
}

void set_current_module(PyObject* m) { g_module = m; }

}  // namespace py
