// Module entry point (placeholder until the module frame lands).
#include <Python.h>

static PyModuleDef korvel_module = {PyModuleDef_HEAD_INIT, "_korvel", "", 0,
                                    nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__korvel(void) {
    PyObject* m = PyModule_Create(&korvel_module);
    if (!m) return nullptr;
    if (PyModule_AddStringConstant(m, "__version__", "0.3.1") < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    PyObject* all = Py_BuildValue("[s]", "__version__");
    if (!all || PyModule_AddObject(m, "__all__", all) < 0) {
        Py_XDECREF(all);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
