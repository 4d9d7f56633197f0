// The self-update against the fake service: the manifest and download
// rules, every failure text, the staged file and the swap it starts, and
// the local route around it. The swap itself never runs here: it would
// replace the test program.

#include "engine/self_update.hpp"
#include "api/update.hpp"

#include "base/notify_wait.hpp"
#include "base/text.hpp"
#include "host/crypto.hpp"
#include "json/parse.hpp"
#include "net/http_client.hpp"
#include "state/active_job.hpp"
#include "support/async.hpp"
#include "support/fake_job.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/host_test_env.hpp"
#include "support/process_watch.hpp"
#include "support/raw_http_server.hpp"
#include "support/state.hpp"
#include "support/tls_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>
#ifndef _WIN32
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#endif

#include <atomic>
#include <future>
#include <set>

namespace tarnevo::api {
namespace {

using engine::apply_self_update;
using engine::UPDATE_DOWNLOAD_TIMEOUT;
using engine::update_swap_script;
using engine::UpdateHost;

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using http::status;
using namespace std::chrono_literals;

// Given to the router as its UiAuth and sent in the request header; the route answers when the two
// agree.
constexpr const char* TOKEN = "0123456789abcdef0123456789abcdef";
// What the program file holds before an update. It must read the same after a successful one too,
// since replacing it is left to the swap script.
constexpr const char* OLD_PROGRAM = "the program that runs now";
// The release waits under this name in the data folder, not beside the program.
constexpr const char* STAGED = "TarnevoCafe.new.exe";
constexpr const char* UPDATE_RUNNING = "Another update is already in progress.";
constexpr const char* UPDATE_INSTALLED =
    "An update has already been installed; the client is restarting to finish it.";
constexpr const char* UPDATE_CANCELLED = "The update was cancelled: the client is shutting down.";
// A download is written under this prefix plus eight hex digits and takes the staged name when it
// has passed its checks. The tests watch for the prefix to learn that a download has begun.
constexpr const char* PART_PREFIX = "TarnevoCafe.new.exe.part-";
// Long enough for any answer on loopback, short enough for the cases that hang.
constexpr auto TIME_OUT = 3s;

// 4096 + 11 = 4107 bytes, well above the least size an update accepts, so rows about other rules
// don't trip over that one.
const std::string RELEASE = std::string(4096, 'n') + "new program";

// One desk that has not updated yet: its own state, data folder (holding
// its configuration) and program, and a swap starter that only records.
struct UpdatingDesk {
    // Two limits are set to the same short time: the HTTP client's for a request, which ends a
    // hanging manifest, and the update's own for the download.
    UpdatingDesk() {
        net::HttpClientSettings settings;
        settings.request_timeout = TIME_OUT;
        state->http_client = *net::make_http_client(&settings);
        fs::create_directories(data);
        update_host.data_folder = data;
        // Names the desk's program in place of the test's own. The path is captured by value, so
        // copies of `update_host` keep it.
        update_host.current_exe = [exe = exe] { return std::optional<fs::path>(exe); };
        // Captures `this`, and the route tests copy `update_host` into a router: the desk must
        // stay where it is and outlive that router.
        update_host.start_script = [this](const host::HiddenScript& script) {
            std::lock_guard lock(mutex);
            scripts.push_back(script);
            return Status{};
        };
        // Any fixed number will do, as no process is looked up by it here; the tests build the
        // script they expect from the same one.
        update_host.process_id = 4242;
        update_host.download_timeout = TIME_OUT;
    }

    void set_api_url(const std::string& url) {
        std::lock_guard lock(state->mutex);
        state->inner.config.api_url = url;
    }
    // On a strand, as the local API's handlers run: the download's stream is not shared-thread safe.
    Result<std::string> update() { return test::run_on_strand(apply_self_update(*state, update_host)); }
    // Returns a copy, so a test can look through the entries without holding the state's lock.
    std::vector<LogEntry> logs() {
        std::lock_guard lock(state->mutex);
        return state->inner.logs.entries();
    }
    // Lists files and folders alike. Comparing the whole set, not looking for one name, is what
    // brings a forgotten part file to light.
    std::set<std::string> data_files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(data)) names.insert(entry.path().filename().string());
        return names;
    }
    std::vector<host::HiddenScript> started() {
        std::lock_guard lock(mutex);
        return scripts;
    }

    // The members below are initialised from `dir` in this order, so it has to come first; being
    // destroyed last, it removes the folder after the state is gone.
    test::TempDir dir;
    std::shared_ptr<AppState> state = test::make_state(dir.path() / "state");
    fs::path data = dir.path() / "data";
    // Written when the desk is made, so config.json belongs to each expected set of data files; an
    // update must neither remove it nor leave anything beside it except the staged release.
    fs::path config = dir.file("data/config.json", "{}");
    fs::path exe = dir.file("app/TarnevoCafe.exe", OLD_PROGRAM);
    UpdateHost update_host;
    // Guards `scripts` alone and is separate from the state's mutex, as the starter may be called
    // on another thread than the one that reads the list.
    std::mutex mutex;
    std::vector<host::HiddenScript> scripts;
};

