// Python class SpecBuilder: construction by name through the process's
// template registry, from a file, and the list of library templates.
#include "spec_builder.h"

#include "spec_builder/library.h"

namespace korvel::py {

Ref new_spec_builder_object(spec_builder::SpecBuilder builder) {
    return new_object(cls::SpecBuilder, std::move(builder));
}

namespace {

using spec_builder::SpecRegistry;

Ref spec_builder_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SpecBuilder", "__new__", 1, {"name"}};
    Args a(p, args, kwargs);
    const std::string name = a.str(0);
    return new_object(cls::SpecBuilder, unwrap(SpecRegistry::global().builder(name)));
}

Ref spec_builder_from_file(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SpecBuilder", "from_file", 1, {"path"}};
    Args a(p, args, kwargs);
    const std::string path = a.str(0);
    SpecRegistry::global();
    return new_spec_builder_object(spec_builder::SpecBuilder{unwrap(spec_builder::spec_from_file(path)), {}, {}});
}

Ref spec_builder_available() {
    SpecRegistry::global();
    return string_list_to_py(spec_builder::library_spec_names());
}

const Block spec_builder_block(cls::SpecBuilder, {
    constructor<spec_builder_new>(),
    static_method<spec_builder_from_file>("from_file",
                                          "from_file(path)\n--\n\nLoad a specification template from a TOML file."),
    static_method<spec_builder_available>("available",
                                          "available()\n--\n\nThe names of every specification in the library."),
});

}  // namespace
}  // namespace korvel::py
