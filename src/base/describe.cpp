/*
 * Rethrows the captured exception, since only a catch clause can tell its type and reach its text.
 */
#include "base/describe.hpp"

namespace tarnevo {

std::string describe(std::exception_ptr error) {
    if (!error) return "no exception";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace tarnevo
