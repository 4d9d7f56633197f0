#include "host/atomic_file.hpp"

#include "host/crypto.hpp"
#include "host/os_error.hpp"

#include <fstream>
#include <system_error>

namespace tarnevo::host {

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
    auto temp = target;
    temp += ".tmp-" + uuid_v4_hex().substr(0, 12);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(last_os_error_text());
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            out.close();
            std::error_code ignored;
            std::filesystem::remove(temp, ignored);
            return fail("write failed");
        }
    }
    Status renamed = replace_file(temp, target);
    if (!renamed) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
    }
    return renamed;
}

}  // namespace tarnevo::host
