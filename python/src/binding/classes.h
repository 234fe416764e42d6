// The classes of the module: their fixed description (`ClassDef`), one
// variable per class in namespace `cls` made from the class table
// (class_table.h), and the building of their class objects.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "binding/class_table.h"
#include "binding/ref.h"

namespace korvel::py {

enum class Kind : std::uint8_t {
    Enum,         ///< members as class attributes; value = position
    Result,       ///< immutable result: no borrow counter
    ThreadBound,  ///< bound to the creating thread
    Mutable,
};

struct Block;

/// One class of the module: its fixed description and its registrations.
struct ClassDef {
    const char* name;          ///< "Trace"
    Kind kind;
    const char* signature;     ///< constructor text signature, or nullptr
    const char* description;   ///< docstring description
    const char* type_path = nullptr;           ///< thread-bound classes: "_korvel::monitor::Monitor"
    const char* const* members = nullptr;      ///< enum classes: member names in value order
    std::size_t member_count = 0;
    std::atomic<Block*> blocks{nullptr};       ///< registered method blocks (pushed at load time)
    PyObject* type = nullptr;                  ///< the class object, once built
};

/// One variable per row of the class table: `cls::Trace`, `cls::TimeMode`, ...
namespace cls {
#define KORVEL_DECLARE_CLASS(name, ...) extern ClassDef name;
#define KORVEL_NO_CLASS(name)
KORVEL_MODULE_CONTENTS(KORVEL_DECLARE_CLASS, KORVEL_DECLARE_CLASS, KORVEL_DECLARE_CLASS,
                       KORVEL_NO_CLASS)
#undef KORVEL_DECLARE_CLASS
#undef KORVEL_NO_CLASS
}  // namespace cls

/// The class object, built on first use. Throws Fault "failed to create type
/// object for `X`" (after reporting the building error as unraisable).
PyTypeObject* type_object(ClassDef& c);
/// The class object for module assembly: borrowed, or nullptr with the
/// RuntimeError "An error occurred while initializing class X" set.
PyObject* build_class(ClassDef& c);

}  // namespace korvel::py
