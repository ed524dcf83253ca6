#include "remote/EventStream.h"

#include <gtest/gtest.h>

using remote::EventStream;

namespace {

std::vector<std::string> feedInPieces(const std::string& stream, std::size_t cut)
{
    EventStream reader;
    std::vector<std::string> events = reader.feed(std::string_view(stream).substr(0, cut));
    for (std::string& event : reader.feed(std::string_view(stream).substr(cut)))
        events.push_back(std::move(event));
    return events;
}

TEST(EventStream, GivesTheSameEventsWhereverTheBytesAreCut)
{
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"line feeds", "data: {\"a\":1}\n\ndata: [DONE]\n\n", {"{\"a\":1}", "[DONE]"}},
        {"carriage returns and line feeds", "data: one\r\n\r\ndata: two\r\n\r\n", {"one", "two"}},
        {"carriage returns alone", "data: one\r\rdata: two\r\r", {"one", "two"}},
        {"data lines joined", "data: first\ndata: second\n\n", {"first\nsecond"}},
        {"no space after the colon", "data:tight\n\n", {"tight"}},
        {"only one space dropped", "data:  two spaces\n\n", {" two spaces"}},
        {"comments and other fields ignored", ": keep-alive\nevent: chunk\nid: 4\nretry: 10\ndata: x\n\n", {"x"}},
        {"an event without data gives nothing", "event: ping\n\ndata: y\n\n", {"y"}},
        {"blank lines between events", "\n\n\ndata: z\n\n\n", {"z"}},
        {"an empty data field is an event", "data\n\n", {""}},
        {"UTF-8 kept whole", "data: caf\xc3\xa9 \xe2\x82\xac\n\n", {"caf\xc3\xa9 \xe2\x82\xac"}},
    };
    for (const Case& c : cases) {
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
            EXPECT_EQ(feedInPieces(c.stream, cut), c.events);
        }
    }
}

TEST(EventStream, ALineOrAnEventLongerThanTheLimitEndsTheReadingAfterTheEventsBeforeIt)
{
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> events;
        bool overflowed;
    };
    // a limit of 10 bytes on a line and on an event's data
    const Case cases[] = {
        {"a line of the limit is read", "data: 1234\n\n", {"1234"}, false},
        {"a longer line", "data: a\n\ndata: 12345\n\ndata: b\n\n", {"a"}, true},
        {"a longer comment", ": 123456789\ndata: b\n\n", {}, true},
        {"a longer line never ended", "data: a\n\n" + std::string(100, 'x'), {"a"}, true},
        {"data of the limit over lines", "data:1234\ndata:56789\n\n", {"1234\n56789"}, false},
        {"longer data over lines", "data: a\n\ndata:1234\ndata:56789\ndata:\n\ndata: b\n\n", {"a"}, true},
    };
    for (const Case& c : cases) {
        for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
            EventStream reader(10);
            std::vector<std::string> events = reader.feed(std::string_view(c.stream).substr(0, cut));
            for (std::string& event : reader.feed(std::string_view(c.stream).substr(cut)))
                events.push_back(std::move(event));
            EXPECT_EQ(events, c.events);
            EXPECT_EQ(reader.overflowed(), c.overflowed);
            if (c.overflowed) {
                EXPECT_FALSE(reader.midEvent());
                EXPECT_TRUE(reader.feed("data: c\n\n").empty());
            }
        }
    }
}

TEST(EventStream, TellsWhenItStoppedInTheMiddleOfAnEvent)
{
    EventStream reader;
    EXPECT_FALSE(reader.midEvent());
    EXPECT_TRUE(reader.feed("data: {\"cho").empty());
    EXPECT_TRUE(reader.midEvent());
    EXPECT_EQ(reader.feed("ices\":[]}\n"), std::vector<std::string>{});
    EXPECT_TRUE(reader.midEvent());
    EXPECT_EQ(reader.feed("\n"), std::vector<std::string>{"{\"choices\":[]}"});
    EXPECT_FALSE(reader.midEvent());
}

}  // namespace
