#include "host/hardware.hpp"

namespace tarnevo::host {

// The Linux counterparts of the Windows install folders: the usual package
// and tarball locations, then the program names found through PATH. A solver
// task starts the bare program name, found through PATH as the probe's last
// candidate was.
const ProbeLayout& platform_probe_layout() {
    static const ProbeLayout layout{
        .gpu_name_query = {},
        .epic_games_folder = "/opt/Epic Games",
        .ue5_editor = "Engine/Binaries/Linux/UnrealEditor-Cmd",
        .ai_worker_file = "tarnevo-ai-worker",
        .ai_tools = {{"sd-cli", "stable-diffusion.cpp"}, {"whisper-cli", "whisper.cpp"}},
        .sim_solvers =
            {
                {"openfoam", {"simpleFoam"}, "simpleFoam"},
                {"calculix", {"ccx"}, "ccx"},
                {"freecad", {"/usr/bin/freecadcmd", "freecadcmd"}, "freecadcmd"},
            },
        .blender_sources =
            {
                {"/usr/bin/blender", nullptr, ""},
                {"/usr/local/bin/blender", nullptr, ""},
                {"/opt", keep_opt_blender_subdir, "blender"},
                {"/snap/bin/blender", nullptr, ""},
                {"blender", nullptr, ""},
            },
    };
    return layout;
}

}  // namespace tarnevo::host
