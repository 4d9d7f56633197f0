#include "cas/fetch.hpp"

#include "base/clock.hpp"
#include "base/text.hpp"
#include "cas/digest.hpp"
#include "host/crypto.hpp"
#include "host/folders.hpp"
#include "net/http_client.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

namespace tarnevo::cas {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds PEER_TIMEOUT = 60s;
constexpr std::chrono::milliseconds WAN_TIMEOUT = 300s;

struct PeerPlan {
    std::vector<std::string> addrs;
    std::string cafe_id;
    std::string auth_hash;
};

// Copies under the lock so nothing of the store is held across a request,
// and a configuration saved mid-fetch does not change the proof we send.
PeerPlan plan_peers(CasStore& store, std::string_view digest) {
    const std::uint64_t now = unix_now();
    PeerPlan plan;
    std::lock_guard lock(store.mutex);
    if (is_signed_out_key(store.auth_hash)) return plan;
    auto position = store.peers.cbegin();
    while (auto addr = next_peer_holding(position, store.peers.cend(), now, digest)) {
        plan.addrs.push_back(std::move(*addr));
    }
    plan.cafe_id = store.cafe_id;
    plan.auth_hash = store.auth_hash;
    return plan;
}

void count(CasStore& store, std::uint64_t CasStore::*counter) {
    std::lock_guard lock(store.mutex);
    ++(store.*counter);
}

// The download's own failures, told apart the way the callers word them.
enum class Failed { request, status, body, store };

struct Attempt {
    Failed failed;
    std::string text;
};

// Downloads `request` into a part file and puts it under `target` when its
// SHA-256 matches; nothing but a verified file ever takes the target's name.
boost::asio::awaitable<std::optional<Attempt>> download_verified(net::HttpClient& client,
                                                                 net::HttpRequest request,
                                                                 const fs::path& target,
                                                                 std::string_view digest) {
    if (Status folder = host::create_folder_tree(target.parent_path()); !folder)
        co_return Attempt{Failed::store, folder.error()};
    auto response = co_await client.download(std::move(request), new_part_file(target.parent_path()));
    if (!response) co_return Attempt{Failed::request, response.error()};
    if (!net::is_2xx(response->status)) {
        co_return Attempt{Failed::status, std::to_string(response->status)};
    }
    if (response->body_error) co_return Attempt{Failed::body, *response->body_error};
    if (response->write_error) co_return Attempt{Failed::store, *response->write_error};
    const net::DownloadedFile& file = *response->file;
    if (Status stored = store_verified_file(file.path, file.sha256, target, digest); !stored) {
        co_return Attempt{Failed::store, stored.error()};
    }
    co_return std::nullopt;
}

}  // namespace

std::string cas_auth_digest(std::string_view cafe_id, std::string_view digest, std::string_view proof_key) {
    host::Sha256 hasher;
    hasher.update(CAS_PROOF_TAG.data(), CAS_PROOF_TAG.size());
    hasher.update(cafe_id.data(), cafe_id.size());
    hasher.update(":", 1);
    const std::string lowered = ascii_lower(digest);
    hasher.update(lowered.data(), lowered.size());
    hasher.update(":", 1);
    hasher.update(proof_key.data(), proof_key.size());
    return hasher.finish_hex();
}

bool is_signed_out_key(std::string_view proof_key) {
    static const std::string EMPTY_TOKEN_KEY = host::sha256_hex("");
    return proof_key.empty() || proof_key == EMPTY_TOKEN_KEY;
}

std::optional<std::string> next_peer_holding(PeerTable::const_iterator& position,
                                             PeerTable::const_iterator end, std::uint64_t now,
                                             std::string_view digest) {
    const auto wanted = digest_bytes_from_text(digest);
    if (!wanted) position = end;  // no peer can hold what is not a digest
    for (; position != end; ++position) {
        const LanPeer& peer = position->second;
        if (fresh_for_fetch(peer.last_seen, now) && peer.assets.contains(*wanted)) {
            return (position++)->second.addr;
        }
    }
    return std::nullopt;
}

boost::asio::awaitable<Result<FetchedAsset>> cas_fetch_asset(net::HttpClient& client, CasStore& store,
                                                             std::string digest, std::string url,
                                                             std::chrono::milliseconds lan_budget) {
    digest = ascii_lower(digest);
    const auto target = resolve_cas_path(store, digest);
    if (!target) co_return fail("invalid asset sha256");

    std::error_code ec;
    // A cached file is trusted by its name: only verified content ever gets one.
    if (fs::is_regular_file(*target, ec)) {
        count(store, &CasStore::local_hits);
        co_return FetchedAsset{*target, "local_cas"};
    }

    const PeerPlan plan = plan_peers(store, digest);
    const std::string proof = cas_auth_digest(plan.cafe_id, digest, plan.auth_hash);
    const auto lan_ends = std::chrono::steady_clock::now() + lan_budget;
    for (const std::string& addr : plan.addrs) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(lan_ends - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) break;
        net::HttpRequest request{"GET",
                                 "http://" + addr + "/lan/asset/" + digest,
                                 {{std::string(CAS_AUTH_HEADER), proof}},
                                 "",
                                 std::min(PEER_TIMEOUT, left)};
        // The proof is for this peer alone; a redirect elsewhere must not carry it.
        request.credential_headers = {std::string(CAS_AUTH_HEADER)};
        auto failure = co_await download_verified(client, std::move(request), *target, digest);
        // Any failure of one peer just moves on to the next source.
        if (!failure) {
            enforce_cas_cap(store);
            count(store, &CasStore::lan_hits);
            co_return FetchedAsset{*target, "lan_peer"};
        }
    }

    if (url.empty()) co_return fail("asset missing from LAN CAS and no WAN URL provided");
    // Named, not braced into the call: GCC 12 copies a braced argument of a coroutine bytewise.
    net::HttpRequest request{"GET", std::move(url), {}, "", WAN_TIMEOUT};
    auto failure = co_await download_verified(client, std::move(request), *target, digest);
    if (failure) {
        switch (failure->failed) {
            case Failed::request:
                co_return fail("wan download failed: " + failure->text);
            case Failed::status:
                co_return fail("wan download HTTP " + failure->text);
            case Failed::body:
                co_return fail("wan body failed: " + failure->text);
            case Failed::store:
                co_return fail(failure->text);
        }
    }
    enforce_cas_cap(store);
    count(store, &CasStore::wan_downloads);
    co_return FetchedAsset{*target, "wan"};
}

}  // namespace tarnevo::cas