// Goes on searching behind the text it has put in, so a replacement that contains `from` is not
// replaced again: "a" to "aa" in "ab" gives "aab", and the next search starts at index 2. `from`
// must not be empty, or the loop would find a match forever.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Answers that no service means to give, for what the fake service cannot say.
void answer_never(const test::RawRequest&, tcp::socket& socket) {
    // Sends nothing and keeps the connection open, so the client's own time limit has to end the
    // request.
    test::wait_for_client_to_leave(socket);
}
void answer_cut_short(const test::RawRequest&, tcp::socket& socket) {
    // Announces 4096 bytes and ends after 1500: the length in the header is what tells the client
    // that something is missing.
    test::write_raw(socket, "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n" +
                                std::string(1500, 'n'));
}
// Set once a row has its answer. Under Wine the client's WinHTTP may read on
// after the update has given up, and a slow answer would run its full course.
std::atomic<bool> row_answered{false};

void answer_slowly(const test::RawRequest&, tcp::socket& socket) {
    // The head goes out at once, so the request itself succeeds and the time runs out while the
    // body is being read. The limit of 4096 * 50ms comes to 204.8 s, far beyond the 3 s the client
    // waits; `row_answered` spares the test the rest.
    test::write_raw(socket, "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\nConnection: close\r\n\r\n");
    test::trickle_raw(socket, row_answered, 4096 * 50ms);
}
// Far more than any manifest, sent for as long as the client reads.
void answer_endlessly(const test::RawRequest&, tcp::socket& socket) {
    // The loop ends when a write fails, which happens once the client has closed the connection.
    // An update that read a manifest without a size limit would go on filling memory here.
    test::write_raw(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\nConnection: close\r\n\r\n");
    const std::string chunk(1 << 20, ' ');
    boost::system::error_code ec;
    while (!ec) asio::write(socket, asio::buffer(chunk), ec);
}
void redirect_to_plain_http(const test::RawRequest&, tcp::socket& socket) {
    // The .invalid domain is reserved and never resolves, so the expected refusal can't be
    // confused with a connection that was really tried.
    test::write_raw(socket,
                    "HTTP/1.1 302 Found\r\nLocation: http://downloads.tarnevo.invalid/TarnevoCafe.exe\r\n"
                    "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

// One row of the table. In its texts {base} stands for the fake service's
// URL, {raw} for the raw server's, {digest} for the release's SHA-256 and
// {DIGEST} for the same in capitals.
struct UpdateCase {
    // The setters return the row itself so that calls can be chained; the finished row is then
    // copied into the table. What a row doesn't set keeps the defaults below, which describe a
    // service that delivers RELEASE.
    explicit UpdateCase(const char* name) : name(name) {}
    UpdateCase& api_url_is(std::string url) {
        api_url = std::move(url);
        return *this;
    }
    UpdateCase& manifest_is(std::string body, unsigned status = 200) {
        manifest = std::move(body);
        manifest_status = status;
        return *this;
    }
    // Where the fake service offers the manifest. It has to agree with the path that the row's
    // api_url leads to, or the update gets a 404.
    UpdateCase& manifest_at(std::string path) {
        manifest_path = std::move(path);
        return *this;
    }
    UpdateCase& download_is(std::string body, unsigned status = 200) {
        download = std::move(body);
        download_status = status;
        return *this;
    }
    // Sets two things that belong together: the path at which the service offers the release and
    // the address expected in the log.
    UpdateCase& download_at(std::string path) {
        download_path = std::move(path);
        downloaded_from = "{base}" + download_path;
        return *this;
    }
    // The raw server is started just for rows that name a responder, and {raw} is filled in for
    // those alone.
    UpdateCase& raw_server(test::RawResponder responder) {
        raw = std::move(responder);
        return *this;
    }
    UpdateCase& fails(std::string text) {
        failure = std::move(text);
        return *this;
    }
    // The text begins so; the rest is the HTTP client's own.
    UpdateCase& fails_with_prefix(std::string text) {
        failure_is_prefix = true;
        return fails(std::move(text));
    }
    // ...before anything past the manifest.
    UpdateCase& before_download() {
        // Makes the loop check as well that nothing was logged and that the fake service was asked
        // for nothing but the manifest.
        downloads = false;
        return *this;
    }
    // Having a version at all is what marks a row as a success, so an empty text counts too: the
    // row with an empty version in its manifest expects exactly that to be installed.
    UpdateCase& installs(std::string version_text) {
        version = std::move(version_text);
        return *this;
    }

    const char* name;
    std::string api_url = "{base}";
    std::string manifest;
    unsigned manifest_status = 200;
    std::string manifest_path = "/api/cafe/release";
    std::string download_path = "/downloads/TarnevoCafe.exe";
    std::string download = RELEASE;
    unsigned download_status = 200;
    std::string downloaded_from = "{base}/downloads/TarnevoCafe.exe";
    test::RawResponder raw;
    std::string failure;
    bool failure_is_prefix = false;
    bool downloads = true;
    std::optional<std::string> version;  // set when the update succeeds
};

// `members` comes without braces or a leading comma. Rows about `available` itself write their
// manifest out in full.
std::string manifest_with(const std::string& members) {
    return "{\"available\":true," + members + "}";
}

TEST(SelfUpdate, ManifestAndDownloadRulesWithEveryFailureText) {
    const std::string not_json = "<html>release</html>";
    // Taken from the parser, so the row checks that its reason is passed on without fixing the
    // wording here.
    const std::string not_json_reason = json::parse(not_json).error().reason;
    // The two sides of the smallest accepted size. The 1023 bytes are refused although their
    // digest is right, so size is checked before the digest; 1024 bytes offered with the digest of
    // the shorter text fail as a mismatch, so they got past the size check.
    const std::string small(1023, 's');
    const std::string least(1024, 'l');
    const std::string small_digest = host::sha256_hex(small);
    const std::string least_digest = host::sha256_hex(least);
    // Has no download_url, so the update falls back to its default path below api_url.
    const std::string standard = manifest_with(R"("version":"2.0.0","sha256":"{digest}")");

    const std::string no_release = "No downloadable TarnevoCafe.exe release is staged on the server yet.";
    const std::string mismatch = "SHA-256 verification failed \u2014 update aborted.";
    const std::string plain_http_download =
        "Update download failed: plain http to downloads.tarnevo.invalid:80 refused: https is required";
    // The manifest comes from the fake service while the download goes to the raw server, which
    // lets a row spoil the download alone.
    const std::string on_raw = manifest_with(R"("sha256":"{digest}","download_url":"{raw}/new.exe")");
    // A download_url that doesn't begin with a lower-case scheme is appended to api_url as text,
    // after trailing slashes have been cut: "{base}/svc/" and "bin/new.exe" give
    // "{base}/svcbin/new.exe", with no slash put between them. A digest is trimmed, compared
    // without regard to case and checked for its length of 64; that is why 64 times 'z' gets as
    // far as the download and then fails as a mismatch, while 63 or 65 characters are refused
    // before it.
    const UpdateCase cases[] = {
        // The manifest.
        UpdateCase("available false")
            .manifest_is(R"({"available":false,"version":"2.0.0","sha256":"{digest}"})")
            .fails(no_release)
            .before_download(),
        UpdateCase("available missing")
            .manifest_is(R"({"version":"2.0.0","sha256":"{digest}"})")
            .fails(no_release)
            .before_download(),
        UpdateCase("available as text")
            .manifest_is(R"({"available":"true","version":"2.0.0","sha256":"{digest}"})")
            .fails(no_release)
            .before_download(),
        UpdateCase("a manifest that is no object")
            .manifest_is(R"([true,"2.0.0","{digest}"])")
            .fails(no_release)
            .before_download(),
        UpdateCase("manifest status")
            .manifest_is(standard, 500)
            .fails("Release manifest returned HTTP 500")
            .before_download(),
        UpdateCase("manifest not JSON")
            .manifest_is(not_json)
            .fails("Invalid release manifest JSON: " + not_json_reason)
            .before_download(),
        UpdateCase("sha256 missing")
            .manifest_is(manifest_with(R"("version":"2.0.0")"))
            .fails("Release manifest missing sha256 digest")
            .before_download(),
        UpdateCase("sha256 a number")
            .manifest_is(manifest_with(R"("version":"2.0.0","sha256":1234)"))
            .fails("Release manifest missing sha256 digest")
            .before_download(),
        UpdateCase("sha256 of 63 characters")
            .manifest_is(manifest_with(R"("sha256":")" + std::string(63, 'a') + "\""))
            .fails("Invalid SHA-256 digest in release manifest")
            .before_download(),
        UpdateCase("sha256 of 65 characters")
            .manifest_is(manifest_with(R"("sha256":"{digest}0")"))
            .fails("Invalid SHA-256 digest in release manifest")
            .before_download(),
        UpdateCase("sha256 with blanks and capitals")
            .manifest_is(manifest_with(R"("version":"2.0.0","sha256":" \t{DIGEST}\n ")"))
            .installs("2.0.0"),
        UpdateCase("sha256 of 64 characters that are no digest")
            .manifest_is(manifest_with(R"("sha256":")" + std::string(64, 'z') + "\""))
            .fails(mismatch),
        UpdateCase("version missing")
            .manifest_is(manifest_with(R"("sha256":"{digest}")"))
            .installs("unknown"),
        UpdateCase("version a number")
            .manifest_is(manifest_with(R"("version":2,"sha256":"{digest}")"))
            .installs("unknown"),
        UpdateCase("version empty")
            .manifest_is(manifest_with(R"("version":"","sha256":"{digest}")"))
            .installs(""),
        // Where the release comes from.
        UpdateCase("download_url not text")
            .manifest_is(manifest_with(R"("version":"2.0.0","sha256":"{digest}","download_url":7)"))
            .installs("2.0.0"),
        UpdateCase("relative download_url without a leading slash")
            .api_url_is("{base}/svc/")
            .manifest_at("/svc/api/cafe/release")
            .manifest_is(
                manifest_with(R"("version":"2.0.0","sha256":"{digest}","download_url":"bin/new.exe")"))
            .download_at("/svcbin/new.exe")
            .installs("2.0.0"),
        UpdateCase("a capitalised scheme is relative")
            .api_url_is("{base}/svc")
            .manifest_at("/svc/api/cafe/release")
            .manifest_is(manifest_with(
                R"("version":"2.0.0","sha256":"{digest}","download_url":"HTTP://127.0.0.1/new.exe")"))
            .download_at("/svcHTTP://127.0.0.1/new.exe")
            .installs("2.0.0"),
        UpdateCase("absolute download_url")
            .manifest_is(manifest_with(
                R"("version":"2.0.0","sha256":"{digest}","download_url":"{base}/elsewhere/new.exe")"))
            .download_at("/elsewhere/new.exe")
            .installs("2.0.0"),
        UpdateCase("api_url ending in two slashes")
            .api_url_is("{base}//")
            .manifest_is(standard)
            .installs("2.0.0"),
        // The download.
        UpdateCase("1023 bytes")
            .manifest_is(manifest_with(R"("sha256":")" + small_digest + "\""))
            .download_is(small)
            .fails("Downloaded update binary is unexpectedly small \u2014 aborting."),
        UpdateCase("1024 bytes reach the digest check")
            .manifest_is(manifest_with(R"("sha256":")" + small_digest + "\""))
            .download_is(least)
            .fails(mismatch),
        UpdateCase("1024 bytes")
            .manifest_is(manifest_with(R"("version":"2.0.1","sha256":")" + least_digest + "\""))
            .download_is(least)
            .installs("2.0.1"),
        UpdateCase("download status")
            .manifest_is(standard)
            .download_is(RELEASE, 500)
            .fails("Update download returned HTTP 500"),
        UpdateCase("download missing")
            .manifest_is(manifest_with(R"("sha256":"{digest}","download_url":"/downloads/elsewhere.exe")"))
            .fails("Update download returned HTTP 404"),
        // Answers that never come, come short, come slowly or never end.
        UpdateCase("manifest hangs")
            .api_url_is("{raw}")
            .raw_server(answer_never)
            .fails_with_prefix("Failed to reach release server ({raw}/api/cafe/release): ")
            .before_download(),
        UpdateCase("manifest cut short")
            .api_url_is("{raw}")
            .raw_server(answer_cut_short)
            .fails_with_prefix("Invalid release manifest JSON: ")
            .before_download(),
        UpdateCase("manifest without end")
            .api_url_is("{raw}")
            .raw_server(answer_endlessly)
            .fails_with_prefix("Invalid release manifest JSON: ")
            .before_download(),
        UpdateCase("download hangs")
            .manifest_is(on_raw)
            .raw_server(answer_never)
            .fails_with_prefix("Update download failed: "),
        UpdateCase("download cut short")
            .manifest_is(on_raw)
            .raw_server(answer_cut_short)
            .fails_with_prefix("Failed reading update payload: "),
        UpdateCase("download too slow")
            .manifest_is(on_raw)
            .raw_server(answer_slowly)
            .fails_with_prefix("Failed reading update payload: "),
        // Code to run comes over https, or from this machine.
        UpdateCase("a service over plain http")
            .api_url_is("http://tarnevo.invalid")
            .fails("Failed to reach release server (http://tarnevo.invalid/api/cafe/release): plain http to "
                   "tarnevo.invalid:80 refused: https is required")
            .before_download(),
        UpdateCase("a download over plain http")
            .manifest_is(manifest_with(
                R"("sha256":"{digest}","download_url":"http://downloads.tarnevo.invalid/TarnevoCafe.exe")"))
            .fails(plain_http_download),
        UpdateCase("a download redirected to plain http")
            .manifest_is(on_raw)
            .raw_server(redirect_to_plain_http)
            .fails(plain_http_download),
    };

    // Stands for {digest} in each row, also where the service sends other bytes.
    const std::string digest = host::sha256_hex(RELEASE);
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Service and desk are new for each row: a desk that has installed an update refuses the
        // next one, and files left by one row would spoil the comparison in another.
        test::FakeService service;
        std::optional<test::RawHttpServer> raw;
        if (c.raw) raw.emplace(c.raw);
        // Fills in what is known once the servers have their ports. It is used for the manifest,
        // for api_url and for the expected texts alike, so both sides name the same addresses.
        const auto fill = [&](std::string text) {
            text = replace_all(std::move(text), "{base}", service.base_url());
            if (raw) text = replace_all(std::move(text), "{raw}", raw->url(""));
            text = replace_all(std::move(text), "{digest}", digest);
            return replace_all(std::move(text), "{DIGEST}", ascii_upper(digest));
        };
        // Both answers are set up even where a row should fail early, so a download that ought not
        // to happen would succeed and show itself in the requests.
        service.answer_get(c.manifest_path, test::HttpAnswer{c.manifest_status, fill(c.manifest)});
        service.answer_get(c.download_path,
                           test::HttpAnswer{c.download_status, c.download, "application/octet-stream"});
        UpdatingDesk desk;
        desk.set_api_url(fill(c.api_url));

        // The flag is shared by the whole table and the row before has left it true; without the
        // reset, the slow answer would stop at once and test a short download instead.
        row_answered = false;
        const auto updated = desk.update();
        row_answered = true;
        const auto logs = desk.logs();
        if (c.version) {
            ASSERT_TRUE(updated.ok()) << updated.error();
            EXPECT_EQ(*updated, *c.version);
            const fs::path staged = desk.data / STAGED;
            EXPECT_EQ(test::read_file(staged), c.download);
            // The staged file and the configuration, nothing else: the part file must not be left
            // beside the finished release.
            EXPECT_EQ(desk.data_files(), (std::set<std::string>{"config.json", STAGED}));
            const auto scripts = desk.started();
            ASSERT_EQ(scripts.size(), 1u);
            // Built with the engine's own function, so this checks that the right process, file
            // and target were passed, not what the script says.
            const auto expected = update_swap_script(4242, staged, desk.exe);
            EXPECT_EQ(scripts[0].powershell, expected.powershell);
            EXPECT_EQ(scripts[0].sh_args, expected.sh_args);
            ASSERT_EQ(logs.size(), 2u);
            EXPECT_EQ(logs[0].level, "info");
            // The version is shown as the update understood it, "unknown" where the manifest has
            // none in text form. The address is the one after joining, which is how the rows on
            // relative URLs prove their result.
            EXPECT_EQ(logs[0].msg, "Downloading Tarnevo Cafe Engine v" + *c.version + " from " +
                                       fill(c.downloaded_from) + "\u2026");
            EXPECT_EQ(logs[1].level, "ok");
            // The digest is taken from the bytes the row served, not from RELEASE, since one row
            // installs the 1024-byte text.
            EXPECT_EQ(logs[1].msg, "Verified OTA v" + *c.version +
                                       " (sha256=" + host::sha256_hex(c.download).substr(0, 12) +
                                       "\u2026). Swapping binary and restarting\u2026");
            // The stage stays at installed, and a later update on this desk is refused because of
            // it.
            EXPECT_EQ(desk.state->update_stage, UpdateStage::installed);
        } else {
            ASSERT_FALSE(updated.ok());
            // A prefix is compared where the text goes on in words of the HTTP client or the
            // parser, which may differ from platform to platform.
            if (c.failure_is_prefix) {
                EXPECT_TRUE(updated.error().starts_with(fill(c.failure))) << updated.error();
            } else {
                EXPECT_EQ(updated.error(), fill(c.failure));
            }
            // Nothing staged, nothing started, nothing left over; another try may come.
            EXPECT_EQ(desk.data_files(), std::set<std::string>{"config.json"});
            EXPECT_TRUE(desk.started().empty());
            EXPECT_EQ(desk.state->update_stage, UpdateStage::none);
            if (!c.downloads) {
                EXPECT_TRUE(logs.empty()) << logs.front().msg;
                for (const auto& request : service.requests()) EXPECT_EQ(request.target, c.manifest_path);
            }
            // On a mismatch the caller's text names no digest; the warning in the log is where the
            // details go. The list must be known to have an entry before back() is used.
            if (c.failure == mismatch) {
                ASSERT_FALSE(logs.empty());
                EXPECT_EQ(logs.back().level, "warn");
                EXPECT_TRUE(logs.back().msg.starts_with("OTA SHA-256 mismatch: expected "))
                    << logs.back().msg;
            }
        }
        // Holds for both outcomes: a success starts the script, and here that script is recorded,
        // not run.
        EXPECT_EQ(test::read_file(desk.exe), OLD_PROGRAM);
    }
}

TEST(SelfUpdate, ADigestMismatchIsLoggedWithBothDigests) {
    test::FakeService service;
    // 64 characters pass the length check, so the release is downloaded and the mismatch is found
    // in its bytes.
    const std::string wrong(64, 'a');
    service.release_manifest(manifest_with(R"("version":"2.0.0","sha256":")" + wrong + "\""));
    service.answer_get("/downloads/TarnevoCafe.exe",
                       test::HttpAnswer{200, RELEASE, "application/octet-stream"});
    UpdatingDesk desk;
    desk.set_api_url(service.base_url());
    const auto updated = desk.update();
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error(), "SHA-256 verification failed \u2014 update aborted.");
    const auto logs = desk.logs();
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[1].level, "warn");
    // The second entry, after the one that announces the download. The expected digest is the
    // manifest's and the other is worked out from what arrived.
    EXPECT_EQ(logs[1].msg, "OTA SHA-256 mismatch: expected " + wrong + ", got " + host::sha256_hex(RELEASE));
}

