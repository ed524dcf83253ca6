/*
 * Turns logits into one token index, by plain maximum or by a weighted random draw. Weights stay
 * unnormalised: the draw is scaled by their sum instead, then walked down until it turns negative.
 * The scratch vectors are reused between calls.
 */
#include "llm/generation/Sampler.h"

#include "llm/Error.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace llm {

Sampler::Sampler(float temperature, float topP, uint64_t seed)
    : temperature_(temperature)
    , topP_(topP)
    , random_(seed)
{
    // Written as a negated comparison so that NaN is rejected too.
    if (!(temperature >= 0) || !std::isfinite(temperature))
        throw Error("the sampling temperature must be 0 or more");
    if (!(topP > 0 && topP <= 1))
        throw Error("top-p must be in (0, 1]");
}

double Sampler::uniform()
{
    // The top 53 bits fill a double's precision exactly, so the largest result is 1 - 2^-53, never
    // 1.
    return static_cast<double>(random_() >> 11) * 0x1.0p-53;
}

int32_t Sampler::sample(std::span<const float> logits)
{
    if (logits.empty())
        throw Error("the model returned no logits");
    auto best = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    // An infinite maximum would make the shift below compute inf - inf.
    if (temperature_ == 0 || !std::isfinite(logits[best]))
        return best;

    // Softmax of logits / temperature, shifted by the maximum for range.
    const double scale = 1.0 / temperature_;
    const double top = logits[best];
    weights_.resize(logits.size());
    double total = 0;
    for (size_t i = 0; i < logits.size(); ++i) {
        double w = std::isnan(logits[i]) ? 0.0 : std::exp((logits[i] - top) * scale);
        weights_[i] = w;
        total += w;
    }

    if (topP_ < 1) {
        order_.resize(logits.size());
        std::iota(order_.begin(), order_.end(), 0);
        std::sort(order_.begin(), order_.end(), [&](int32_t a, int32_t b) { return weights_[a] > weights_[b]; });
        double kept = 0;
        size_t count = 0;
        // Weights 1, 0.5, 0.5 with top-p 0.7 give a threshold of 1.4: two tokens are kept, with
        // sum 1.5. At least one always is, as the threshold is positive.
        while (count < order_.size() && kept < topP_ * total)
            kept += weights_[order_[count++]];
        double u = uniform() * kept;
        for (size_t i = 0; i < count; ++i) {
            u -= weights_[order_[i]];
            if (u < 0)
                return order_[i];
        }
        return order_[count - 1];
    }

    double u = uniform() * total;
    for (size_t i = 0; i < weights_.size(); ++i) {
        u -= weights_[i];
        if (u < 0)
            return static_cast<int32_t>(i);
    }
    return best;  // rounding left a sliver at the end
}

}  // namespace llm
