// The main of every C++ test binary: GoogleTest's own, except that a filter
// that selects no test fails.  GoogleTest runs nothing and passes then, so a
// misspelt --gtest_filter would pass for a run of the test it meant to name.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status == 0 && !GTEST_FLAG_GET(list_tests) &&
      testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "no test matches the filter '%s'\n", GTEST_FLAG_GET(filter).c_str());
    return 1;
  }
  return status;
}