// Part files that killed clients left (untouched for longer than a download
// may stall, read-only ones too) go before the next download begins; a
// younger one, which another client's download may be writing, names that
// only look like one, and a folder of such a name, stay.
TEST(SelfUpdate, ADownloadFirstRemovesThePartFilesOfDownloadsThatNeverEnded) {
    test::FakeService service;
    service.offer_release("2.0.0", RELEASE);
    UpdatingDesk desk;
    desk.set_api_url(service.base_url());
    // The prefix followed by exactly eight hex digits, and old enough: both must hold for a file
    // to be removed.
    const std::vector<std::string> abandoned = {"TarnevoCafe.new.exe.part-0123abcd",
                                                "TarnevoCafe.new.exe.part-ffffffff"};
    const std::string read_only = "TarnevoCafe.new.exe.part-0000aaaa";
    // As old as the abandoned ones, so the name alone must save them. Each misses the pattern in
    // one way: seven digits, nine digits, a 'g' among eight, something after the digits, another
    // stem before ".part-", "tmp" in place of "part", and another file's part.
    const std::vector<std::string> kept = {
        "TarnevoCafe.new.exe.part-0123abc",  "TarnevoCafe.new.exe.part-0123abcde",
        "TarnevoCafe.new.exe.part-0123abcg", "TarnevoCafe.new.exe.part-0123abcd.keep",
        "TarnevoCafe.exe.part-0123abcd",     "TarnevoCafe.new.exe.tmp-0123abcd",
        "config.json.part-0123abcd",
    };
    const std::string young = "TarnevoCafe.new.exe.part-5555bbbb";
    // One minute to either side of the limit, so the time the test itself takes can't move a file
    // across it.
    const auto long_ago = fs::file_time_type::clock::now() - engine::UPDATE_PART_ABANDONED_AFTER - 1min;
    const auto lately = fs::file_time_type::clock::now() - engine::UPDATE_PART_ABANDONED_AFTER + 1min;
    for (const auto& name : abandoned) {
        // The time is set after the file has been written, as writing would make it young again.
        fs::last_write_time(desk.dir.file("data/" + name, RELEASE.substr(0, 2048)), long_ago);
    }
    const fs::path locked = desk.dir.file("data/" + read_only, RELEASE.substr(0, 2048));
    // Windows won't delete a file marked read-only in the ordinary way, so the removal has to deal
    // with the mark first; on POSIX systems the folder's permissions decide.
    fs::permissions(locked, fs::perms::owner_write, fs::perm_options::remove);
    fs::last_write_time(locked, long_ago);
    for (const auto& name : kept) fs::last_write_time(desk.dir.file("data/" + name, "mine"), long_ago);
    fs::last_write_time(desk.dir.file("data/" + young, "another client's"), lately);
    const std::string folder = "TarnevoCafe.new.exe.part-aaaaaaaa";
    fs::create_directories(desk.data / folder);

    const auto updated = desk.update();
    ASSERT_TRUE(updated.ok()) << updated.error();
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert({"config.json", STAGED, folder, young});
    EXPECT_EQ(desk.data_files(), expected);
    EXPECT_EQ(test::read_file(desk.data / STAGED), RELEASE);
}

