/*
 * Two table-driven tests pin down how load states compare and how download progress is worded.
 * Each walks an array of inputs with expected results using non-fatal checks, so one failing row
 * does not hide the rows after it.
 */
#include "session/LoadState.h"
#include "session/ModelLoader.h"

#include <gtest/gtest.h>

TEST(LoadState, EqualityComparesCasesAndErrorTextsOnly)
{
    struct Case {
        LoadState a;
        LoadState b;
        bool equal;
    };
    // Loading states match even at 0.1 "a" against 0.9 "b", while errors differ by text. An error
    // with empty text still differs from not loaded, because the kind counts too.
    const Case cases[] = {
        {LoadState(), LoadState::notLoaded(), true},
        {LoadState::notLoaded(), LoadState::notLoaded(), true},
        {LoadState::awaitingConsent(), LoadState::awaitingConsent(), true},
        {LoadState::ready(), LoadState::ready(), true},
        {LoadState::loading(0.1, "a"), LoadState::loading(0.9, "b"), true},
        {LoadState::loading(0.0, "Preparing..."), LoadState::loading(0.0, "Preparing..."), true},
        {LoadState::error("a"), LoadState::error("a"), true},
        {LoadState::error("a"), LoadState::error("b"), false},
        {LoadState::error(""), LoadState::notLoaded(), false},
        {LoadState::notLoaded(), LoadState::awaitingConsent(), false},
        {LoadState::ready(), LoadState::loading(1.0, ""), false},
        {LoadState::awaitingConsent(), LoadState::ready(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.kindName().toStdString() << " vs " << c.b.kindName().toStdString();
        // Swapping the operands checks symmetry, so each unequal pair needs listing in one order
        // only.
        EXPECT_EQ(c.b == c.a, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

TEST(DownloadLabel, DecimalMegabytesRoundedOrPlainText)
{
    struct Case {
        double completed;
        double total;
        const char* label;
    };
    // A total of zero or less gives the plain text. A total of 1 byte is positive, so it keeps the
    // figures although it rounds to 0 MB.
    const Case cases[] = {
        {5'600'000, 20'000'000, "Downloading: 6 / 20 MB"},
        {0, 0, "Downloading..."},
        {1'000'000, -5, "Downloading..."},
        {0, -1'000'000, "Downloading..."},
        {499'999, 1, "Downloading: 0 / 0 MB"},
        {400'000, 1'000'000, "Downloading: 0 / 1 MB"},
        // 1,048,576 bytes are 1.05 decimal megabytes, not 1 binary one.
        {1'048'576 * 1000.0, 2'000'000'000, "Downloading: 1049 / 2000 MB"},
        // printf rounds an exact half to even.
        {2'500'000, 3'500'000, "Downloading: 2 / 4 MB"},
        {1'999'999'999, 2'019'000'000, "Downloading: 2000 / 2019 MB"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ModelLoader::downloadLabel(c.completed, c.total).toStdString(), c.label)
            << c.completed << " / " << c.total;
}
