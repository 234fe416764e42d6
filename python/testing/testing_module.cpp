// _korvel_testing: a private module that exercises the binding layer through
// a few small classes and functions. Built beside _korvel for the tests only.
#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>

#include "binding.h"
#include "formula/formula.h"
#include "gpu/sampling_kernel.h"
#include "optim/bounds.h"
#include "optim/simplex_testing.h"
#include "synthesis/branch_bound.h"
#include "testing_classes.h"

namespace korvel::py::testing {

// The five definitions are constinit, so they hold their values before any dynamic initializer
// runs. The Block objects here and in testing_extra.cpp can therefore name a class whichever file
// is initialized first. Box alone is declared in testing_classes.h, because the second file adds
// to it.
constinit ClassDef Box{"Box", Kind::Mutable, "Box(value=0.0)", "A mutable test box."};
constinit ClassDef Pair{"Pair", Kind::Result, nullptr, "An immutable test result."};
constinit ClassDef Pinned{"Pinned", Kind::ThreadBound, "Pinned()", "A thread-bound test object.",
                          "_korvel_testing::Pinned"};
// No block here adds members to Plain. Instances come only from fn_new_plain, which uses a bare
// double as the payload.
constinit ClassDef Plain{"Plain", Kind::Mutable, nullptr, "A class without constructor."};
// PyInit__korvel_testing leaves Broken out on purpose: a failed build there would fail the whole
// import. Only fn_build_broken and fn_new_broken reach it, on request.
constinit ClassDef Broken{"Broken", Kind::Mutable, nullptr, "A class whose blocks clash."};

namespace {

// ---- Box -------------------------------------------------------------------
Ref box_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Box", "__new__", 0, {"value"}};
    Args a(p, args, kwargs);
    BoxPayload box;
    // The argument is optional, so Box() holds 0.0. The other fields keep the defaults of
    // BoxPayload and can be changed only through the settings in box_block.
    box.value = a.f64(0, 0.0);
    return new_object(Box, std::move(box));
}

Ref box_read(PyObject* self) {
    return float_to_py(borrow<BoxPayload>(self, Box)->value);
}

Ref box_write(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Box", "write", 1, {"value"}};
    Args a(p, args, kwargs);
    // The exclusive borrow is taken before the argument is converted, so a conflict is reported
    // ahead of a bad value. If the conversion throws, the assignment is never reached and the old
    // value stays.
    auto box = borrow_mut<BoxPayload>(self, Box);
    box->value = a.f64(0);
    return none_to_py();
}

// Calls fn() while holding a borrow of self: the only way a conflict arises.
Ref box_read_during(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Box", "read_during", 1, {"fn"}};
    Args a(p, args, kwargs);
    // The guard needs a name even though nothing reads it: a temporary would give the borrow back
    // before fn runs. Since the borrow is shared, fn may call read() on this box, but write()
    // conflicts.
    auto box = borrow<BoxPayload>(self, Box);
    return Ref::checked(PyObject_CallFunctionObjArgs(a.object(0), nullptr));
}

Ref box_write_during(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Box", "write_during", 1, {"fn"}};
    Args a(p, args, kwargs);
    // Here the borrow held across the call is exclusive, so even a plain read() of this box inside
    // fn conflicts.
    auto box = borrow_mut<BoxPayload>(self, Box);
    return Ref::checked(PyObject_CallFunctionObjArgs(a.object(0), nullptr));
}

// Reads another box (shared) into this one (exclusive).
Ref box_copy_from(PyObject* self, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Box", "copy_from", 1, {"other"}};
    Args a(p, args, kwargs);
    // The exclusive borrow comes first and both guards live to the end of the function. Copying a
    // box from itself therefore asks for a shared borrow of an object already held exclusively,
    // which is a conflict and not a silent no-op.
    auto mine = borrow_mut<BoxPayload>(self, Box);
    auto other = a.borrow<BoxPayload>(0, Box);
    mine->value = other->value;
    return none_to_py();
}

Ref box_repr(PyObject* self) {
    auto b = borrow<BoxPayload>(self, Box);
    // std::to_string prints six decimals, so 1.5 gives "Box(1.500000)" and 1e-9 gives
    // "Box(0.000000)". The text is not a round-trip form of the value.
    return str_to_py("Box(" + std::to_string(b->value) + ")");
}

Py_ssize_t box_len(PyObject* self) {
    // The length is the count setting and has nothing to do with value. Neither block on Box
    // defines a truth slot, so Python also uses the length for truth: a new box, with count 0, is
    // false.
    return static_cast<Py_ssize_t>(borrow<BoxPayload>(self, Box)->count);
}

bool box_contains(PyObject* self, PyObject* item) {
    // The match is exact floating-point equality: 0.1 + 0.2 is not in a box holding 0.3, and NaN
    // is not found even in a box holding NaN.
    return extract_float(item) == borrow<BoxPayload>(self, Box)->value;
}

Ref box_add(PyObject* a, PyObject* b) {
    // Python calls the addition slot with the operands in source order, so the box may be on
    // either side: Box(2) + 3 and 3 + Box(2) both arrive here and give 5.0. With two boxes this
    // first branch wins and b goes to extract_float.
    if (is_instance(a, Box)) return float_to_py(borrow<BoxPayload>(a, Box)->value + extract_float(b));
    if (is_instance(b, Box)) return float_to_py(extract_float(a) + borrow<BoxPayload>(b, Box)->value);
    return not_implemented();
}

Ref box_pow(PyObject* a, PyObject* b) {
    // Only a box on the left is handled; for 2 ** box the NotImplemented result hands the decision
    // back to Python.
    if (!is_instance(a, Box)) return not_implemented();
    // The operands are returned as a pair instead of a power, which shows what the slot received:
    // Box(2) ** 3 gives (2.0, 3.0).
    return tuple_to_py(float_to_py(borrow<BoxPayload>(a, Box)->value), float_to_py(extract_float(b)));
}

// self - other, and other - self through the reflected form.
Ref box_sub(PyObject* self, PyObject* other) {
    // Text is declined before extract_float can raise on it, so Python goes on with its own
    // operator protocol.
    if (PyUnicode_Check(other)) return not_implemented();
    // The other operand may be a box or a number: Box(5) - Box(2) and Box(5) - 2 both give 3.0.
    // Its borrow ends with this statement, before self is borrowed.
    double o = is_instance(other, Box) ? borrow<BoxPayload>(other, Box)->value : extract_float(other);
    return float_to_py(borrow<BoxPayload>(self, Box)->value - o);
}
Ref box_rsub(PyObject* self, PyObject* other) {
    // self is the right-hand operand here, so the subtraction is turned round: 10 - Box(4) gives
    // 6.0.
    return float_to_py(extract_float(other) - borrow<BoxPayload>(self, Box)->value);
}
Ref box_and(PyObject* self, PyObject* other) {
    // Both borrows last until the end of the expression. They are shared, so box & box works on a
    // single object. The result is the product: Box(2) & Box(3) gives 6.0.
    return float_to_py(borrow<BoxPayload>(self, Box)->value * borrow<BoxPayload>(other, Box)->value);
}

Ref box_kind() {
    return str_to_py("static");
}

// This object is built while the library is loaded, before PyInit__korvel_testing runs, and so is
// the block in testing_extra.cpp. Both are thus in place when build_class(Box) runs. The mode
// setting also names cls::TimeMode, the Python enum its values are exchanged as.
const Block box_block(Box, {
    constructor<box_new>(),
    method<box_read>("read", "read()\n--\n\nThe value."),
    method<box_write>("write", "write(value)\n--\n\nSets the value."),
    method<box_read_during>("read_during", "read_during(fn)\n--\n\n"),
    method<box_write_during>("write_during", "write_during(fn)\n--\n\n"),
    method<box_copy_from>("copy_from", "copy_from(other)\n--\n\n"),
    static_method<box_kind>("kind", nullptr),
    slot<Py_tp_repr, box_repr>(),
    slot<Py_mp_length, box_len>(),
    slot<Py_sq_contains, box_contains>(),
    slot<Py_nb_add, box_add>(),
    slot<Py_nb_power, box_pow>(),
    reflected_operator<Py_nb_subtract, Box, box_sub, box_rsub>(),
    class_operator<Py_nb_and, Box, box_and>(),
    setting<&BoxPayload::value>("value"),
    setting<&BoxPayload::count>("count"),
    setting<&BoxPayload::label>("label"),
    setting<&BoxPayload::small>("small"),
    setting<&BoxPayload::mode>("mode", cls::TimeMode),
});

// ---- Pair ------------------------------------------------------------------
struct PairPayload {
    // fn_make_pair fills this struct by position, so a change in the order of the members must be
    // made there too.
    double first;
    double second;
    bool flag;
    std::uint64_t count;
    std::uint32_t levels;
    // An owned reference to an arbitrary Python object, released together with the payload.
    Ref held;
    TestMode mode;
};

// The members are exposed with field, where Box uses setting, in keeping with a class whose
// instances do not change after creation.
const Block pair_block(Pair, {
    field<&PairPayload::first>("first"),
    field<&PairPayload::second>("second"),
    field<&PairPayload::flag>("flag"),
    field<&PairPayload::count>("count"),
    field<&PairPayload::levels>("levels"),
    field<&PairPayload::held>("held"),
    field<&PairPayload::mode>("mode", cls::TimeMode),
});

// ---- Pinned ----------------------------------------------------------------
struct PinnedPayload {
    int pokes = 0;
};

Ref pinned_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"Pinned", "__new__", 0, {}};
    // Nothing reads a afterwards. It is built so that the call is checked against p, which names
    // no parameters.
    Args a(p, args, kwargs);
    return new_object(Pinned, PinnedPayload{});
}

