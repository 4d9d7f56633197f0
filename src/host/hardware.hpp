#pragma once
// What the desk can offer: its name, its GPU and the task engines installed.
// The rules live here once; each platform supplies only its fixed folders and
// program names (`platform_probe_layout`).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/records.hpp"
#include "host/probe_child.hpp"

namespace tarnevo::host {

using DirFilter = bool (*)(const std::filesystem::directory_entry&);

// A place where Blender may be: either a path or bare name tried as it is, or
// (with `keep_subdir`) every kept sub-folder of `location` that holds `file`.
struct BlenderSource {
    std::string location;
    DirFilter keep_subdir = nullptr;
    std::string file;
};

struct AiTool {
    std::string program;
    std::string runtime;
};

struct SolverCandidates {
    std::string name;
    // Tried in order by the probe; one that is a file or answers "--version"
    // means the solver is installed.
    std::vector<std::string> candidates;
    // What a task of this solver starts, resolved by the platform's program
    // search when the process starts.
    std::string program;
};

struct ProbeLayout {
    // Program and arguments of the query that names the GPU when nvidia-smi
    // cannot; empty when the platform has none.
    std::vector<std::string> gpu_name_query;
    std::filesystem::path epic_games_folder;
    // The editor command line, relative to a UE_5* folder.
    std::filesystem::path ue5_editor;
    // The AI worker's file name inside the data folder's `workers`.
    std::string ai_worker_file;
    std::vector<AiTool> ai_tools;
    std::vector<SolverCandidates> sim_solvers;
    std::vector<BlenderSource> blender_sources;
};

inline constexpr std::string_view FALLBACK_GPU_NAME = "Unknown GPU";
inline constexpr std::uint32_t FALLBACK_VRAM_MB = 8192;
inline constexpr std::string_view FALLBACK_HOST_NAME = "DESK-01";

const ProbeLayout& platform_probe_layout();

// The program a task of `solver` starts on this platform; nothing for a
// solver the layout does not name.
std::optional<std::string> solver_program(std::string_view solver);

// How the independent rules of a probe run: side by side on threads of their
// own, which end with the call (real children take real time), or one after
// another on the calling thread, for a runner that answers at once and would
// spend more on the threads than on the rules. The record is the same.
enum class ProbeRules { side_by_side, on_caller };

// Blocks until every child has ended. The AI worker is looked for in
// `data_folder`'s "workers".
tarnevo::HardwareInfo probe_hardware(const std::filesystem::path& data_folder);
tarnevo::HardwareInfo probe_hardware_with(const ProbeLayout& layout, const ProbeRunner& run,
                                          const std::filesystem::path& data_folder,
                                          ProbeRules rules = ProbeRules::side_by_side);

// Path text and version text of the first Blender that answers "--version".
std::optional<std::pair<std::string, std::string>> detect_blender();
std::optional<std::pair<std::string, std::string>> detect_blender_with(
    const std::vector<BlenderSource>& sources, const ProbeRunner& run);

std::string host_name();

// Folder-listing filters: folders (links followed) whose entry can be read;
// the Epic filter also wants a valid Unicode name beginning with "UE_5", the
// /opt filter a name beginning with "blender".
bool keep_epic_games_subdir(const std::filesystem::directory_entry& entry);
bool keep_blender_foundation_subdir(const std::filesystem::directory_entry& entry);
bool keep_opt_blender_subdir(const std::filesystem::directory_entry& entry);

// The kept sub-folders of `folder` by name in descending byte order; nothing
// when the folder cannot be listed.
std::vector<std::filesystem::path> kept_subdirs_descending(const std::filesystem::path& folder,
                                                           DirFilter keep);

// Editor path text and the name of its UE_5* folder.
std::optional<std::pair<std::string, std::string>> find_ue5_editor(
    const std::filesystem::path& epic_games_folder, const std::filesystem::path& editor);

struct GpuIdentity {
    std::string name;
    std::uint32_t vram_mb = 0;
};

// The first GPU of nvidia-smi's "name,memory.total" answer; nothing when the
// first line holds no comma.
std::optional<GpuIdentity> parse_nvidia_smi_identity(std::string_view output);

// An optional leading '+', then decimal digits only, at most 4294967295.
std::optional<std::uint32_t> read_u32(std::string_view text);

// The engine kinds in their fixed order; "blender" alone when none applies.
std::vector<std::string> detected_engines(bool blender, bool ue5, bool ai, bool sim);

}  // namespace tarnevo::host
