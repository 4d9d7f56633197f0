#pragma once
// Network namespaces for tests that run the real client with its LAN asset
// server or its LAN pairing: one of its own for the calling thread, so that
// the client's fixed ports are never shared with a client another test runs
// at the same time, and a neighbour namespace joined to it by a veth pair,
// standing for another machine on the café's LAN. Linux only; a test that
// needs one skips where it cannot be made.

#include <functional>
#include <string>

namespace tarnevo::test {

// The calling thread, and every thread and process it starts from now on,
// runs in a fresh network namespace with only loopback up; the destructor
// takes the thread back to where it was. Under Wine there is nothing to do:
// the suite there runs its tests one after another in one process.
class OwnNetwork {
public:
    OwnNetwork();
    ~OwnNetwork();
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;

    // Empty when it worked; otherwise why not.
    const std::string& failure() const { return failure_; }

private:
    int saved_ = -1;
    std::string failure_;
};

// A second namespace, linked to the calling thread's by a veth pair with
// private addresses that exist only inside the two namespaces. A broadcast
// to 255.255.255.255 from either side goes over the link (and nowhere else).
class NeighbourNetwork {
public:
    NeighbourNetwork();
    ~NeighbourNetwork();
    NeighbourNetwork(const NeighbourNetwork&) = delete;
    NeighbourNetwork& operator=(const NeighbourNetwork&) = delete;

    const std::string& failure() const { return failure_; }

    // This side's address on the link, and the neighbour's.
    static constexpr const char* LOCAL_ADDRESS = "10.77.0.1";
    static constexpr const char* NEIGHBOUR_ADDRESS = "10.77.0.2";

    // Runs `work` on a thread inside the neighbour and waits for it; the
    // sockets it opens belong to the neighbour wherever they are used later.
    // What `work` throws is thrown here.
    void run_inside(const std::function<void()>& work);

private:
    int neighbour_ = -1;
    std::string failure_;
};

}  // namespace tarnevo::test
