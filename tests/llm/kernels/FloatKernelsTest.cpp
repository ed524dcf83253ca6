// The float32 entries of every kernel table (the sentence encoder's products and GELU) against
// float64 evaluations.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "llm/kernels/KernelTable.h"
#include "llm/kernels/PackedF32.h"

namespace {

using llm::KernelTable;
using llm::PackedF32Matrix;

std::vector<const KernelTable*> allTables()
{
    std::vector<const KernelTable*> t{&llm::scalarKernels()};
    for (const KernelTable* k : {llm::avx2Kernels(), llm::avx2VnniKernels(), llm::avx512Kernels()})
        if (k)
            t.push_back(k);
    return t;
}

struct ProductCase {
    int rows, depth, cols;
    int colBegin, colEnd;  // the columns asked for
    bool bias;
    bool packedFromColumns;  // B given as depth rows of cols values rather than as W = B^T
};

void PrintTo(const ProductCase& c, std::ostream* os)
{
    *os << c.rows << "x" << c.depth << " times " << c.depth << "x" << c.cols << ", columns [" << c.colBegin << ", "
        << c.colEnd << ")" << (c.bias ? ", bias" : "") << (c.packedFromColumns ? ", packed from columns" : "");
}

class FloatProduct : public ::testing::TestWithParam<ProductCase> { };

// Every table gives the product to float rounding (relative to the sum of the terms' sizes), in
// the columns asked for and nowhere else, with strides wider than the rows.
TEST_P(FloatProduct, EveryTableMatchesAFloat64Product)
{
    const ProductCase c = GetParam();
    std::mt19937 rng(c.rows * 131 + c.depth * 7 + c.cols);
    std::normal_distribution<float> d(0.0f, 1.0f);
    const std::size_t lda = c.depth + 3, ldc = c.cols + 5, ldb = c.packedFromColumns ? c.cols + 2 : c.depth + 1;
    std::vector<float> a(c.rows * lda), b(c.packedFromColumns ? c.depth * ldb : c.cols * ldb), bias(c.cols);
    for (float& v : a)
        v = d(rng);
    for (float& v : b)
        v = d(rng);
    for (float& v : bias)
        v = d(rng);
    auto bAt = [&](int depth, int col) { return c.packedFromColumns ? b[depth * ldb + col] : b[col * ldb + depth]; };
    PackedF32Matrix packed;
    if (c.packedFromColumns)
        packed.packColumns(b.data(), ldb, c.depth, c.cols);
    else
        packed.packRows(b.data(), ldb, c.cols, c.depth);

    constexpr float kUntouched = 12345.0f;
    for (const KernelTable* k : allTables()) {
        std::vector<float> out(c.rows * ldc, kUntouched);
        k->productF32(a.data(), lda, c.rows, packed.view(), c.colBegin, c.colEnd, c.bias ? bias.data() : nullptr,
                      out.data(), ldc);
        for (int i = 0; i < c.rows; ++i)
            for (std::size_t j = 0; j < ldc; ++j) {
                const float got = out[i * ldc + j];
                if (static_cast<int>(j) < c.colBegin || static_cast<int>(j) >= c.colEnd) {
                    ASSERT_EQ(got, kUntouched) << k->name << ": row " << i << ", column " << j << " was written";
                    continue;
                }
                double exact = c.bias ? bias[j] : 0.0, size = std::abs(exact);
                for (int p = 0; p < c.depth; ++p) {
                    exact += double(a[i * lda + p]) * bAt(p, j);
                    size += std::abs(double(a[i * lda + p]) * bAt(p, j));
                }
                ASSERT_NEAR(got, exact, 1e-6 * size + 1e-30) << k->name << ": row " << i << ", column " << j;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, FloatProduct,
    ::testing::Values(ProductCase{1, 1, 1, 0, 1, false, false}, ProductCase{1, 384, 384, 0, 384, true, false},
                      ProductCase{5, 7, 17, 0, 17, true, false}, ProductCase{12, 64, 32, 0, 32, false, true},
                      ProductCase{13, 33, 100, 16, 90, true, false}, ProductCase{30, 32, 48, 32, 48, false, true},
                      ProductCase{7, 129, 40, 0, 40, false, true}, ProductCase{25, 1536, 20, 16, 20, true, false},
                      ProductCase{64, 50, 200, 48, 176, true, true}));

// The GELU of every table against erfc in double precision, from far below zero (where it is a
// tiny negative number) to far above it (where it is the identity), zeros and tiny values
// included. Far below zero the value is e^(-x^2 / 2) times a little, and x^2 / 2 carries the
// float rounding of x / sqrt(2) and of its square: a relative error of up to x^2 units of 2^-24
// in the result. Where it is below 1e-37 (x < -13) a table may give 0.
TEST(FloatKernels, GeluMatchesTheExactFunction)
{
    std::vector<float> x = {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-6f, -1e-6f, 40.0f, -40.0f, 1e4f, -1e4f};
    for (float v = -14.0f; v <= 14.0f; v += 0.0137f)
        x.push_back(v);
    for (const KernelTable* k : allTables()) {
        std::vector<float> g = x;
        k->gelu(g.data(), g.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double v = x[i], exact = 0.5 * v * std::erfc(-v / std::sqrt(2.0));
            const double exponentRounding = 2 * v * v * std::ldexp(1.0, -24);
            EXPECT_NEAR(g[i], exact, (4e-7 + exponentRounding) * std::abs(exact) + 1e-37) << k->name << " at " << x[i];
        }
    }
}

}  // namespace
