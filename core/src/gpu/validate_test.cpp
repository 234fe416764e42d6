/*
 * Runs generated kernels and small handwritten shaders through `validate_wgsl` and checks both the
 * verdict and the wording of a refusal. The tests that need the WebGPU runtime skip themselves
 * without it, since every text would then be refused; the last one only compares strings and runs
 * regardless. `estimate_kernel` supplies the full-sized kernels, with the formula body as the one
 * varying part. The expected messages contain the front end's own wording and positions, so they
 * depend on the runtime that is loaded.
 */
#include "gpu/validate.h"

#include <gtest/gtest.h>

#include <string>

#include "gpu/runtime.h"
#include "gpu/sampling_kernel.h"
#include "gpu/wgsl_library.h"
#include "gpu/wgsl_lowering.h"

namespace korvel::gpu {
namespace {

// A sampling-estimate kernel as the generators assemble it: the header, the
// library, a formula, the noise sampler, a simulation entry point and the
// reduction.
std::string estimate_kernel(const std::string& formula_body) {
    // `formula_body` must be whole lines ending in a newline that return an f32 and read only the
    // two-element `state`.
    std::string s(wgsl_params_header());
    s += wgsl_rng_library();
    s += wgsl_sample_guards();
    s += "\nfn evaluate_formula(state: array<f32, 2>) -> f32 {\n" + formula_body + "}\n";
    s += wgsl_draw_residual();
    s += '\n';
    // The head leaves its function open: the text below uses `i` and `rng` from it and supplies
    // the closing brace.
    s += simulation_kernel_head("i");
    // Each variable has eight floats in `noise_params`, so s = 1 reads indices 8 and 9. Below 0.5
    // the first means no noise; below 0.5 the second picks base + r, otherwise base * r, because
    // WGSL's `select` returns its second argument when the condition is true.
    s += R"(    var state: array<f32, 2>;
    for (var s = 0u; s < 2u; s = s + 1u) {
        let base = base_state[s];
        if (noise_params[8u * s] < 0.5) {
            state[s] = base;
        } else {
            let r = draw_residual(s, &rng);
            state[s] = select(base * r, base + r, noise_params[8u * s + 1u] < 0.5);
        }
    }
    results[i] = sample_result(evaluate_formula(state));
}
)";
    s += wgsl_reduce_count_kernel();
    return s;
}

// Besides two whole kernels, two fragments are checked. The sampler needs only the generator
// library and the `noise_params` binding, and the sample guards need nothing else at all.
TEST(ValidateWgsl, AcceptsTheLibraryAndGeneratedKernels) {
    if (!webgpu_api()) GTEST_SKIP() << webgpu_missing_reason();
    const std::string accepted[] = {
        estimate_kernel("    let v0 = state[0u] - f32(0.5);\n    return v0;\n"),
        estimate_kernel("    let v0 = state[1u];\n    let v1 = f32(1e-7);\n"
                        "    let v2 = select(v0 / v1, 1e38, divisor_vanishes(v1));\n"
                        "    let v3 = log(log_argument(v2)) / ln_10;\n    return max(-v3, v0);\n"),
        std::string(wgsl_rng_library()) + "\n@group(0) @binding(3) var<storage, read> noise_params: array<f32>;\n" +
            std::string(wgsl_draw_residual()),
        std::string(wgsl_sample_guards()),
    };
    for (const std::string& source : accepted) {
        Result<void> r = validate_wgsl(source);
        EXPECT_TRUE(r.ok()) << r.error().message();
    }
}

