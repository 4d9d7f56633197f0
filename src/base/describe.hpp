#pragma once
// The text of an exception that escaped a task, for the log or a failure value.

#include <exception>
#include <string>

namespace tarnevo {

// what() of a std::exception, "unknown exception" for anything else thrown,
// "no exception" for a null pointer.
std::string describe(std::exception_ptr error);

}  // namespace tarnevo