Ref pinned_poke(PyObject* self) {
    auto p = borrow_mut<PinnedPayload>(self, Pinned);
    // The increment comes first, so the first poke returns 1.
    return i64_to_py(++p->pokes);
}

const Block pinned_block(Pinned, {
    constructor<pinned_new>(),
    method<pinned_poke>("poke", "poke()\n--\n\n"),
});

// ---- Broken: two blocks define one name, so the class cannot be built ------
Ref broken_same(PyObject*) {
    return none_to_py();
}
const Block broken_first(Broken, {method<broken_same>("same", nullptr)});
const Block broken_second(Broken, {method<broken_same>("same", nullptr)});

// ---- functions -------------------------------------------------------------
Ref missing_or(const Args& a, int i) {
    // Ellipsis marks an argument that was not given, so a test can tell it from an explicit value.
    // For example, signature(1, 2) returns (1, 2, Ellipsis, Ellipsis).
    return Ref::borrowed(a.given(i) ? a.object(i) : Py_Ellipsis);
}

Ref fn_signature(PyObject* args, PyObject* kwargs) {
    // The number is how many of the leading names are required: a and b must be given, c and d may
    // be left out.
    static constexpr Params p{nullptr, "signature", 2, {"a", "b", "c", "d"}};
    Args a(p, args, kwargs);
    return tuple_to_py(missing_or(a, 0), missing_or(a, 1), missing_or(a, 2), missing_or(a, 3));
}