// The prefix depends on how the front end's message opens: "unable to parse" and "expected " count
// as parse errors, while "cannot initialize", "unresolved" and "value" do not. Positions are
// line:column counted from 1, so 2:19 is the stray semicolon on the second line.
TEST(ValidateWgsl, RefusalsSayWhetherTheTextParsed) {
    if (!webgpu_api()) GTEST_SKIP() << webgpu_missing_reason();
    struct Case {
        std::string source;
        const char* message;
    };
    const Case cases[] = {
        // Syntax errors.
        {"fn f() -> f32 {\n    let a = 1.0 + ;\n    return a;\n}\n",
         "generated shader did not parse: 2:19: unable to parse right side of + expression"},
        {"fn f() -> f32 { let x = 1.0 return x; }",
         "generated shader did not parse: 1:29: expected ';' for variable declaration"},
        // Well-formed, but wrong: types, names, values.
        {"fn f() -> f32 { let a: f32 = 1u; return a; }",
         "generated shader did not validate: 1:21: cannot initialize 'let' of type 'f32' with value of type 'u32'"},
        // Non-finite literals print as bare words, which name nothing.
        {"fn f() -> f32 { return f32(inf); }", "generated shader did not validate: 1:28: unresolved value 'inf'"},
        {"fn f() -> f32 { return f32(-inf) + f32(NaN); }",
         "generated shader did not validate: 1:29: unresolved value 'inf'"},
        {"fn f() -> f32 { return f32(1e39); }",
         "generated shader did not validate: 1:24: value 999999999999999939709166371603178586112.0 cannot be "
         "represented as 'f32'"},
        {estimate_kernel("    return undefined_fn(state[0u]);\n"),
         nullptr},  // checked below: names its line inside the kernel
    };
    for (const Case& c : cases) {
        Result<void> r = validate_wgsl(c.source);
        ASSERT_FALSE(r.ok()) << c.source;
        // Fatal, because `e` below is dereferenced without a null check.
        ASSERT_EQ(r.error().kind(), ErrorKind::TranspileFailed);
        auto* e = r.error().get_if<err::TranspileFailed>();
        // A null message marks the case whose line number would shift with every edit of the
        // library text, so only its parts are looked for.
        if (c.message) {
            EXPECT_EQ(e->message, c.message);
        } else {
            EXPECT_NE(e->message.find("generated shader did not validate: "), std::string::npos) << e->message;
            EXPECT_NE(e->message.find("unresolved call target 'undefined_fn'"), std::string::npos) << e->message;
        }
        // The outer message puts its own prefix before the stored one.
        EXPECT_EQ(r.error().message(), "could not transpile to a GPU shader: " + e->message);
    }
    // The validator is left clean for the next text.
    EXPECT_TRUE(validate_wgsl("fn f() -> f32 { return 1.0; }").ok());
}

// Why generated kernels make their infinities from a `let`: an infinite
// constant expression is refused, the same bits read at run time are not.
TEST(ValidateWgsl, InfinitiesComeFromARuntimeBitPattern) {
    if (!webgpu_api()) GTEST_SKIP() << webgpu_missing_reason();
    // The bit patterns of plus and minus infinity as constant expressions, which WGSL evaluates
    // when the shader is created and must refuse if the result is not finite.
    for (const char* constant : {"fn f() -> f32 { return bitcast<f32>(0x7f800000u); }",
                                 "fn f() -> f32 { return bitcast<f32>(0xff800000u); }"}) {
        Result<void> r = validate_wgsl(constant);
        ASSERT_FALSE(r.ok()) << constant;
        // `rfind` with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.error().message().rfind("could not transpile to a GPU shader: generated shader did not validate: ",
                                            0),
                  0u)
            << r.error().message();
    }
    // `kInfinityBitsLine` comes first because both infinity expressions read the `let` it
    // declares. Using both in one `min` has them validated together.
    const std::string at_run_time = "fn f() -> f32 {\n" + std::string(kInfinityBitsLine) + "    return min(" +
                                    std::string(kPositiveInfinity) + ", " + std::string(kNegativeInfinity) +
                                    ");\n}\n";
    EXPECT_TRUE(validate_wgsl(at_run_time).ok()) << at_run_time;
}

// The mask exists twice, as a C++ constant and inside the WGSL text; if one is changed alone, the
// two sides would derive different keys from one seed.
TEST(WgslLibrary, TheKeyMaskIsTheOneInTheText) {
    char mask[32];
    // Eight upper-case, zero-padded digits, so the WGSL text must spell the mask in this form. The
    // result takes 18 characters and the NUL, well within the buffer.
    std::snprintf(mask, sizeof mask, "seed ^ 0x%08Xu", kPhiloxKeyMask);
    EXPECT_NE(wgsl_rng_library().find(mask), std::string_view::npos);
}

}  // namespace
}  // namespace korvel::gpu
