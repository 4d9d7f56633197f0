/*
 * Records `what` as a non-fatal gtest failure, so the caller runs on.
 */
#include "support/fake_master.hpp"

#include <gtest/gtest.h>

namespace tarnevo::test {

void report_server_failure(const std::string& what) {
    ADD_FAILURE() << what;
}

}  // namespace tarnevo::test
