#include <QCoreApplication>

#include <gtest/gtest.h>

// The store's timers (autosave) and deferred deletions need an application object.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
