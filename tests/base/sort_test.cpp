// StableSort: the order, ties kept in input order, and elements that own
// memory moved intact.
#include "base/sort.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zel::base {
namespace {

using Row = std::pair<int, std::string>;

TEST(Sort, StableSortOrdersByKeyAndKeepsTiesInInputOrder) {
  struct Case {
    const char* name;
    std::vector<Row> in;
    std::vector<Row> want;
  };
  const std::string longText(64, 'x');  // beyond the short-string buffer
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"one", {{1, "a"}}, {{1, "a"}}},
      {"reversed", {{3, "c"}, {2, "b"}, {1, "a"}}, {{1, "a"}, {2, "b"}, {3, "c"}}},
      {"ties keep input order",
       {{2, "first"}, {1, "x"}, {2, "second"}, {0, "y"}, {2, "third"}},
       {{0, "y"}, {1, "x"}, {2, "first"}, {2, "second"}, {2, "third"}}},
      {"all equal", {{5, "c"}, {5, "a"}, {5, "b"}}, {{5, "c"}, {5, "a"}, {5, "b"}}},
      {"owned text moves", {{2, longText + "2"}, {1, longText + "1"}}, {{1, longText + "1"}, {2, longText + "2"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<Row> v = tc.in;
    StableSort(v, [](const Row& a, const Row& b) { return a.first < b.first; });
    EXPECT_EQ(v, tc.want);
  }
  // Many ties over more elements than an insertion sort handles alone.
  std::vector<Row> many;
  for (int i = 0; i < 200; ++i) many.emplace_back(i % 3, std::to_string(i));
  StableSort(many, [](const Row& a, const Row& b) { return a.first > b.first; });
  for (size_t i = 1; i < many.size(); ++i) {
    ASSERT_GE(many[i - 1].first, many[i].first);
    if (many[i - 1].first == many[i].first) {
      ASSERT_LT(std::stoi(many[i - 1].second), std::stoi(many[i].second));
    }
  }
}

}  // namespace
}  // namespace zel::base
