// The binding layer of _korvel, one header per concept. Include this header
// (and nothing else of the layer) from python/src/<area>.cpp; README.md beside
// it shows how a method is written.
//
//   binding/failures.h     failing from a body, the CoreError mapping, unwrap
//   binding/ref.h          Ref, an owned reference
//   binding/class_table.h  the one list of the module's classes and submodules
//   binding/classes.h      ClassDef, cls::X, class objects
//   binding/objects.h      object layout, borrows, new_object, enum members
//   binding/guard.h        the call guard
//   binding/args.h         Params, Args and the argument conversions
//   binding/results.h      conversions of results into Python values
//   binding/items.h        method blocks: methods, getters, fields, slots
//   binding/functions.h    bodies of submodule functions
#pragma once

#include "binding/failures.h"
#include "binding/ref.h"
#include "binding/classes.h"
#include "binding/objects.h"
#include "binding/guard.h"
#include "binding/args.h"
#include "binding/results.h"
#include "binding/items.h"
#include "binding/functions.h"