Ref fn_method_like(PyObject* args, PyObject* kwargs) {
    // There is no class Thing here. The name goes only into p, so that a plain function is
    // described as a method would be.
    static constexpr Params p{"Thing", "with_param", 2, {"name", "value"}};
    Args a(p, args, kwargs);
    return tuple_to_py(missing_or(a, 0), missing_or(a, 1));
}

Ref fn_three(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{"SystemModel", "linear", 5, {"variables", "dt", "horizon", "a", "b"}};
    // All five parameters are required and none is read; the function exists for the check of the
    // call itself.
    Args a(p, args, kwargs);
    return none_to_py();
}

Ref fn_f64(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "f64", 1, {"x"}};
    // The temporary Args lives until the end of the full expression, so the conversion and the
    // building of the result both finish before it is destroyed. The one-line functions below rely
    // on the same rule.
    return float_to_py(Args(p, args, kwargs).f64(0));
}
Ref fn_u64(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "u64", 1, {"x"}};
    return u64_to_py(Args(p, args, kwargs).u64(0));
}
Ref fn_i64(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "i64", 1, {"x"}};
    return i64_to_py(Args(p, args, kwargs).i64(0));
}
Ref fn_text(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "text", 1, {"x"}};
    return str_to_py(Args(p, args, kwargs).str(0));
}
Ref fn_floats(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "floats", 1, {"x"}};
    return float_list_to_py(Args(p, args, kwargs).f64_list(0));
}
Ref fn_float_count(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "float_count", 1, {"x"}};
    // Only the length goes back, so the conversion of the input can be exercised without building
    // a Python list as fn_floats does.
    return u64_to_py(Args(p, args, kwargs).f64_list(0).size());
}
Ref fn_matrix(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "matrix", 1, {"x"}};
    auto rows = Args(p, args, kwargs).f64_matrix(0);
    return list_to_py(rows, float_list_to_py);
}
Ref fn_texts(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "texts", 1, {"x"}};
    return string_list_to_py(Args(p, args, kwargs).str_list(0));
}
Ref fn_mapping(PyObject* args, PyObject* kwargs) {
    // A dict of name to float, copied item by item in iteration order.
    static constexpr Params p{nullptr, "mapping", 1, {"x"}};
    Args a(p, args, kwargs);
    Ref out = new_dict();
    // The lambda gets the raw argument and collects into out by reference; the 0 it returns is
    // only there to give convert a result.
    a.convert(0, [&](PyObject* d) {
        for_each_dict_item(d, [&](std::string key, PyObject* value) {
            // If a value is not convertible, the exception leaves through out, whose Ref releases
            // the partly filled dict.
            dict_set(out.get(), key, float_to_py(extract_float(value)));
        });
        return 0;
    });
    return out;
}
Ref fn_sample(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "sample", 2, {"time", "value"}};
    Args a(p, args, kwargs);
    return sample_to_py(a.f64(0), a.f64(1));
}
Ref fn_box_value(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "box_value", 1, {"box"}};
    return float_to_py(Args(p, args, kwargs).clone<BoxPayload>(0, Box).value);
}
Ref fn_box_values(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "box_values", 1, {"boxes"}};
    auto boxes = Args(p, args, kwargs).clone_list<BoxPayload>(0, Box);
    std::vector<double> values;
    for (const auto& b : boxes) values.push_back(b.value);
    return float_list_to_py(values);
}
Ref fn_clone_boxes(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "clone_boxes", 1, {"boxes"}};
    // The cloned payloads are wrapped in Box objects of their own, so the list that comes back is
    // separate from the one passed in.
    return object_list_to_py(Box, Args(p, args, kwargs).clone_list<BoxPayload>(0, Box));
}
Ref fn_optional_box(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "optional_box", 0, {"box"}};
    Args a(p, args, kwargs);
    auto b = a.borrow_opt<BoxPayload>(0, Box);
    // Without a box there is nothing to dereference, and the result is None.
    return b ? float_to_py(b->value) : none_to_py();
}
Ref fn_mode(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "mode", 0, {"mode"}};
    Args a(p, args, kwargs);
    // An omitted mode counts as Dense. The result is the underlying number, 0 for Discrete and 1
    // for Dense, so mode() returns 1.
    return i64_to_py(static_cast<std::int64_t>(a.enum_value<TestMode>(0, cls::TimeMode, TestMode::Dense)));
}
Ref fn_new_mode(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "new_mode", 1, {"value"}};
    // The integer is handed on as it is, without going through TestMode, so numbers that match no
    // member reach new_enum as well.
    return new_enum(cls::TimeMode, Args(p, args, kwargs).i64(0));
}
Ref fn_results(PyObject*, PyObject*) {
    // One value per converter, chosen at the edges: negative zero, the largest unsigned and the
    // smallest signed 64-bit integer, non-ASCII text, an empty tuple and an empty list. The
    // smallest integer is written as a subtraction because 9223372036854775808 does not fit in a
    // long long literal.
    return tuple_to_py(float_to_py(-0.0), u64_to_py(18446744073709551615ULL),
                       i64_to_py(-9223372036854775807LL - 1), bool_to_py(true), bool_to_py(false),
                       str_to_py("d\xc3\xa9j\xc3\xa0"), none_to_py(),
                       float_list_to_py({1.5, -2.0}), string_list_to_py({"a", "b"}),
                       tuple_to_py(), float_list_to_py({}));
}
Ref fn_invalid_utf8(PyObject*, PyObject*) {
    // Byte 0xff never occurs in UTF-8, and the final 0xc3 starts a two-byte sequence that is cut
    // off. The space after \xff also ends the escape, which would otherwise take in the b as a hex
    // digit.
    return str_to_py("a\xff b\xc3");
}
Ref fn_make_pair(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "make_pair", 2, {"first", "second", "held"}};
    Args a(p, args, kwargs);
    double first = a.f64(0), second = a.f64(1);
    // An omitted third argument is stored as None, so held refers to a real object in either case.
    Ref held = Ref::borrowed(a.given(2) ? a.object(2) : Py_None);
    // The flag is computed from the inputs: make_pair(1, 2) sets it, while equal values or a NaN
    // leave it false. 4294967295 is the largest 32-bit value and must reach Python as a positive
    // number.
    return new_object(Pair, PairPayload{first, second, first < second, 7, 4294967295u,
                                        std::move(held), TestMode::Dense});
}
Ref fn_new_plain(PyObject*, PyObject*) {
    return new_object(Plain, 1.0);
}
Ref fn_build_broken(PyObject*, PyObject*) {
    PyObject* type = build_class(Broken);
    // A null type means that a Python error is already set; raise_current carries it on as a C++
    // exception.
    if (!type) raise_current();
    return Ref::borrowed(type);
}
Ref fn_new_broken(PyObject*, PyObject*) {
    // Reaches the same failing build through the creation of an instance instead of a direct call
    // to build_class.
    return new_object(Broken, 1.0);
}
Ref fn_fault(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "fault", 0, {"text"}};
    // There is no return statement because internal_fault does not come back. Without an argument
    // the text is empty.
    internal_fault(Args(p, args, kwargs).str(0, ""));
}
Ref fn_std_exception(PyObject*, PyObject*) {
    // This is neither a core error nor a pending Python error, so it exercises how function_def
    // deals with an ordinary C++ exception.
    throw std::runtime_error("vector index out of range");
}
Ref fn_core_error(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "core_error", 1, {"kind"}};
    Args a(p, args, kwargs);
    std::int64_t kind = a.i64(0);
    // The explicit return type lets each case return its own error type and have it converted to
    // Result<double>. The kinds have gaps: an unlisted number such as 2 takes the default and
    // yields 1.0.
    Result<double> r = [&]() -> Result<double> {
        switch (kind) {
            case 0: return CoreError::parse(3, 7, "unexpected token");
            case 1: return err::UnknownVariable{"x"};
            case 5: return err::NonIncreasingTime{2.0, 1.5};
            case 11: return err::Unsupported{"past operators here"};
            case 13: return err::NotProbabilistic{};
            case 14: return err::TraceRead{3, "row 3: bad", std::string("run.csv")};
            default: return 1.0;
        }
    }();
    // The errors made above become Python exceptions here, through the same unwrap that the other
    // functions use.
    return float_to_py(unwrap(std::move(r)));
}
Ref fn_evaluation_error(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "evaluation_error", 1, {"text"}};
    raise_evaluation_error(Args(p, args, kwargs).str(0));
}
// Lets the GPU paths of _korvel accept CPU adapters (a software Vulkan
// driver). The switch lives here and is exported below; _korvel, which
// exports nothing but its entry point, looks it up in this module when it is
// loaded beside it. Set it before anything reads the GPU availability flag,
// which never changes once settled.
std::atomic<int> g_accept_cpu_adapters{0};

