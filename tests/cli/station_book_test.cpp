// What the station takes up, from the lists it reads and the runs that end.
#include <gtest/gtest.h>

#include "cli/station_book.h"

namespace {

using Serials = std::vector<std::string>;

TEST(StationBook, EachModuleIsTakenUpOnceUntilItIsUnplugged) {
    StationBook book;
    EXPECT_EQ(book.follow({}), Serials{});
    EXPECT_EQ(book.follow({"A"}), Serials{"A"});
    EXPECT_EQ(book.follow({"A", "B"}), Serials{"B"}) << "A is at work";
    book.finished("A");
    EXPECT_EQ(book.follow({"A", "B"}), Serials{}) << "A is done, B at work";
    EXPECT_EQ(book.follow({"B"}), Serials{}) << "A unplugged";
    EXPECT_EQ(book.follow({"A", "B"}), Serials{"A"}) << "A plugged in again";
}

// A module pulled out while at work is taken up again when it comes back, however its
// run's end and the lists fall.
TEST(StationBook, AModuleUnpluggedDuringItsRunIsTakenUpAgain) {
    const struct {
        const char* name;
        bool endsBeforeTheListWithoutIt;
    } orders[] = {{"the run ends first", true}, {"the list without it comes first", false}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        StationBook book;
        ASSERT_EQ(book.follow({"A"}), Serials{"A"});
        if (order.endsBeforeTheListWithoutIt) book.finished("A");
        EXPECT_EQ(book.follow({}), Serials{});
        if (!order.endsBeforeTheListWithoutIt) book.finished("A");
        EXPECT_EQ(book.follow({"A"}), Serials{"A"});
    }
    StationBook book;
    ASSERT_EQ(book.follow({"A"}), Serials{"A"});
    book.follow({});
    book.follow({"A"});  // back while its run still goes on: not taken up twice
    book.finished("A");
    EXPECT_EQ(book.follow({"A"}), Serials{"A"}) << "its run ended on the pulled cable";
}

}  // namespace
