// The library's single error type and the value-or-error result.
//
// Every fallible operation of the core returns `Result<T>`: either its value
// or exactly one `CoreError`. Nothing else crosses the core's interface as a
// failure; bugs (broken invariants) are not CoreErrors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvel {

namespace err {
// One struct per variant, in the fixed order of the variant index.
// "Fixed word" fields are constants chosen by the raising code, never user
// data, so they are held as `const char*` and not owned.
struct Parse { std::uint64_t line; std::uint64_t column; std::string message; };
struct UnknownVariable { std::string name; };
struct DivisionByZero { std::string expression; };
struct UnknownFunction { std::string name; std::uint64_t arguments; };
struct ArityMismatch { std::string name; std::uint64_t expected; std::uint64_t given; };
struct NonIncreasingTime { double previous; double offending; };
struct NonFinite { const char* what; double value; };  ///< what: "time" or "value"
struct SignalLengthMismatch { std::string name; std::uint64_t trace_len; std::uint64_t samples; };
struct EmptyTrace {};
struct PackedLengthMismatch { std::uint64_t needed; std::uint64_t given; };
struct NeedsStatistics {};
struct Unsupported { const char* construct; };
struct InvalidNoiseModel { const char* kind; std::string message; };
struct NotProbabilistic {};
struct TraceRead {
    std::optional<std::uint64_t> row;  ///< data row of delimited text, when known
    std::string message;               ///< the only text displayed
    std::optional<std::string> path;   ///< file path, attached by the file readers
};
struct FitFailed { const char* kind; std::string message; };
struct InvalidConfig { const char* subject; std::string message; };
struct SplittingFailed { std::uint64_t particle; std::uint64_t level; std::string message; };
struct TranspileFailed { std::string message; };
struct GpuFailed { std::string message; };
/// A document that does not read as the JSON form of `what` ("formula").
struct InvalidJson { const char* what; std::string message; };
/// A threshold of the probabilistic operator outside [0, 1] (NaN included).
struct ThresholdOutOfRange { double threshold; };
/// A comparison of the probabilistic operator not spelled >=, >, <= or <.
struct UnknownComparison { std::string text; };
}  // namespace err

/// The variants in their fixed order, one row per struct of `err` above.
/// This is the only list of them: the kind, the variant type and the count
/// are made from it. FIRST takes the first row, REST every other.
#define KORVEL_CORE_ERRORS(FIRST, REST)                                                   \
    FIRST(Parse) REST(UnknownVariable) REST(DivisionByZero) REST(UnknownFunction)         \
    REST(ArityMismatch) REST(NonIncreasingTime) REST(NonFinite) REST(SignalLengthMismatch) \
    REST(EmptyTrace) REST(PackedLengthMismatch) REST(NeedsStatistics) REST(Unsupported)   \
    REST(InvalidNoiseModel) REST(NotProbabilistic) REST(TraceRead) REST(FitFailed)        \
    REST(InvalidConfig) REST(SplittingFailed) REST(TranspileFailed) REST(GpuFailed)       \
    REST(InvalidJson) REST(ThresholdOutOfRange) REST(UnknownComparison)

/// The kind of a CoreError; the enumerator value is the variant's position.
#define KORVEL_ERROR_KIND(name) name,
enum class ErrorKind : std::uint8_t { KORVEL_CORE_ERRORS(KORVEL_ERROR_KIND, KORVEL_ERROR_KIND) };
#undef KORVEL_ERROR_KIND

#define KORVEL_ERROR_COUNT(name) +1
inline constexpr std::size_t kErrorKindCount = 0 KORVEL_CORE_ERRORS(KORVEL_ERROR_COUNT, KORVEL_ERROR_COUNT);
#undef KORVEL_ERROR_COUNT

class CoreError {
public:
#define KORVEL_ERROR_FIRST(name) err::name
#define KORVEL_ERROR_REST(name) , err::name
    using Variant = std::variant<KORVEL_CORE_ERRORS(KORVEL_ERROR_FIRST, KORVEL_ERROR_REST)>;
#undef KORVEL_ERROR_FIRST
#undef KORVEL_ERROR_REST
    static_assert(std::variant_size_v<Variant> == kErrorKindCount);

    template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&>>>
    CoreError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit by design

    ErrorKind kind() const { return static_cast<ErrorKind>(value_.index()); }
    const Variant& variant() const { return value_; }
    Variant& variant() { return value_; }

    template <class V> const V* get_if() const { return std::get_if<V>(&value_); }
    template <class V> V* get_if() { return std::get_if<V>(&value_); }

    /// The rendered message, by the variant's template.
    std::string message() const;

    /// Attaches a file path to a TraceRead error; any other variant is left
    /// unchanged. Bytes that are not valid UTF-8 become U+FFFD.
    CoreError& with_path(std::string_view path);

    // Convenience constructors for the common variants.
    static CoreError parse(std::uint64_t line, std::uint64_t column, std::string message) {
        return err::Parse{line, column, std::move(message)};
    }
    static CoreError trace_read(std::string message, std::optional<std::uint64_t> row = std::nullopt) {
        return err::TraceRead{row, std::move(message), std::nullopt};
    }
    static CoreError invalid_config(const char* subject, std::string message) {
        return err::InvalidConfig{subject, std::move(message)};
    }

private:
    Variant value_;
};

/// Appends the message of `error` to `out`.
void core_error_message(const CoreError& error, std::string& out);

/// Either a value of T or one error of type E (the library's CoreError, or
/// the narrower error of a subsystem such as the GPU paths). C++20 has no
/// std::expected. E is a class with a nested `Variant` that it can be made
/// from implicitly; a value of one of those variants converts straight to an
/// error result.
template <class T, class E>
class [[nodiscard]] BasicResult {
public:
    BasicResult(const T& v) : v_(std::in_place_index<0>, v) {}       // NOLINT
    BasicResult(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
    BasicResult(E e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT
    template <class V, class = std::enable_if_t<
                           std::is_constructible_v<typename E::Variant, V&&> &&
                           !std::is_convertible_v<V&&, T>>>
    BasicResult(V&& e) : v_(std::in_place_index<1>, std::forward<V>(e)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

/// Success without a value, or one error.
template <class E>
class [[nodiscard]] BasicResult<void, E> {
public:
    BasicResult() = default;
    BasicResult(E e) : e_(std::move(e)) {}  // NOLINT
    template <class V, class = std::enable_if_t<std::is_constructible_v<typename E::Variant, V&&>>>
    BasicResult(V&& e) : e_(E(std::forward<V>(e))) {}  // NOLINT

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    E& error() & { return *e_; }
    const E& error() const& { return *e_; }
    E&& error() && { return std::move(*e_); }

private:
    std::optional<E> e_;
};

/// Either a value of T (nothing for void) or one CoreError.
template <class T>
using Result = BasicResult<T, CoreError>;

}  // namespace korvel
