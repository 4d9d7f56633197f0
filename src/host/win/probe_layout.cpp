/*
 * Supplies the fixed Windows values that a probe for hardware and tools works from: the command
 * that asks for the graphics card's name, install folders, and program file names to look for.
 * Callers share one constant table by reference.
 */
#include "host/hardware.hpp"

#include "host/win/system_folder.hpp"

namespace tarnevo::host {

// A solver task starts the bare program name, which Windows searches for
// when the process starts, wherever the probe found the solver.
const ProbeLayout& platform_probe_layout() {
    // Built on the first call and kept until the program ends; C++ makes this initialisation safe
    // when several threads arrive together. The query names one video controller, so a second card
    // goes unreported.
    static const ProbeLayout layout{
        .gpu_name_query = {win::powershell_path(), "-NoProfile", "-NonInteractive", "-Command",
                           "(Get-CimInstance Win32_VideoController | Select-Object -First 1).Name"},
        .epic_games_folder = L"C:\\Program Files\\Epic Games",
        .ue5_editor = L"Engine\\Binaries\\Win64\\UnrealEditor-Cmd.exe",
        .ai_worker_file = "tarnevo-ai-worker.exe",
        .ai_tools = {{"sd-cli.exe", "stable-diffusion.cpp"}, {"whisper-cli.exe", "whisper.cpp"}},
        .sim_solvers =
            {
                {"openfoam", {"simpleFoam.exe", "simpleFoam"}, "simpleFoam.exe"},
                {"calculix", {"ccx.exe", "ccx"}, "ccx.exe"},
                {"freecad",
                 {"C:\\Program Files\\FreeCAD 1.0\\bin\\FreeCADCmd.exe", "FreeCADCmd.exe"},
                 "FreeCADCmd.exe"},
            },
        .blender_sources =
            {
                {"C:\\Program Files\\Blender Foundation", keep_blender_foundation_subdir, "blender.exe"},
                {"blender.exe", nullptr, ""},
                {"blender", nullptr, ""},
            },
    };
    return layout;
}

}  // namespace tarnevo::host
