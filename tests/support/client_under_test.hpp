#pragma once
// The real client program, started the way a desk starts it but with a
// private data folder and the stand-in browser, which records the boot
// page's address (and with it the local API's port and token).

#include "support/child_process.hpp"
#include "support/http_client.hpp"

#include "json/value.hpp"

#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnevo::test {

// Build paths are Unix paths; under Wine they are reached through drive Z:.
std::string built_path(const char* path);

struct BootInfo {
    std::vector<std::string> browser_args;
    unsigned short port = 0;
    std::string token;
};

class ClientUnderTest {
public:
    ClientUnderTest();
    ~ClientUnderTest();  // kills a client still running, removes its folders
    ClientUnderTest(const ClientUnderTest&) = delete;
    ClientUnderTest& operator=(const ClientUnderTest&) = delete;

    // Starts the client and waits (bounded) until it has opened its boot page;
    // again after a quit, on the same data folder.
    // Failures are test failures; false means the test cannot go on.
    bool start(const std::vector<std::string>& args = {});
    // Sets a variable of the client's environment for the next start.
    void set_env(const std::string& name, const std::string& value) { env_[name] = value; }
    // The variables the client starts with (its folders among them), for
    // other programs that must see the same user, such as the installer.
    const std::map<std::string, std::string>& env() const { return env_; }
    // Starts this program instead of the built client from the next start on.
    void set_program(const std::filesystem::path& program) { program_ = program.string(); }
    // The folder that holds all of this client's folders.
    const std::filesystem::path& root() const { return root_; }

    // For a client that restarts on its own (not as this test's child): the
    // boot page recorded so far is forgotten, and the wait reads the next
    // one, from whichever process opens it, and talks to that from then on.
    // Failures are test failures.
    bool forget_boot();
    bool wait_for_new_boot(std::chrono::milliseconds limit);

    const BootInfo& boot() const { return boot_; }
    ChildProcess& process() { return *process_; }
    // The client's own data folder (…/TarnevoCafe).
    std::filesystem::path data_folder() const;

    // A local API call with the token and, when there is a body, a JSON content type.
    HttpReply call(boost::beast::http::verb method, const std::string& target, const std::string& body = {});
    // The same call on a thread of its own, for one whose answer waits on
    // what the test does meanwhile; none when no answer came (the client
    // ended first, or the call's deadline passed).
    std::future<std::optional<HttpReply>> call_later(boost::beast::http::verb method,
                                                     const std::string& target);
    // The part files of self-update downloads in the data folder: one is
    // there while a download runs, or after one was cut off.
    std::vector<std::string> update_part_files() const;
    // GET /local/state as a JSON value; a test failure and an empty object
    // when there is none.
    json::Value state();
    // Asks the client to quit and waits for its exit status.
    std::optional<int> quit();
    // Ends the client at once, as a crash or a power cut would: nothing of
    // it runs after this returns.
    void kill() { process_.reset(); }

private:
    std::filesystem::path root_, log_;
    std::map<std::string, std::string> env_;
    std::string program_;
    std::unique_ptr<ChildProcess> process_;
    BootInfo boot_;
};

// The client's state says it is signed in, with these ids.
void expect_signed_in_as(ClientUnderTest& client, std::string_view cafe, std::string_view desk);

}  // namespace tarnevo::test