Ref fn_gpu_accept_cpu_adapters(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "gpu_accept_cpu_adapters", 1, {"accept"}};
    Args a(p, args, kwargs);
    int accept = PyObject_IsTrue(a.object(0));
    // PyObject_IsTrue returns -1 with an error set when the truth test itself fails. Checking
    // before the store keeps the switch at its old setting in that case.
    if (accept < 0) raise_current();
    g_accept_cpu_adapters.store(accept);
    return none_to_py();
}
// The WGSL fragment the sampling estimate generates for a formula given as
// text: "evaluate_formula" when `times` is 0, else the node functions and
// "evaluate_temporal" over `times` samples. Lowering errors are raised as
// the library raises them.
Ref fn_wgsl_fragment(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "wgsl_fragment", 2, {"formula", "times"}};
    Args a(p, args, kwargs);
    // The formula is parsed before times is converted, so when both are bad the formula's error is
    // the one raised.
    const formula::Formula f = unwrap(formula::parse_formula(a.str(0)));
    const std::uint64_t times = a.u64(1);
    // Both fragment builders get this same list, so the variable order is fixed here once.
    const std::vector<std::string> names = formula::formula_variables(f);
    if (times == 0) return str_to_py(unwrap(gpu::atemporal_fragment(f, names)));
    return str_to_py(unwrap(gpu::temporal_fragment(f, names, times)).text);
}
// The linear relaxation of a program given densely: variable bounds and
// costs, one row of coefficients per constraint (zeros are left out), its
// right-hand side and its sense (0 <=, 1 >=, 2 =). Returns the status
// ("optimal", "infeasible", "no solution", "undecided"), the values, the
// objective and the pivot count.
Ref fn_lp_relaxation(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "lp_relaxation", 6, {"lower", "upper", "cost", "a", "rhs", "senses"}};
    Args a(p, args, kwargs);
    optim::MilpProblem problem;
    problem.lower = a.f64_list(0);
    problem.upper = a.f64_list(1);
    problem.cost = a.f64_list(2);
    const std::vector<std::vector<double>> matrix = a.f64_matrix(3);
    const std::vector<double> rhs = a.f64_list(4);
    const std::vector<double> senses = a.f64_list(5);
    for (std::size_t r = 0; r < matrix.size(); ++r) {
        optim::MilpRow row;
        for (std::size_t v = 0; v < matrix[r].size(); ++v) {
            // Only nonzero coefficients are stored, each with its column: the row 0, 3, 0, -1
            // becomes the terms (1, 3) and (3, -1).
            if (matrix[r][v] != 0.0) row.terms.emplace_back(static_cast<std::uint32_t>(v), matrix[r][v]);
        }
        // at() throws when there are fewer right-hand sides than rows, and the senses below are
        // read the same way. Surplus entries in either list are ignored.
        row.rhs = rhs.at(r);
        // The senses arrive as floats and are cast by number, so this depends on the numeric
        // values of optim::RowSense: 1.0 becomes 1, which must stay the >= sense.
        row.sense = static_cast<optim::RowSense>(static_cast<int>(senses.at(r)));
        problem.rows.push_back(std::move(row));
    }
    const optim::LpOutcome out = optim::solve_lp_relaxation(problem);
    // The last text covers every status not named before it, so a new LpStatus member would be
    // reported as "no solution" until it is added here.
    const char* status = out.status == optim::LpStatus::Optimal      ? "optimal"
                         : out.status == optim::LpStatus::Infeasible ? "infeasible"
                         : out.status == optim::LpStatus::Undecided  ? "undecided"
                                                                          : "no solution";
    return tuple_to_py(str_to_py(status), float_list_to_py(out.solution.values), float_to_py(out.solution.objective),
                       u64_to_py(out.pivots));
}
// simplex_iterate on a tableau: returns whether it ended optimal, with the
// rows, right-hand sides and basis it leaves.
Ref fn_simplex_iterate(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "simplex_iterate", 4, {"rows", "rhs", "basis", "cost"}};
    Args a(p, args, kwargs);
    // rows, rhs and basis are local copies that simplex_iterate changes in place. The caller's
    // lists stay as they were, and the final state is visible only in the returned tuple.
    optim::Matrix rows = a.f64_matrix(0);
    std::vector<double> rhs = a.f64_list(1);
    std::vector<std::size_t> basis;
    // Column indices cross the binding as floats, because the list converter yields doubles. They
    // are cast to integers here and turned back into doubles for the result.
    for (const double b : a.f64_list(2)) basis.push_back(static_cast<std::size_t>(b));
    const std::vector<double> cost = a.f64_list(3);
    const bool optimal = optim::simplex_iterate(rows, rhs, basis, cost);
    std::vector<double> basis_out(basis.begin(), basis.end());
    return tuple_to_py(bool_to_py(optimal), list_to_py(rows, float_list_to_py), float_list_to_py(rhs),
                       float_list_to_py(basis_out));
}
// The mixed-integer search of synthesis over x' = a x + b u from x0 with
// `names`, `dt` and `horizon`, for the formula given as text, within the box
// (`lower`, `upper`), within a time budget of `seconds` (5 by default): the
// inputs it returns (None when it fails) and its
// error's text (None when it does not), how it ended ("exhausted", "node
// cap", "deadline", "dropped unsettled"; None when no search ran), its
// nodes, the nodes it dropped unsettled, and the nodes with every binary
// fixed that no pivot rule settled and that their reduced program settled.
Ref fn_milp_search(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{
        nullptr, "milp_search", 9, {"a", "b", "x0", "names", "dt", "horizon", "formula", "lower", "upper", "seconds"}};
    Args a(p, args, kwargs);
    const synthesis::LinearModel model = unwrap(synthesis::LinearModel::create(
        a.f64_matrix(0), a.f64_matrix(1), a.f64_list(2), a.str_list(3), a.f64(4), a.u64(5)));
    const formula::Formula spec = unwrap(formula::parse_formula(a.str(6)));
    const optim::Bounds box = unwrap(optim::validate_bounds(a.f64_list(7), a.f64_list(8)));
    synthesis::SearchReport report;
    // The largest value marks the report as untouched. If it is still there afterwards,
    // milp_synthesize ended before any search; 0 could not be told from a real count.
    report.nodes = std::numeric_limits<std::uint64_t>::max();
    synthesis::BranchLimits limits;
    // Fractional seconds do not convert implicitly to the clock's integer ticks, hence the cast,
    // which drops any part smaller than a tick.
    limits.time_budget = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(a.f64(9, 5.0)));
    Result<std::vector<double>> found = synthesis::milp_synthesize(model, spec, box, limits, &report);
    const bool searched = report.nodes != std::numeric_limits<std::uint64_t>::max();
    // A null pointer stands for no search and becomes None below. The last text is the fallback
    // for any end not named before it.
    const char* end = !searched                                                  ? nullptr
                      : report.end == synthesis::SearchEnd::Exhausted           ? "exhausted"
                      : report.end == synthesis::SearchEnd::NodeCap             ? "node cap"
                      : report.end == synthesis::SearchEnd::Deadline            ? "deadline"
                                                                                : "dropped unsettled";
    // Exactly one of the first two entries is None, depending on found. The node count is replaced
    // by 0 when no search ran, so the marker value never reaches Python.
    return tuple_to_py(found.ok() ? float_list_to_py(*found) : none_to_py(),
                       found.ok() ? none_to_py() : str_to_py(found.error().message()),
                       end == nullptr ? none_to_py() : str_to_py(end), u64_to_py(searched ? report.nodes : 0),
                       u64_to_py(report.unsettled_dropped), u64_to_py(report.fixed_undecided),
                       u64_to_py(report.fixed_reduced));
}
Ref fn_array(PyObject* args, PyObject* kwargs) {
    static constexpr Params p{nullptr, "array", 1, {"n"}};
    std::uint64_t n = Args(p, args, kwargs).u64(0);
    std::vector<double> v(n);
    // Element i is i / 2, so n = 4 gives 0.0, 0.5, 1.0, 1.5. With n = 0 the loop is skipped and an
    // empty vector is handed over.
    for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<double>(i) * 0.5;
    return vector_to_numpy(std::move(v));
}

