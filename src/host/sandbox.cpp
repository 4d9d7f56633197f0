#include "host/sandbox.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "host/crypto.hpp"
#include "host/folders.hpp"
#include "host/paths.hpp"

namespace tarnevo::host {

namespace {

constexpr std::size_t MAX_WORK_DIR_ID = 40;
constexpr std::size_t WORK_DIR_RANDOM_DIGITS = 6;

// Windows compares variable names without regard to case; only ASCII letters
// are folded so that the comparison does not depend on the system's locale.
bool allowlisted(std::string_view name) {
    const std::string upper = ascii_upper(name);
    return std::ranges::find(SANDBOX_ENV_ALLOWLIST, std::string_view(upper)) !=
           std::end(SANDBOX_ENV_ALLOWLIST);
}

}  // namespace

std::string sanitize_work_dir_id(std::string_view job_id) {
    return sanitize_id_or_default(job_id, "task", MAX_WORK_DIR_ID);
}

std::filesystem::path sandbox_temp_dir(const std::filesystem::path& work_dir) {
    return join_folder(work_dir, "tmp");
}

std::vector<std::pair<std::string, std::string>> sandbox_environment(
    const std::vector<std::pair<std::string, std::string>>& client_env,
    const std::filesystem::path& work_dir) {
    std::vector<std::pair<std::string, std::string>> env;
    for (const auto& variable : client_env) {
        if (allowlisted(variable.first)) env.push_back(variable);
    }
    // The client's own TEMP and TMP are not on the allow-list: a task never
    // writes into the client's temporary folder.
    const std::string temp = path_to_utf8(sandbox_temp_dir(work_dir));
    env.emplace_back("TEMP", temp);
    env.emplace_back("TMP", temp);
    env.emplace_back("TARNEVO_SANDBOX", "1");
    return env;
}

Result<std::filesystem::path> make_work_dir(const std::filesystem::path& base, std::string_view job_id,
                                            std::uint32_t attempt) {
    // The random part keeps two attempts that reuse an id and number (after
    // a restart, say) out of each other's folders.
    const std::string name = sanitize_work_dir_id(job_id) + "-a" + std::to_string(attempt) + "-" +
                             uuid_v4_hex().substr(0, WORK_DIR_RANDOM_DIGITS);
    auto folder = join_folder(join_folder(base, "work"), name);
    if (auto made = create_folder_tree(folder); !made) return fail(made.error());
    return folder;
}

}  // namespace tarnevo::host
