// The reply's text as it is released while it grows: never a piece that changes later, never
// a byte of a stop sequence, and the whole text at the end.
#include "server/ReplyText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Growth {
    const char* name;
    std::vector<std::string> stops;
    std::vector<std::string> decoded;  // the whole reply after each token
    std::vector<std::string> released;  // what each update releases, then what finish does
    bool stopped;
};

TEST(ReplyText, ReleasesOnlyWhatCannotChange)
{
    const std::string fffd = "\xEF\xBF\xBD";
    const Growth cases[] = {
        {"plain", {}, {"Hel", "Hello", "Hello!"}, {"Hel", "lo", "!", ""}, false},
        {"a stop sequence inside one token", {"END"}, {"ab", "abENDcd"}, {"ab", ""}, true},
        {"a stop sequence across tokens", {"END"}, {"abE", "abEN", "abENDx"}, {"ab", "", ""}, true},
        {"a stop sequence's start that does not go on", {"END"}, {"abE", "abEx"}, {"ab", "Ex", ""}, false},
        {"a stop sequence's start at the end of the reply", {"END"}, {"abEN"}, {"ab", "EN"}, false},
        {"the earliest of two stop sequences", {"cd", "b"}, {"abcd"}, {"a"}, true},
        {"a character whose bytes are still arriving", {}, {"caf" + fffd, "café"}, {"caf", "é", ""}, false},
        {"a byte that never forms a character", {}, {"ab" + fffd}, {"ab", fffd}, false},
        {"a stop sequence with a multi-byte character", {"é!"}, {"café", "café!"}, {"caf", ""}, true},
    };
    for (const Growth& growth : cases) {
        SCOPED_TRACE(growth.name);
        server::ReplyText reply(growth.stops);
        std::vector<std::string> released;
        for (const std::string& decoded : growth.decoded)
            released.push_back(reply.update(decoded));
        released.push_back(reply.finish(growth.decoded.back()));
        // a stop ends the updates: what the test lists after it is nothing
        released.resize(growth.released.size());
        EXPECT_EQ(released, growth.released);
        EXPECT_EQ(reply.stopped(), growth.stopped);
        std::string whole;
        for (const std::string& piece : released)
            whole += piece;
        EXPECT_EQ(reply.text(), whole);
    }
}

}  // namespace
