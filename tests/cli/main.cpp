#include "SessionTestMain.h"

// The CLI tests read what ondrel-cli wrote with the session's own classes.
int main(int argc, char** argv)
{
    return runSessionTests(argc, argv, QStringLiteral("ondrel-cli-tests"));
}
