#include <gtest/gtest.h>

#include <string>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn::buses_test {
namespace {

TEST(ArrangerBuses, BusesIndexMatchesTheExactIdText) {
    Arranger arranger;
    Arrangement doc;
    doc.buses = {MixBus("A"), MixBus("B")};
    arranger.setArrangement(doc);
    const auto& buses = arranger.arrangement().buses;
    EXPECT_EQ(arranger.busesIndex(buses[0].id.string()), 0u);
    EXPECT_EQ(arranger.busesIndex(buses[1].id.string()), 1u);
    std::string lower = buses[1].id.string();
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_FALSE(arranger.busesIndex(lower));
    EXPECT_FALSE(arranger.busesIndex(""));
    EXPECT_FALSE(arranger.busesIndex(UUID::random().string()));
}

}  // namespace
}  // namespace qarn::buses_test
