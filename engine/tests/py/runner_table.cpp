// A test-only extension module: every row of the network runner's model table, which the
// module shows only in part (supported_models() leaves some rows out). rows() gives (name,
// second name, name listed as) for each row in table order, None where a row has no such name.
#include <Python.h>

#include <tuple>

#include "network_runner.hpp"

namespace {

bool append_row(PyObject* list, const char* name, const char* long_name, const char* listed_as) {
    PyObject* row = Py_BuildValue("(zzz)", name, long_name, listed_as);
    if (!row) return false;
    const int failed = PyList_Append(list, row);
    Py_DECREF(row);
    return failed == 0;
}

PyObject* rows(PyObject*, PyObject*) {
    PyObject* out = PyList_New(0);
    if (!out) return nullptr;
    const bool ok = std::apply(
        [out](const auto&... m) { return (append_row(out, m.name, m.long_name, m.listed_as) && ...); },
        network_runner::kModels);
    if (!ok) {
        Py_DECREF(out);
        return nullptr;
    }
    return out;
}

PyMethodDef methods[] = {
    {"rows", &rows, METH_NOARGS, "rows()\n--\n\nThe rows of the network runner's model table."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_sc_runner_table", nullptr, 0, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__sc_runner_table() {
    return PyModuleDef_Init(&definition);
}
