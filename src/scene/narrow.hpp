// Doubles stored as floats (key tangents, slopes and weights are floats in
// the records, as the file keeps them). Converting a finite double beyond
// float's range is undefined behaviour in C++, and file input or a product
// of it can be anything, so every such store goes through here.
#pragma once

#include <algorithm>
#include <limits>

namespace orvex::scene {

// The nearest float, a finite value beyond float's range held at the
// largest float of its sign; infinities and NaN stay as they are.
inline float to_float(double value) {
    constexpr double kMax = std::numeric_limits<float>::max();
    if (value > -kMax && value < kMax) return static_cast<float>(value);
    if (value != value || value == std::numeric_limits<double>::infinity() ||
        value == -std::numeric_limits<double>::infinity())
        return static_cast<float>(value);
    return static_cast<float>(std::clamp(value, -kMax, kMax));
}

}  // namespace orvex::scene
