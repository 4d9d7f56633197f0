// Stands in for the engines a desk runs, in tests and in the local dev setup.
// It depends on nothing of the client and is built without sanitizers, so it
// runs under the sandbox's address-space limit.
//
// Blender's command line: -b -Y --factory-startup SCENE --python-expr EXPR -f FRAME
// The scene file's content says what to do: "fail" exits 3, "noexr" exits 0
// without an image, "sleep" waits a minute, "hold FILE" waits (at most a
// minute) until FILE exists and then renders, so that a test can act while a
// render runs; anything else writes
// <filepath from EXPR><frame, 4 digits>.exr holding the frame, the expression
// and the scene.
//
// "--version" answers as an installed program does, for the probes.
//
// A compute engine's command line: --spec SPEC --out OUT
// A "mode" of "fail", "empty" or "sleep" in the task description's params exits 3, writes
// an empty output, or waits a minute; otherwise OUT receives the description itself.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string read_all(const std::string& path, bool& ok) {
    std::ifstream in(path, std::ios::binary);
    ok = static_cast<bool>(in);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int compute_engine(const std::vector<std::string>& args) {
    if (args.size() != 5 || args[3] != "--out") return 2;
    bool ok = false;
    const std::string spec = read_all(args[2], ok);
    if (!ok) return 4;
    if (spec.find("\"mode\":\"fail\"") != std::string::npos) return 3;
    if (spec.find("\"mode\":\"sleep\"") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    std::ofstream out(args[4], std::ios::binary);
    if (spec.find("\"mode\":\"empty\"") == std::string::npos) out << spec;
    return out ? 0 : 6;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 2 && args[1] == "--version") {
        std::puts("stand-in engine 1.0");
        return 0;
    }
    if (args.size() > 1 && args[1] == "--spec") return compute_engine(args);
    if (args.size() != 9 || args[1] != "-b" || args[2] != "-Y" || args[3] != "--factory-startup" ||
        args[5] != "--python-expr" || args[7] != "-f") {
        return 2;
    }
    std::ifstream scene_file(args[4], std::ios::binary);
    if (!scene_file) return 4;
    const std::string scene((std::istreambuf_iterator<char>(scene_file)), std::istreambuf_iterator<char>());
    if (scene == "fail") return 3;
    if (scene == "noexr") return 0;
    if (scene == "sleep") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (scene.starts_with("hold ")) {
        const std::filesystem::path release(scene.substr(5));
        for (int i = 0; i < 6000 && !std::filesystem::exists(release); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string& expr = args[6];
    const std::string marker = "s.render.filepath=r'";
    const auto start = expr.find(marker);
    if (start == std::string::npos || expr.back() != '\'') return 5;
    const std::string prefix = expr.substr(start + marker.size(), expr.size() - 1 - start - marker.size());
    char frame[32];
    std::snprintf(frame, sizeof frame, "%04lld", std::atoll(args[8].c_str()));
    std::ofstream image(prefix + frame + ".exr", std::ios::binary);
    image << "frame=" << args[8] << "\nexpr=" << expr << "\nscene=" << scene;
    return image ? 0 : 6;
}