// Two clients may share a data folder: the start-up of one (or its own
// update) while the other downloads leaves the other's part file alone.
TEST(SelfUpdate, ADownloadSurvivesAnotherClientsStartUpOnTheSameDataFolder) {
    // Large enough that its first half reaches the part file.
    const std::string release = std::string(1 << 20, 'r') + "new program";
    // Setting this promise lets the server send the second half. Until then the download is under
    // way for as long as the test needs.
    std::promise<void> release_download;
    std::shared_future<void> released = release_download.get_future().share();
    test::RawHttpServer held(test::answer_half_until(release, released, 120s));
    test::FakeService service;
    service.release_manifest(manifest_with(R"("version":"2.0.0","sha256":")" + host::sha256_hex(release) +
                                           R"(","download_url":")" + held.url("/new.exe") + "\""));
    UpdatingDesk desk;
    desk.set_api_url(service.base_url());
    // The short limit of the other tests would end a download that is held back on purpose, so the
    // engine's own is used.
    desk.update_host.download_timeout = UPDATE_DOWNLOAD_TIMEOUT;

    // The update blocks its caller, so it runs on another thread while this one plays the second
    // client.
    auto updated = std::async(std::launch::async, [&] { return desk.update(); });
    // The outcome is kept and asserted after the server has been released. Leaving earlier would
    // destroy the future of std::async, whose destructor waits for an update that is still being
    // held.
    const bool began =
        test::wait_until([&] { return !test::names_starting_with(desk.data, PART_PREFIX).empty(); }, 60s);
    // The part file was written just now and is therefore far younger than the limit, which is all
    // that tells it from an abandoned one.
    engine::remove_update_parts(desk.data);  // what the other client's start-up does
    EXPECT_FALSE(test::names_starting_with(desk.data, PART_PREFIX).empty());
    release_download.set_value();
    ASSERT_TRUE(began) << "the download never began";

    const Result<std::string> result = updated.get();
    ASSERT_TRUE(result.ok()) << result.error();
    // The whole release must have arrived: had its part file been removed on the way, there would
    // be nothing to stage.
    EXPECT_EQ(test::read_file(desk.data / STAGED), release);
    EXPECT_EQ(desk.started().size(), 1u);
}

