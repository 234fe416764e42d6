// A second block on Box, registered from another file: blocks merge.
#include "testing_classes.h"

namespace korvel::py::testing {
namespace {

Ref box_doubled(PyObject* self) {
    return float_to_py(2.0 * borrow<BoxPayload>(self, Box)->value);
}

Ref box_label_upper(PyObject* self) {
    std::string s = borrow<BoxPayload>(self, Box)->label;
    for (char& ch : s)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return str_to_py(s);
}

const Block extra_block(Box, {
    method<box_doubled>("doubled", "doubled()\n--\n\nTwice the value."),
    getter<box_label_upper>("shout"),
});

}  // namespace
}  // namespace korvel::py::testing
