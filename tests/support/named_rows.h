// Rows of a parameterised test's table go by their `name` field: in the
// instance's name and wherever GoogleTest prints the parameter (the test
// listing, failure reports). Printed as raw bytes, a row would show its
// pointers, which change from build to build and bury the log in hex.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

namespace qelvo::testing {

template <class Row>
concept NamedRow = requires(const Row& row) {
  { row.name } -> std::convertible_to<std::string_view>;
};

// The name generator for INSTANTIATE_TEST_SUITE_P.
struct RowName {
  template <NamedRow Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return std::string(info.param.name);
  }
};

// Found by GoogleTest's printer once a test file says `using qelvo::testing::PrintTo;`
// in the namespace of its rows.
template <NamedRow Row>
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

}  // namespace qelvo::testing