// Python reads entries until it meets a null name, so the all-null entry must stay last. The table
// has static storage because the function objects keep pointing into it.
PyMethodDef g_functions[] = {
    function_def<fn_signature>("signature", "signature(a, b, c=None, d=None)\n--\n\n"),
    function_def<fn_method_like>("method_like", nullptr),
    function_def<fn_three>("three", nullptr),
    function_def<fn_f64>("f64", nullptr),
    function_def<fn_u64>("u64", nullptr),
    function_def<fn_i64>("i64", nullptr),
    function_def<fn_text>("text", nullptr),
    function_def<fn_floats>("floats", nullptr),
    function_def<fn_matrix>("matrix", nullptr),
    function_def<fn_float_count>("float_count", nullptr),
    function_def<fn_texts>("texts", nullptr),
    function_def<fn_mapping>("mapping", nullptr),
    function_def<fn_box_value>("box_value", nullptr),
    function_def<fn_sample>("sample", nullptr),
    function_def<fn_box_values>("box_values", nullptr),
    function_def<fn_clone_boxes>("clone_boxes", nullptr),
    function_def<fn_optional_box>("optional_box", nullptr),
    function_def<fn_mode>("mode", nullptr),
    function_def<fn_new_mode>("new_mode", nullptr),
    function_def<fn_results>("results", nullptr),
    function_def<fn_invalid_utf8>("invalid_utf8", nullptr),
    function_def<fn_make_pair>("make_pair", nullptr),
    function_def<fn_new_plain>("new_plain", nullptr),
    function_def<fn_fault>("fault", nullptr),
    function_def<fn_build_broken>("build_broken", nullptr),
    function_def<fn_new_broken>("new_broken", nullptr),
    function_def<fn_std_exception>("std_exception", nullptr),
    function_def<fn_core_error>("core_error", nullptr),
    function_def<fn_evaluation_error>("evaluation_error", nullptr),
    function_def<fn_array>("array", nullptr),
    function_def<fn_gpu_accept_cpu_adapters>("gpu_accept_cpu_adapters", nullptr),
    function_def<fn_wgsl_fragment>("wgsl_fragment", nullptr),
    function_def<fn_lp_relaxation>("lp_relaxation", nullptr),
    function_def<fn_simplex_iterate>("simplex_iterate", nullptr),
    function_def<fn_milp_search>("milp_search", nullptr),
    {nullptr, nullptr, 0, nullptr},
};

