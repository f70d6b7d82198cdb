// Scratch space for client tests: a fresh directory removed afterwards, and a
// scoped HOME so nothing touches the real data directory.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/fs.h"

namespace qelvo::client::testing {

using qelvo::testing::mode_of;
using qelvo::testing::read_file;
using qelvo::testing::ScopedUmask;
using qelvo::testing::TempDir;
using qelvo::testing::write_file;

class ScopedHome : public qelvo::testing::ScopedEnv {
 public:
  explicit ScopedHome(const std::optional<std::string>& value) : ScopedEnv("HOME", value) {}
};

}  // namespace qelvo::client::testing
