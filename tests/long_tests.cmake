# Included by ctest after the discovered tests (tests/CMakeLists.txt).
set_tests_properties(Lifetime.OpenAndCloseEveryFixtureWithoutGrowth ReadmeHost.FinishesOnEveryFileOfTheSuite
  PROPERTIES TIMEOUT 400)