// The state size is 0: the module keeps no state of its own, as its classes and the adapter switch
// are C++ globals.
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_korvel_testing", "", 0, g_functions,
                        nullptr, nullptr, nullptr, nullptr};

bool add(PyObject* m, const char* name, PyObject* borrowed) {
    // A null object means that the call producing it failed, so its error is left pending for the
    // import to report.
    if (!borrowed) return false;
    // PyModule_AddObject takes over a reference only when it succeeds. The extra one is made for
    // it to take, and is dropped by hand on failure; the original owner's reference is never
    // touched.
    Py_INCREF(borrowed);
    if (PyModule_AddObject(m, name, borrowed) < 0) {
        Py_DECREF(borrowed);
        return false;
    }
    return true;
}

}  // namespace
}  // namespace korvel::py::testing

// The CPU adapter switch as _korvel looks it up: the one symbol this module
// exports besides its entry point.
extern "C" __attribute__((visibility("default"))) int korvel_testing_accepts_cpu_adapters(void) {
    return korvel::py::testing::g_accept_cpu_adapters.load();
}

PyMODINIT_FUNC PyInit__korvel_testing(void) {
    using namespace korvel::py;
    using namespace korvel::py::testing;
    PyObject* m = PyModule_Create(&g_module);
    if (!m) return nullptr;
    // The chain stops at the first failure, so no later build runs with a Python error pending.
    // Each class has to be built here, after every block has been registered during loading.
    bool ok = add(m, "KorvelError", korvel_error_class()) &&
              add(m, "ParseError", parse_error_class()) &&
              add(m, "SemanticError", semantic_error_class()) &&
              add(m, "EvaluationError", evaluation_error_class()) &&
              add(m, "InternalFault", internal_fault_class()) &&
              add(m, "TimeMode", build_class(cls::TimeMode)) && add(m, "Box", build_class(Box)) &&
              add(m, "Pair", build_class(Pair)) && add(m, "Pinned", build_class(Pinned)) &&
              add(m, "Plain", build_class(Plain));
    if (!ok) {
        // Releasing the module also releases the references it took for the members added so far.
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