// A shutdown (quit, Ctrl-C, uninstall) while the release downloads ends the
// update where it stands: the route answers, the part file goes and no swap
// starts, although the download would have passed every check had it run
// on. The server holds the release's second half until the route has
// answered, or until the wait for that has given up.
TEST(SelfUpdate, AShutdownDuringTheDownloadCancelsTheUpdate) {
    const std::string release = std::string(1 << 20, 'r') + "new program";
    // Set after the wait for the route's reply, so the second half can't arrive before the
    // shutdown has had its effect.
    std::promise<void> answered;
    test::RawHttpServer slow(test::answer_half_until(release, answered.get_future().share(), 120s));
    test::FakeService service;
    service.release_manifest(manifest_with(R"("version":"2.0.0","sha256":")" + host::sha256_hex(release) +
                                           R"(","download_url":")" + slow.url("/new.exe") + "\""));
    UpdatingDesk desk;
    desk.set_api_url(service.base_url());
    // Without the shutdown, the download ends only when the server lets it.
    desk.update_host.download_timeout = UPDATE_DOWNLOAD_TIMEOUT;
    auto shutdown = std::make_shared<ShutdownNotify>();
    // `update_host` is copied here, so a change to it has to be made before; the time limit above
    // would otherwise not reach the route.
    const Router router =
        build_router(HandlerState{desk.state, std::make_shared<const UiAuth>(UiAuth{TOKEN}), shutdown,
                                  nullptr, std::make_shared<const UpdateHost>(desk.update_host)});
    IncomingRequest in;
    in.message.method(http::verb::post);
    in.message.target("/local/update");
    in.message.set("x-tarnevo-local-token", TOKEN);

    // Runs on another thread, since the shutdown has to be given while the route is still at work.
    // The strand keeps the shutdown's handler and the download from touching the same stream at
    // once.
    auto reply = std::async(std::launch::async, [&] { return test::run_on_strand(router.handle(in)); });
    ASSERT_TRUE(
        test::wait_until([&] { return !test::names_starting_with(desk.data, PART_PREFIX).empty(); }, 60s))
        << "the download never began";
    // Sent once a part file exists, so it interrupts a running download; a shutdown before the
    // request is a case of its own further down.
    shutdown->notify_all();
    // The server still holds the second half at this point, so a reply within this time comes from
    // the shutdown and not from a finished download.
    const bool ended = reply.wait_for(60s) == std::future_status::ready;
    // Released whether or not the reply came, so that reply.get() has an end even when the
    // cancellation failed.
    answered.set_value();
    EXPECT_TRUE(ended) << "the update ran on after the shutdown";

    const Response cancelled = reply.get();
    EXPECT_EQ(cancelled.result(), status::bad_request);
    EXPECT_EQ(cancelled.body(), std::string(R"({"error":")") + UPDATE_CANCELLED + "\"}");
    EXPECT_EQ(desk.data_files(), std::set<std::string>{"config.json"});
    EXPECT_TRUE(desk.started().empty());
    // Back to none, unlike after a success: a cancelled update must not block a later one.
    EXPECT_EQ(desk.state->update_stage, UpdateStage::none);
    EXPECT_EQ(test::read_file(desk.exe), OLD_PROGRAM);
}

