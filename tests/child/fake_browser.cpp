// Stands in for the browser the client opens: records its arguments, one per
// line, in the file named by TARNEVO_FAKE_BROWSER_LOG, and exits.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* log = std::getenv("TARNEVO_FAKE_BROWSER_LOG");
    if (!log) return 2;
    std::string text;
    for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
    // Written under another name and renamed, so a reader never sees half of it.
    std::string temp = std::string(log) + ".part";
    FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) return 3;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return std::rename(temp.c_str(), log) == 0 ? 0 : 4;
}
