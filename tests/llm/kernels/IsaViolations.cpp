// Compiled with AVX2 flags like the kernel files, this object breaks each rule that
// check_isa_objects.sh enforces, so the test can see the check catch every one.
#include <immintrin.h>

namespace llm {

// An inline function emitted out of line: a weak symbol the linker may pick for every caller.
[[gnu::noinline]] inline float shuffledSum(const float* x)
{
    __m256 v = _mm256_loadu_ps(x);
    return _mm256_cvtss_f32(_mm256_hadd_ps(v, v));
}

// A global helper outside the instruction set's own names.
float sharedHelper(const float* x)
{
    return shuffledSum(x) + 1.0f;
}

// An entry point, which the check allows.
float avx2Fixture(const float* x)
{
    return shuffledSum(x);
}

}  // namespace llm
