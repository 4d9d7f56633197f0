// Stands in for nvidia-smi in the tests that start the real client: a test
// copies it under that name into a folder it puts first on the client's PATH.
// It depends on nothing of the client and is built without sanitizers, so it
// runs under the sandbox's address-space limit.
//
// It answers the client's two queries, the identity (name, total memory) and
// the telemetry rows, one line per GPU as the real program does; any other
// command line exits 2, as the real program refuses a query it does not know.
// It has one GPU, "Stand-in GPU", unless STAND_IN_NVIDIA_SMI_GPUS names the
// GPUs, separated by ';' (a name holds no comma: the answer is CSV).
//
// While the file named by STAND_IN_NVIDIA_SMI_HOLD exists it does not answer,
// so a test can keep the client at the step that asks for the GPUs and look at
// what the client shows meanwhile; the test removes the file to let it go on.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

constexpr char IDENTITY_QUERY[] = "--query-gpu=name,memory.total";
constexpr char TELEMETRY_QUERY[] =
    "--query-gpu=index,name,utilization.gpu,memory.used,memory.total,temperature.gpu,"
    "power.draw,power.limit,clocks.current.graphics,fan.speed";
constexpr char FORMAT[] = "--format=csv,noheader,nounits";

// Longer than the client waits for a probe child, so a forgotten hold shows
// as the client's own time-out and never as a stand-in that hangs forever.
constexpr auto LONGEST_HOLD = std::chrono::seconds(60);

void wait_while_held() {
    const char* hold = std::getenv("STAND_IN_NVIDIA_SMI_HOLD");
    if (hold == nullptr || *hold == '\0') return;
    const auto give_up = std::chrono::steady_clock::now() + LONGEST_HOLD;
    std::error_code ec;
    while (std::filesystem::exists(hold, ec) && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> gpu_names() {
    const char* listed = std::getenv("STAND_IN_NVIDIA_SMI_GPUS");
    if (listed == nullptr || *listed == '\0') return {"Stand-in GPU"};
    std::vector<std::string> names;
    std::istringstream in(listed);
    for (std::string name; std::getline(in, name, ';');) names.push_back(name);
    return names;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() != 3 || args[2] != FORMAT) return 2;
    const bool identity = args[1] == IDENTITY_QUERY;
    if (!identity && args[1] != TELEMETRY_QUERY) return 2;
    std::string answer;
    const std::vector<std::string> names = gpu_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (identity) {
            answer += names[i] + ", 24576\n";
        } else {
            answer += std::to_string(i) + ", " + names[i] + ", 7, 1024, 24576, 45, 61.50, 350.00, 1785, 30\n";
        }
    }
    wait_while_held();
    return std::fputs(answer.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}