class LocalUpdateRoute : public ::testing::Test {
protected:
    // router_ has been built by the time this body runs. The address still reaches it because it
    // lives in the shared state; a change to desk_.update_host made here would not, as the router
    // has its own copy.
    LocalUpdateRoute() {
        service_.offer_release("2.0.0", RELEASE);
        desk_.set_api_url(service_.base_url());
    }

    IncomingRequest request(bool with_token = true) {
        IncomingRequest in;
        in.message.method(http::verb::post);
        in.message.target("/local/update");
        if (with_token) in.message.set("x-tarnevo-local-token", TOKEN);
        return in;
    }
    // Returns after the work that the handler spawned has finished too, so after a successful
    // update the shutdown has already been given.
    Response send(bool with_token = true) { return test::run_async(router_.handle(request(with_token))); }

    test::FakeService service_;
    UpdatingDesk desk_;
    std::shared_ptr<ShutdownNotify> shutdown_ = std::make_shared<ShutdownNotify>();
    // Declared last because its initialiser uses the desk and the shutdown signal, and destroyed
    // first, before the desk that the copied script starter points to.
    Router router_ =
        build_router(HandlerState{desk_.state, std::make_shared<const UiAuth>(UiAuth{TOKEN}), shutdown_,
                                  nullptr, std::make_shared<const UpdateHost>(desk_.update_host)});
};

