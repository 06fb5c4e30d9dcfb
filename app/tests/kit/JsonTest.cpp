/*
 * Checks jsonNumber. Only JSON numbers, whether signed, unsigned or floating, give a double.
 * Booleans, numeric strings, null, a null pointer, a missing key and a non-object all give
 * nothing.
 */
#include "app/kit/support/Json.h"

#include <gtest/gtest.h>

using namespace morvaglint::app;

TEST(Json, NumberAcceptsJSONNumbersOnly) {
    struct Case { Json value; std::optional<double> expected; };
    const Case cases[] = {{Json(-35.2), -35.2}, {Json(3), 3.0},      {Json(3u), 3.0},        {Json(true), std::nullopt},
                          {Json(false), std::nullopt}, {Json("-35"), std::nullopt}, {Json(nullptr), std::nullopt}};
    for (const auto& c : cases) {
        EXPECT_EQ(jsonNumber(&c.value), c.expected) << c.value;
        // The keyed form must agree with the pointer form for every value in the table.
        EXPECT_EQ(jsonNumber(Json{{"n", c.value}}, "n"), c.expected) << c.value;
    }
    EXPECT_EQ(jsonNumber(nullptr), std::nullopt);
    EXPECT_EQ(jsonNumber(Json::object(), "n"), std::nullopt);
    EXPECT_EQ(jsonNumber(Json::array({1}), "n"), std::nullopt);
}
