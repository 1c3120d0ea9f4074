// Linked into every test program: a test run never reaches past this
// machine, even when started by hand without the environment ctest sets.
// Tests of the unsandboxed paths set the variable themselves.
#include <cstdlib>

namespace {
const bool kSandboxed = [] { return setenv("QUILLBAY_SANDBOX", "1", 1) == 0; }();
}  // namespace
