// Stands in for the programs the client starts at start-up, for
// bench/run-startup-bench, and notes the wall-clock time (nanoseconds since
// the epoch) of what the benchmark measures. It acts by the name it is
// started under:
//   blender   waits BENCH_BLENDER_SECONDS, prints a version line and appends
//             "START END" to the file named by BENCH_BLENDER_TIMES;
//   chromium  writes "NOW BOOT-URL" to the file named by BENCH_WINDOW (under
//             another name first, then renamed, so a reader never sees half).
// A shell script would add its own start-up to what is measured.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

int blender() {
    const long long start = now_ns();
    const double seconds = std::atof(env("BENCH_BLENDER_SECONDS").c_str());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long long end = now_ns();
    std::ofstream(env("BENCH_BLENDER_TIMES"), std::ios::app) << start << ' ' << end << '\n';
    std::puts("Blender 3.4.1 (stand-in)");
    return 0;
}

int browser(int argc, char** argv) {
    const long long started = now_ns();
    const std::string file = env("BENCH_WINDOW");
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--app=", 0) != 0) continue;
        std::ofstream(file + ".part") << started << ' ' << arg.substr(6) << '\n';
        return std::rename((file + ".part").c_str(), file.c_str()) == 0 ? 0 : 1;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    const std::string name = self.substr(self.find_last_of('/') + 1);
    if (name == "blender") return blender();
    if (name == "chromium") return browser(argc, argv);
    return 2;
}