// The running task ends and is counted before the reply leaves, and the
// client shuts down only after it has left.
TEST_F(LocalUpdateRoute, EndsTheRunningTaskAnswersThenShutsDown) {
    auto job = std::make_shared<test::FakeJob>();
    // Put into the slot by hand, as if a render were running; the route has to find it there and
    // end it.
    desk_.state->active_job = std::make_shared<ActiveJob>(ActiveJob{job});
    std::atomic<bool> shut_down{false};
    // The wait is in place before the request is sent. An error code means the wait ended without
    // a shutdown, which must not count as one.
    shutdown_->async_wait([&](boost::system::error_code ec) {
        if (!ec) shut_down = true;
    });
    // These start with the values that would fail the checks, so an exchange that never got to its
    // end can't pass.
    bool shut_down_at_reply = true;
    std::uint64_t preemptions_at_reply = 0;
    int terminations_at_reply = 0;
    // Takes its readings right after the handler has handed over the reply, before the exit task
    // gets its turn. Read after run_async instead, they could not tell whether the task was ended
    // before the reply or the shutdown came after it.
    auto exchange = [&]() -> asio::awaitable<Response> {
        Response reply = co_await router_.handle(request());
        shut_down_at_reply = shut_down;
        terminations_at_reply = job->terminations;
        std::lock_guard lock(desk_.state->mutex);
        preemptions_at_reply = desk_.state->inner.preemptions;
        co_return reply;
    };
    // Returns once the exit task has run too.
    const Response reply = test::run_async(exchange());

    EXPECT_EQ(reply.result(), status::ok);
    EXPECT_EQ(reply.body(), R"({"ok":true,"version":"2.0.0"})");
    EXPECT_EQ(terminations_at_reply, 1);
    EXPECT_EQ(job->last_code, host::EVICTION_EXIT_CODE);
    EXPECT_EQ(preemptions_at_reply, 1u);
    EXPECT_FALSE(shut_down_at_reply);
    // Together with the line above this fixes the order: not yet at the reply, but done by the
    // time everything has run. A client that stopped earlier could lose the answer.
    EXPECT_TRUE(shut_down);
    const auto logs = desk_.logs();
    ASSERT_EQ(logs.size(), 3u);
    // The preemption stands between the start of the download and the final "ok", so the render is
    // ended before the swap is announced.
    EXPECT_TRUE(logs[1].msg.starts_with("Preempted active render (ota_update) in ")) << logs[1].msg;
    EXPECT_EQ(logs[2].level, "ok");
    EXPECT_EQ(desk_.started().size(), 1u);
}

// A request whose handler starts once the client is shutting down (its body
// was still arriving at the quit) starts no update: the shutdown is not
// missed for having fired before the update waited on it.
TEST_F(LocalUpdateRoute, NoUpdateStartsOnceTheClientIsShuttingDown) {
    // Nobody is waiting at this moment, so the signal has to be remembered for the handler to
    // notice it.
    shutdown_->notify_all();
    const Response reply = send();
    EXPECT_EQ(reply.result(), status::bad_request);
    EXPECT_EQ(reply.body(), std::string(R"({"error":")") + UPDATE_CANCELLED + "\"}");
    // Not even the manifest was asked for, so the check comes before the first request.
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_TRUE(desk_.started().empty());
    EXPECT_EQ(desk_.state->update_stage, UpdateStage::none);
    EXPECT_EQ(desk_.data_files(), std::set<std::string>{"config.json"});
}

TEST_F(LocalUpdateRoute, WithoutTheTokenNothingHappens) {
    const Response reply = send(false);
    EXPECT_EQ(reply.result(), status::forbidden);
    EXPECT_EQ(reply.body(), R"({"error":"invalid local UI token"})");
    // A refused request reaches neither the release server nor the log.
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_TRUE(desk_.logs().empty());
}

