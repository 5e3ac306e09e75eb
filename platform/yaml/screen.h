// What a YAML text must not hold when libfyaml reads it.
//
// libfyaml 0.7.12 is given no text that it would mishandle: invalid UTF-8
// (it can loop), a NUL (it takes the text to end there), flow collections
// nested past the bound (it holds every token of an open flow collection,
// a few hundred bytes each, until the collection ends), and the one error
// after which its parser cannot be destroyed (a tab before an indicator
// after the value indicator of an explicit key, "? a:\t:").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "yaml/position.h"

namespace tmsh::yaml {

struct Refusal {
    std::string message;
    Position at;
};

// The first thing in the text that libfyaml is not to see, if any.
std::optional<Refusal> Screen(std::string_view text, size_t max_depth);

// Whether an error libfyaml reported at `at` leaves its parser unsafe to
// destroy: the error of the last shape above, which Screen refuses when
// an explicit key may be pending.
bool BreaksParser(std::string_view text, std::string_view message, Position at);

// The refusal of collections nested deeper than the bound.
std::string NestedTooDeep(size_t max_depth);

// Where the byte at `offset` of a text that is valid UTF-8 up to there
// stands: lines and columns from 1, a column per character, a line per
// YAML line break (CR LF, a lone CR or LF), as libfyaml counts them.
Position PositionAt(std::string_view text, size_t offset);

}  // namespace tmsh::yaml
