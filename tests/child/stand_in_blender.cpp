// Stands in for Blender's command line in tests and in the local dev setup:
//     -b -Y --factory-startup SCENE --python-expr EXPR -f FRAME
// The scene file's content says what to do: "fail" exits 3, "noexr" exits 0
// without an image, "sleep" waits a minute, anything else writes
// <filepath from EXPR><frame, 4 digits>.exr holding the frame, the expression
// and the scene. It depends on nothing of the client and is built without
// sanitizers, so it runs under the sandbox's address-space limit.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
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
