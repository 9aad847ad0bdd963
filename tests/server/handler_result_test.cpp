#include "server/handler_result.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

struct result_row {
    const char* name;
    handler_result result;
    int status; // of the error answer still to be sent
    bool answered, on_loop, on_runner;
};

} // namespace

TEST(HandlerResult, EachNamedValueIsItselfAndNoStatus) {
    const result_row rows[] = {
        {"answered", handler_result::answered, 0, true, false, false},
        {"0 from a helper", 0, 0, true, false, false},
        {"on the loop", handler_result::continues_on_loop, 0, false, true, false},
        {"on a runner", handler_result::continues_on_runner, 0, false, false, true},
        {"not found", 404, 404, false, false, false},
        {"lowest status", 100, 100, false, false, false},
        {"highest status", 999, 999, false, false, false},
    };
    for (const result_row& row : rows) {
        EXPECT_EQ(row.result.status(), row.status) << row.name;
        EXPECT_EQ(row.result == handler_result::answered, row.answered) << row.name;
        EXPECT_EQ(row.result == handler_result::continues_on_loop, row.on_loop) << row.name;
        EXPECT_EQ(row.result == handler_result::continues_on_runner, row.on_runner) << row.name;
    }
}

TEST(HandlerResult, ANumberThatIsNoStatusIsAFaultOfTheHandler) {
    // The old sentinels among them: a handler that still returns one is
    // caught at the return, not taken for something else.
    for (const int code : {-1, -2, 1, 99, 1000})
        EXPECT_THROW(handler_result{code}, std::invalid_argument) << code;
}
