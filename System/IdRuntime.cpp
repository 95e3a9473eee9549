#include "System/IdRuntime.h"

namespace quill {

// Out of line so that the class has one home for its vtable.
Exception::~Exception() = default;

EAssertionFailed::EAssertionFailed(const std::string& unit)
    : Exception("Assertion failure (" + unit + ")"), unit_(unit) {}

EAssignError::EAssignError(const std::string& sourceClass, const std::string& destClass)
    : Exception("Cannot assign a " + sourceClass + " to a " + destClass) {}

}  // namespace quill
