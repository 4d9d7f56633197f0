#include "base/process_wait_script.hpp"

namespace tarnevo {

std::string powershell_wait_for_process(long long pid) {
    return "Wait-Process -Id " + std::to_string(pid) + " -Timeout 60 -ErrorAction SilentlyContinue; ";
}

std::string sh_wait_for_process(int argument) {
    // 600 looks 0.1 s apart: the same 60 s. The state follows the command
    // name, which may itself hold ") ".
    const std::string id = "$" + std::to_string(argument);
    return "i=0\n"
           "while [ \"$i\" -lt 600 ]; do\n"
           "  s=$(cat \"/proc/" +
           id +
           "/stat\" 2>/dev/null) || break\n"
           "  s=${s##*\") \"}\n"
           "  [ \"${s%% *}\" = Z ] && break\n"
           "  sleep 0.1\n"
           "  i=$((i+1))\n"
           "done\n";
}

}  // namespace tarnevo
