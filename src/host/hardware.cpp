/*
 * Builds the hardware record by looking at environment overrides, files in known folders and the
 * output of short-lived child programs. Each search takes its places in order of preference and
 * stops at the first that works, so the order within a layout's lists decides the result. Children
 * are started through the passed-in runner and platform folders come from the layout, which lets
 * the same rules run on other inputs; the short forms fill in the platform's layout and the real
 * runner. Searches share no mutable state, and their results meet only in probe_hardware_with,
 * which derives the engine list last.
 */
#include "host/hardware.hpp"

#include <algorithm>
#include <future>
#include <system_error>

#include "base/text.hpp"
#include "host/env.hpp"
#include "host/paths.hpp"

namespace tarnevo::host {

namespace {

constexpr std::string_view UE5_CUSTOM_LABEL = "UE5 Custom";
constexpr std::string_view AI_WORKER_LABEL = "Tarnevo AI Worker";

// The error_code overload keeps a dangling link or unreadable entry from throwing; such an entry
// just counts as no folder.
bool is_folder_following_links(const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    return entry.is_directory(ec) && !ec;
}

// Returns an owning string, so callers may pass a view into a temporary buffer and keep the
// result.
std::string trimmed(std::string_view text) {
    return std::string(trim_unicode_ws(text));
}

// The trimmed value of an override variable when it names a file.
std::optional<std::string> file_from_env(const char* name) {
    const auto value = get_env(name);
    if (!value) return std::nullopt;
    std::string path = trimmed(*value);
    // A value that names no file counts as unset, so a stale override lets the caller go on to its
    // usual search.
    if (!is_regular_file_following_links(path_from_utf8(path))) return std::nullopt;
    return path;
}

// Tries nvidia-smi, then the platform's own name query, then fixed values, so the caller always
// gets an identity. A run that succeeds but prints an unparsable first line also moves on to the
// next step.
GpuIdentity probe_gpu(const ProbeLayout& layout, const ProbeRunner& run) {
    const auto smi = run("nvidia-smi", {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
    if (ran_successfully(smi)) {
        if (auto gpu = parse_nvidia_smi_identity(utf8_lossy(smi->out))) return *gpu;
    }
    // An empty query means there is none; the check also guards front() and begin() + 1 below.
    if (!layout.gpu_name_query.empty()) {
        const std::vector<std::string> args(layout.gpu_name_query.begin() + 1, layout.gpu_name_query.end());
        const auto query = run(layout.gpu_name_query.front(), args);
        if (ran_successfully(query)) {
            std::string name = trimmed(utf8_lossy(query->out));
            // This query yields a name only, so the memory size is the fall-back of 8192 MB.
            if (!name.empty()) return GpuIdentity{std::move(name), FALLBACK_VRAM_MB};
        }
    }
    return GpuIdentity{std::string(FALLBACK_GPU_NAME), FALLBACK_VRAM_MB};
}

// Starts no child: the editor is recognised by its file alone. The version is the folder's name,
// such as "UE_5.4", or a fixed label for an override, whose path need not lie in such a folder.
// Both fields stay unset when nothing is found.
void probe_ue5(const ProbeLayout& layout, tarnevo::HardwareInfo& info) {
    if (auto custom = file_from_env("TARNEVO_UE5_CMD")) {
        info.ue5_path = std::move(custom);
        info.ue5_version = std::string(UE5_CUSTOM_LABEL);
        return;
    }
    if (auto found = find_ue5_editor(layout.epic_games_folder, layout.ue5_editor)) {
        info.ue5_path = std::move(found->first);
        info.ue5_version = std::move(found->second);
    }
}

struct AiRuntime {
    std::string path;
    std::string runtime;
};

// The override wins over the worker file in the data folder, and both win over the general tools,
// which are the only step that starts children.
std::optional<AiRuntime> probe_ai(const ProbeLayout& layout, const ProbeRunner& run,
                                  const std::filesystem::path& data_folder) {
    if (auto custom = file_from_env("TARNEVO_AI_WORKER"))
        return AiRuntime{*custom, std::string(AI_WORKER_LABEL)};
    const auto worker = data_folder / "workers" / path_from_utf8(layout.ai_worker_file);
    if (is_regular_file_following_links(worker)) {
        return AiRuntime{path_to_utf8(worker), std::string(AI_WORKER_LABEL)};
    }
    for (const AiTool& tool : layout.ai_tools) {
        // Started at all is enough: these tools exit non-zero on "--help".
        if (run(tool.program, {"--help"})) return AiRuntime{tool.program, tool.runtime};
    }
    return std::nullopt;
}

// The file test comes first in the "or", so a candidate present as a path starts no child; a bare
// name usually fails that test and has to answer. Later candidates are not tried once one matches.
bool solver_installed(const SolverCandidates& row, const ProbeRunner& run) {
    return std::any_of(row.candidates.begin(), row.candidates.end(), [&](const std::string& c) {
        return is_regular_file_following_links(path_from_utf8(c)) || ran_successfully(run(c, {"--version"}));
    });
}

// `work` on a thread of its own, or, when no thread can be started or the
// rules run on the caller, on the caller's once its result is asked for.
template <class Work>
std::future<std::invoke_result_t<Work&>> side_by_side(ProbeRules rules, Work work) {
    // Purely deferred work runs inside get(), on the thread that calls it, so each future has to
    // be asked for its result or its rule never runs.
    const auto policy =
        rules == ProbeRules::on_caller ? std::launch::deferred : std::launch::async | std::launch::deferred;
    return std::async(policy, std::move(work));
}

}  // namespace

// The runner must bear being called from several threads at once unless the rules run on the
// caller. The layout, runner and data folder are captured by reference; futures from std::async
// wait for their thread when destroyed, so those references stay valid even if a later step
// throws.
tarnevo::HardwareInfo probe_hardware_with(const ProbeLayout& layout, const ProbeRunner& run,
                                          const std::filesystem::path& data_folder, ProbeRules rules) {
    // Within a rule each child waits for the one before, whose failure it
    // falls back on; the rules themselves do not depend on each other. So the
    // GPU, Blender, the AI runtime and each solver row go side by side, and
    // the probe lasts as long as its slowest rule (Blender's "--version" takes
    // most of a second) instead of the sum of all of them. Each result goes
    // to its fixed place, so the record is the same whatever finishes first.
    auto blender = side_by_side(rules, [&] { return detect_blender_with(layout.blender_sources, run); });
    auto ai = side_by_side(rules, [&] { return probe_ai(layout, run, data_folder); });
    std::vector<std::future<bool>> solvers;
    solvers.reserve(layout.sim_solvers.size());
    for (const SolverCandidates& row : layout.sim_solvers) {
        // `row` refers to the layout's own element, not to a copy made for this turn of the loop,
        // so the reference outlives the iteration.
        solvers.push_back(side_by_side(rules, [&row, &run] { return solver_installed(row, run); }));
    }

    tarnevo::HardwareInfo info;
    info.hostname = host_name();
    // The GPU and editor rules run here on the calling thread while the others may already be
    // under way. With ProbeRules::on_caller this fixes the order: GPU, editor, Blender, AI
    // runtime, then the solvers.
    auto gpu = probe_gpu(layout, run);
    info.gpu_name = std::move(gpu.name);
    info.vram_mb = gpu.vram_mb;
    probe_ue5(layout, info);
    // get() waits for the rule to end and rethrows what it threw; it may be called once per
    // future.
    if (auto found = blender.get()) {
        info.blender_path = std::move(found->first);
        info.blender_version = std::move(found->second);
    }
    if (auto found = ai.get()) {
        info.ai_path = std::move(found->path);
        info.ai_runtime = std::move(found->runtime);
    }
    // Future i belongs to layout row i, so names come out in layout order however the threads
    // finish.
    for (std::size_t i = 0; i < solvers.size(); ++i) {
        if (solvers[i].get()) info.sim_solvers.push_back(layout.sim_solvers[i].name);
    }
    // Has to follow the collection above, since it reads which paths and solvers were filled in.
    info.detected_engines = detected_engines(info.blender_path.has_value(), info.ue5_path.has_value(),
                                             info.ai_path.has_value(), !info.sim_solvers.empty());
    return info;
}

tarnevo::HardwareInfo probe_hardware(const std::filesystem::path& data_folder) {
    return probe_hardware_with(platform_probe_layout(), run_probe_child, data_folder);
}

// Gathers candidates from all sources first, then starts them one at a time until one exits
// successfully. Source order therefore ranks first, and within a source the folder with the
// highest name.
std::optional<std::pair<std::string, std::string>> detect_blender_with(
    const std::vector<BlenderSource>& sources, const ProbeRunner& run) {
    std::vector<std::string> candidates;
    for (const BlenderSource& source : sources) {
        // Without a filter the location goes in unchecked, because it may be a bare name that only
        // starting it can resolve.
        if (source.keep_subdir == nullptr) {
            candidates.push_back(source.location);
            continue;
        }
        for (const auto& folder :
             kept_subdirs_descending(path_from_utf8(source.location), source.keep_subdir)) {
            const auto exe = folder / path_from_utf8(source.file);
            if (is_regular_file_following_links(exe)) candidates.push_back(path_to_utf8(exe));
        }
    }
    for (const std::string& candidate : candidates) {
        const auto version = run(candidate, {"--version"});
        if (!ran_successfully(version)) continue;
        std::string text = trimmed(first_line(utf8_lossy(version->out)));
        // A successful run with a blank first line still counts as found, so the version text is
        // never empty.
        if (text.empty()) text = "Blender";
        return std::pair{candidate, std::move(text)};
    }
    return std::nullopt;
}

std::optional<std::string> solver_program(std::string_view solver) {
    for (const SolverCandidates& row : platform_probe_layout().sim_solvers) {
        if (row.name == solver) return row.program;
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> detect_blender() {
    return detect_blender_with(platform_probe_layout().blender_sources, run_probe_child);
}

std::string host_name() {
    if (auto name = get_env("COMPUTERNAME")) return *name;
    if (auto name = get_env("HOSTNAME")) return *name;
    return std::string(FALLBACK_HOST_NAME);
}

bool keep_epic_games_subdir(const std::filesystem::directory_entry& entry) {
    if (!is_folder_following_links(entry)) return false;
    // The strict conversion turns away names that are not valid Unicode; a kept name later serves
    // as the version text.
    const auto name = path_to_utf8_strict(entry.path().filename());
    return name && name->starts_with("UE_5");
}

bool keep_blender_foundation_subdir(const std::filesystem::directory_entry& entry) {
    return is_folder_following_links(entry);
}

// Uses the lossy conversion, so invalid bytes after the "blender" prefix do not exclude a folder.
bool keep_opt_blender_subdir(const std::filesystem::directory_entry& entry) {
    return is_folder_following_links(entry) && path_to_utf8(entry.path().filename()).starts_with("blender");
}

std::vector<std::filesystem::path> kept_subdirs_descending(const std::filesystem::path& folder,
                                                           DirFilter keep) {
    std::vector<std::pair<std::string, std::filesystem::path>> kept;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    // An entry that cannot be read ends its own turn only; the iterator moves
    // on with increment(ec) so one bad entry does not stop the listing.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (keep(*it)) kept.emplace_back(path_to_utf8(it->path().filename()), it->path());
    }
    // Compares names as text, so "UE_5.4" comes before "UE_5.3" and callers that take the first
    // match get the higher name.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::filesystem::path> paths;
    paths.reserve(kept.size());
    for (auto& entry : kept) paths.push_back(std::move(entry.second));
    return paths;
}

std::optional<std::pair<std::string, std::string>> find_ue5_editor(
    const std::filesystem::path& epic_games_folder, const std::filesystem::path& editor) {
    for (const auto& folder : kept_subdirs_descending(epic_games_folder, keep_epic_games_subdir)) {
        const auto exe = folder / editor;
        if (is_regular_file_following_links(exe))
            return std::pair{path_to_utf8(exe), path_to_utf8(folder.filename())};
    }
    return std::nullopt;
}

// "Card A, 12282" gives the name "Card A" and 12282 MB. A size that is not a plain number, such as
// "[N/A]", keeps the name and takes 8192 MB.
std::optional<GpuIdentity> parse_nvidia_smi_identity(std::string_view output) {
    const std::string_view line = trim_unicode_ws(first_line(output));
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    GpuIdentity gpu;
    gpu.name = trimmed(line.substr(0, comma));
    gpu.vram_mb = read_u32(trim_unicode_ws(line.substr(comma + 1))).value_or(FALLBACK_VRAM_MB);
    return gpu;
}

std::optional<std::uint32_t> read_u32(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the value before the next multiplication fits 32 bits and
        // the 64-bit product cannot overflow: 4294967295 passes, 4294967296 gives nothing.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::vector<std::string> detected_engines(bool blender, bool ue5, bool ai, bool sim) {
    std::vector<std::string> engines;
    if (blender) engines.emplace_back("blender");
    if (ue5) engines.emplace_back("ue5");
    if (ai) engines.emplace_back("ai");
    if (sim) engines.emplace_back("sim");
    // Keeps the list from ever being empty; with only the editor and a solver present it is "ue5",
    // "sim".
    if (engines.empty()) engines.emplace_back("blender");
    return engines;
}

}  // namespace tarnevo::host
