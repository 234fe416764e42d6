// The device's numeric contract (wgsl_library.h): each number the kernels
// and their C++ mirrors share is declared once in the WGSL, as the value the
// C++ constant holds, and read by name everywhere else; on the device it
// reads as the C++ mirrors read it.
#include "gpu/wgsl_library.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "formula/formula.h"
#include "gpu/gpu_test_util.h"
#include "gpu/sampling_kernel.h"
#include "gpu/wgsl_lowering.h"

namespace korvel::gpu {
namespace {

/// The number of times `pattern` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::regex& pattern) {
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

/// `literal` as a whole WGSL number or name, a number optionally with the
/// suffix u.
std::regex token(const std::string& literal) {
    std::string escaped;
    for (const char c : literal) {
        if (c == '.' || c == '+') escaped += '\\';
        escaped += c;
    }
    return std::regex("(^|[^0-9A-Za-z_.])" + escaped + "u?($|[^0-9A-Za-z_.])");
}

/// The number a const line writes.
std::string written(const std::string& line) {
    const std::size_t from = line.find(" = ") + 3;
    return line.substr(from, line.find(';') - from);
}

/// The value of the line "const {name} = {value};" in `text`, read as WGSL
/// reads an abstract number, or nothing when the line is missing.
std::optional<double> declared(const std::string& text, std::string_view name) {
    const std::string head = "const " + std::string(name) + " = ";
    const std::size_t at = text.find(head);
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(text.c_str() + at + head.size(), nullptr);
}

// The blocks that declare and read the contract, and the texts the
// lowering writes for a formula that reaches every number of them: the
// samplers (rng library, draw_residual) keep the fixed texts of their own.
std::string contract_texts() {
    std::string texts(wgsl_sample_guards());
    texts += wgsl_rounding_bounds();
    texts += wgsl_reduce_count_kernel();
    const std::vector<std::string> names{"x", "y"};
    const std::vector<LoadRounding> loads{LoadRounding::Twice, LoadRounding::Once};
    const formula::Formula f =
        formula::parse_formula("(log(x) / y > exp(x) % 2 and x ^ y > 1) until[0, 1] (y > 0) or "
                               "(x > 0 since[0, 2] y > 0)")
            .value();
    texts += temporal_fragment(f, names, 3, loads).value().text;
    texts += atemporal_fragment(formula::parse_formula("log(x) / y > 1").value(), names, loads).value();
    texts += simulation_kernel_head("i");
    return texts;
}

TEST(DeviceNumbers, EachIsDeclaredOnceAsItsCppValueAndNamedElsewhere) {
    const std::string texts = contract_texts();
    for (const DeviceNumber& n : kDeviceNumbers) {
        SCOPED_TRACE(std::string(n.name));
        const std::string line = wgsl_const_line(n);
        EXPECT_EQ(occurrences(texts, line), 1u);
        const std::optional<double> value = declared(texts, n.name);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(std::bit_cast<std::uint32_t>(static_cast<float>(*value)), std::bit_cast<std::uint32_t>(n.f32()));
        // The number written out anywhere but a declaration is a second
        // home; divisor_floor and window_tolerance are both 1e-9.
        std::size_t declarations = 0;
        for (const DeviceNumber& m : kDeviceNumbers) declarations += written(wgsl_const_line(m)) == written(line);
        EXPECT_EQ(occurrences(texts, token(written(line))), declarations) << written(line);
        EXPECT_GE(occurrences(texts, token(std::string(n.name))), 2u) << "declared but never read";
    }
    for (const DeviceCount& c : kDeviceCounts) {
        SCOPED_TRACE(std::string(c.name));
        const std::string line = wgsl_const_line(c);
        EXPECT_EQ(line, "const " + std::string(c.name) + " = " + std::to_string(c.value) + "u;\n");
        EXPECT_EQ(occurrences(texts, line), 1u);
        // The simulation kernel's head, which the C++ writes from the same
        // constant, spells the workgroup size; no text spells another count.
        const std::size_t spelled = c.value == kWorkgroupSamples.value ? 2u : 1u;
        EXPECT_EQ(occurrences(texts, token(std::to_string(c.value))), spelled);
        EXPECT_GE(occurrences(texts, token(std::string(c.name))), 2u) << "declared but never read";
    }
}

// The generator's functions keep the names and signatures every kernel and
// the splitter call them by.
TEST(WgslRngLibrary, DefinesEachFunctionOnceWithItsSignature) {
    const std::string library(wgsl_rng_library());
    for (const char* signature : {
             "fn mul_hi(a: u32, b: u32) -> u32 {",
             "fn philox2x32_round(ctr: vec2<u32>, key: u32) -> vec2<u32> {",
             "fn philox2x32(ctr: vec2<u32>, key: u32) -> vec2<u32> {",
             "fn rng_from_counter(ctr: vec2<u32>, seed: u32) -> u32 {",
             "fn init_rng(global_id: u32, seed: u32) -> u32 {",
             "fn init_rng_tiled(index: u32, tile: u32, seed: u32) -> u32 {",
             "fn xorshift32(state: ptr<function, u32>) -> u32 {",
             "fn rand_f32(state: ptr<function, u32>) -> f32 {",
             "fn rand_f32_mixed(state: ptr<function, u32>) -> f32 {",
             "fn rand_normal(state: ptr<function, u32>) -> f32 {",
             "fn sample_gamma(shape: f32, scale: f32, rng: ptr<function, u32>) -> f32 {",
         })
        EXPECT_EQ(occurrences(library, std::string(signature)), 1u) << signature;
    EXPECT_EQ(occurrences(library, std::string("\nfn ")), 11u) << "a function the kernels do not know of";
}

TEST(DeviceNumbers, TheDeviceReadsEachAsTheCppMirrorsDo) {
    KORVEL_KERNEL_DEVICE(device);
    std::string source = "@group(0) @binding(0) var<storage, read_write> out: array<u32>;\n";
    for (const DeviceNumber& n : kDeviceNumbers) source += wgsl_const_line(n);
    for (const DeviceCount& c : kDeviceCounts) source += wgsl_const_line(c);
    source += "@compute @workgroup_size(1)\nfn main() {\n";
    std::size_t k = 0;
    for (const DeviceNumber& n : kDeviceNumbers)
        source += "    out[" + std::to_string(k++) + "u] = bitcast<u32>(f32(" + std::string(n.name) + "));\n";
    for (const DeviceCount& c : kDeviceCounts)
        source += "    out[" + std::to_string(k++) + "u] = " + std::string(c.name) + ";\n";
    source += "}\n";
    const std::vector<std::uint32_t> got = test::run_kernel(device, source, "main", 1, k);
    k = 0;
    for (const DeviceNumber& n : kDeviceNumbers)
        EXPECT_EQ(got[k++], std::bit_cast<std::uint32_t>(n.f32())) << n.name;
    for (const DeviceCount& c : kDeviceCounts) EXPECT_EQ(got[k++], c.value) << c.name;
}

}  // namespace
}  // namespace korvel::gpu
