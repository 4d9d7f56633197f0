#pragma once
// The step the hidden scripts open with: wait until a given process has
// ended. Windows neither replaces a running program nor removes the folder it
// runs from, and a restart that came too early would find the ports taken.
// Pure text.

#include <string>

namespace tarnevo {

// PowerShell, ending with "; ": waits until process `pid` has ended, at most
// 60 s. A process that has ended already is no error.
std::string powershell_wait_for_process(long long pid);

// sh lines doing the same for the process whose id is the script's argument
// `$argument` (1 to 9). A zombie has ended as far as the script cares: it
// only waits for its parent to collect it.
std::string sh_wait_for_process(int argument);

}  // namespace tarnevo
