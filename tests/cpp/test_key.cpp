// Every test process seals and verifies object code under a key of the build directory's own,
// never the key of the user running the tests.
#include <cstdlib>

namespace {

[[maybe_unused]] const int test_key_file = [] {
    ::setenv("ZEL_KEY_FILE", ZEL_TEST_KEY_FILE, /*overwrite=*/0);
    return 0;
}();

} // namespace
