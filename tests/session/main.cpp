/*
 * Runs the session tests and exits with the code they return.
 */
#include "SessionTestMain.h"

int main(int argc, char** argv)
{
    return runSessionTests(argc, argv, QStringLiteral("ondrel-session-tests"));
}
