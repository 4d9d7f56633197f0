#include "support/wine.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tarnevo::test {

bool running_under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace tarnevo::test
