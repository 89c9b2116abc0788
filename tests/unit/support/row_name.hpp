#pragma once
// Names each parameterised case after its row's `name`, so a failure and the
// test listing say which row it was.
#include <gtest/gtest.h>

#include <string>

namespace orvia::test {

struct RowName {
  template <class Param>
  std::string operator()(const testing::TestParamInfo<Param>& row) const {
    return row.param.name;
  }
};

}  // namespace orvia::test
