// Small text helpers shared by the protocol readers.
#pragma once

#include <string_view>

namespace sc {

// Equality of two texts with ASCII letters compared without regard to case
// (header names, tokens); other bytes compare as they are.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace sc
