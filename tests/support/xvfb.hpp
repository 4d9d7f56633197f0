#pragma once
// A virtual X server (Debian's Xvfb) for tests of the idle source on Linux: a
// display that a test starts, kills, and starts again on the same number.

#include <string>

namespace tarnevo::test {

class Xvfb {
public:
    // Whether an Xvfb program is found through PATH.
    static bool installed();

    // Starts a server on a display number nobody uses; see running().
    Xvfb();
    ~Xvfb();  // kills a server still running
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool running() const { return pid_ > 0; }
    // The display name for DISPLAY, such as ":417".
    std::string display() const;

    // Kills the server at once (SIGKILL), so its clients see the connection break.
    void kill();
    // Starts a new server on the same display number; false if it did not start.
    bool restart();

private:
    bool start_on(int number);

    int number_ = -1;
    int pid_ = -1;
};

}  // namespace tarnevo::test
