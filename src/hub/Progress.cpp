/*
 * Computes the completed share, avoiding division by zero and clamping the result.
 */
#include "hub/Progress.h"

#include <algorithm>

namespace hub {

double Progress::fraction() const
{
    if (totalBytes <= 0)
        return 0.0;
    return std::clamp(static_cast<double>(completedBytes) / static_cast<double>(totalBytes), 0.0, 1.0);
}

}  // namespace hub