TEST_F(LocalUpdateRoute, AFailureAnswers400WithItsText) {
    // Replaces the release that the fixture has offered; the engine's error text then appears
    // unchanged in the reply.
    service_.release_manifest(R"({"available":false})");
    const Response reply = send();
    EXPECT_EQ(reply.result(), status::bad_request);
    EXPECT_EQ(reply.body(),
              R"({"error":"No downloadable TarnevoCafe.exe release is staged on the server yet."})");
}

// A second request while one downloads would write the file the first is
// about to swap in; after a success the client is on its way out.
TEST_F(LocalUpdateRoute, OneUpdateAtATimeAndNoneAfterASuccess) {
    std::promise<void> release_download;
    std::shared_future<void> released = release_download.get_future().share();
    // Waits for the promise before sending a first byte, which keeps the first update in its
    // download while the second request is made.
    test::RawHttpServer held([released](const test::RawRequest&, tcp::socket& socket) {
        released.wait();
        test::write_raw(socket, test::http_answer(200, RELEASE));
    });
    service_.release_manifest(manifest_with(R"("version":"2.0.0","sha256":")" + host::sha256_hex(RELEASE) +
                                            R"(","download_url":")" + held.url("/new.exe") + "\""));

    std::optional<Response> first;
    std::thread first_request([&] { first = send(); });
    // Once the download has been asked for, the first update is certain to be under way; sent
    // earlier, the second request could win and be the one that runs.
    ASSERT_TRUE(test::wait_until([&] { return !held.received().empty(); }, 30s));
    // Answered while the first is still held, so the refusal does not wait for the running update
    // to end.
    const Response second = send();
    release_download.set_value();
    first_request.join();

    EXPECT_EQ(second.result(), status::bad_request);
    EXPECT_EQ(second.body(), std::string(R"({"error":")") + UPDATE_RUNNING + "\"}");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->result(), status::ok) << first->body();
    EXPECT_EQ(test::read_file(desk_.data / STAGED), RELEASE);

    // The first one's exit task has fired the shutdown by now, so the route
    // starts nothing; the update itself refuses to run after a success too.
    const Response third = send();
    EXPECT_EQ(third.result(), status::bad_request);
    EXPECT_EQ(third.body(), std::string(R"({"error":")") + UPDATE_CANCELLED + "\"}");
    // Calls the engine directly, past the route and its shutdown, to reach the refusal that
    // depends on the stage alone.
    const Result<std::string> fourth = desk_.update();
    ASSERT_FALSE(fourth.ok());
    EXPECT_EQ(fourth.error(), UPDATE_INSTALLED);
    EXPECT_EQ(desk_.started().size(), 1u);
    // One download and one swap for four attempts: the refused ones never got to the server.
    EXPECT_EQ(held.received().size(), 1u);
}

#ifndef _WIN32
// Speaks TLS with the fixture certificate and sends every request on to
// plain http on this machine.
void redirect_from_https(tcp::socket& socket, const std::string& location) {
    asio::ssl::context context = test::tls_server_context("server");
    // The stream works on a reference, so the socket still belongs to the server that passed it
    // in.
    asio::ssl::stream<tcp::socket&> tls(socket, context);
    boost::system::error_code ec;
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (ec) return;
    asio::streambuf request;
    // The request's head is read to its end before the answer goes out; closing a connection with
    // unread bytes can reset it, and the client might then lose the redirect.
    asio::read_until(tls, request, "\r\n\r\n", ec);
    if (ec) return;
    asio::write(tls,
                asio::buffer("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n"),
                ec);
    // Ends the TLS session properly, so the client doesn't take the close for a truncated answer.
    tls.shutdown(ec);
}

// Even to this machine: whoever could answer the https request must not be
// able to hand the download to a channel that proves nothing.
TEST(SelfUpdate, ARedirectFromHttpsToPlainHttpIsRefused) {
    // Set for this test's scope. It has to come before the desk, whose HTTP client picks up its
    // trusted certificates when it is made.
    test::ScopedEnv cert_file("SSL_CERT_FILE", test::tls_fixture("ca.pem"));
    test::FakeService service;
    // The redirect's target really exists and holds the bytes the manifest promises, so neither a
    // 404 nor a mismatch can stop the update: just the rule about redirects can.
    service.answer_get("/new.exe", test::HttpAnswer{200, RELEASE, "application/octet-stream"});
    // The responder does the TLS handshake itself and needs the connection from its first byte, so
    // the server must not read a request off it beforehand; the `false` below asks for that.
    test::RawHttpServer https(
        [&](const test::RawRequest&, tcp::socket& socket) {
            redirect_from_https(socket, service.base_url() + "/new.exe");
        },
        false);
    const std::string https_url = "https://127.0.0.1:" + std::to_string(https.port()) + "/new.exe";
    // The manifest itself comes over plain http, which is accepted from this machine. The refusal
    // is thus about leaving https, not about plain http as such.
    service.release_manifest(manifest_with(R"("sha256":")" + host::sha256_hex(RELEASE) +
                                           R"(","download_url":")" + https_url + "\""));
    UpdatingDesk desk;  // after SSL_CERT_FILE: its client trusts the fixture's CA
    desk.set_api_url(service.base_url());

    const auto updated = desk.update();
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error(), "Update download failed: redirect from https to plain http refused: " +
                                   service.base_url() + "/new.exe");
    EXPECT_EQ(desk.data_files(), std::set<std::string>{"config.json"});
    EXPECT_TRUE(desk.started().empty());
    // The refusal has to come before the redirect is followed: asking for the file and then
    // throwing it away would not do.
    for (const auto& request : service.requests()) EXPECT_NE(request.target, "/new.exe");
}
#endif

}  // namespace
}  // namespace tarnevo::api
