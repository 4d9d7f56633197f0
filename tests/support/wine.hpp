#pragma once
// Whether the Windows test program runs under Wine, for the few checks that
// meet a documented difference between Wine's system libraries and Windows'.

namespace tarnevo::test {

// Always false outside Windows.
bool running_under_wine();

}  // namespace tarnevo::test
