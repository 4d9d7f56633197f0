// Kill latency of a sandbox job: from terminate() until the job's child has
// exited and the job reports no process left. Two loads: a tree of ten
// processes, and one process holding 1 GiB of resident memory (the kernel
// has to give that back before the process is gone).
//
// With --load N only the tree is measured, twice: on an idle machine, then
// while N threads per core of this process's CPU set spin at normal
// priority, a stand-in for a game that keeps every core busy.
//
//     tarnevo_bench_evict [--runs N] [--load N] [--child PATH]

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/command_line.hpp"
#include "host/crypto.hpp"
#include "host/eviction_proof.hpp"
#include "host/paths.hpp"
#include "host/sandbox.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace host = tarnevo::host;

constexpr std::uint64_t DEFAULT_RUNS = 50;
constexpr std::uint64_t JOB_MEMORY = 4ull << 30;
constexpr std::uint32_t JOB_PROCESSES = 64;
constexpr auto READY_LIMIT = 60s;
constexpr auto GONE_LIMIT = 10s;
constexpr std::uint64_t MAX_LOAD_PER_CORE = 64;

struct Load {
    const char* name;
    std::vector<std::string> args;
    // True once the child has built its load.
    std::function<bool(const std::filesystem::path& work_dir)> ready;
    // Measured with --load, idle and busy. Filling 1 GiB at lowered priority
    // on busy cores takes seconds a run, and giving memory back is not what
    // the load is about.
    bool under_load;
};

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Checks `condition` until it holds or `limit` passes. `spin` checks again
// at once, for the timed part, where a sleep would be measured too.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit, bool spin = false) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() >= deadline) return false;
        if (spin) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    return true;
}

struct Measured {
    std::vector<std::uint64_t> samples_us;
    // The terminate() call alone, a part of each sample.
    std::vector<std::uint64_t> terminate_us;
    std::uint32_t residuals = 0;
};

struct Sample {
    std::uint64_t total_us;
    std::uint64_t terminate_us;
    bool empty;
};

// Cores this process may run on (taskset narrows them).
unsigned usable_cores() {
#ifdef _WIN32
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
}

// Threads that spin at normal priority until the load is destroyed.
class BusyLoad {
public:
    explicit BusyLoad(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] {
                // Arithmetic the compiler cannot drop; no memory traffic
                // beyond the stop flag.
                std::uint64_t x = 1;
                while (!stop_.load(std::memory_order_relaxed)) {
                    for (int round = 0; round < 4096; ++round) x = x * 6364136223846793005ull + 1;
                }
                sink_.fetch_add(x, std::memory_order_relaxed);
            });
        }
    }
    ~BusyLoad() {
        stop_.store(true);
        for (auto& thread : threads_) thread.join();
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> sink_{0};
    std::vector<std::thread> threads_;
};

// One run: start the load, wait until it is built, then time the kill.
tarnevo::Result<Sample> measure_once(const Load& load, const std::filesystem::path& child,
                                     const std::filesystem::path& base, std::uint64_t run) {
    auto job = host::create_sandbox_job(JOB_MEMORY, JOB_PROCESSES);
    if (!job) return tarnevo::fail("job: " + job.error());
    auto work_dir = host::make_work_dir(base, load.name, static_cast<std::uint32_t>(run));
    if (!work_dir) return tarnevo::fail("work folder: " + work_dir.error());
    auto process = host::spawn_in_job(**job, child, load.args, *work_dir, *work_dir / "task.log");
    if (!process) return tarnevo::fail("spawn: " + process.error());
    // A child that has exited builds nothing more: under Wine a start of one
    // of the tree's processes fails now and then on busy cores, and the child
    // gives up then.
    const auto exited = [&] {
        const auto code = (*process)->wait(0ms);
        return !code || code->has_value();
    };
    wait_for([&] { return load.ready(*work_dir) || exited(); }, READY_LIMIT);
    if (!load.ready(*work_dir)) return tarnevo::fail("load never ready");

    const auto start = Clock::now();
    if (auto killed = (*job)->terminate(host::EVICTION_EXIT_CODE); !killed)
        return tarnevo::fail(killed.error());
    const auto terminated = Clock::now();
    const auto exit_code = (*process)->wait(GONE_LIMIT);
    if (!exit_code) return tarnevo::fail(exit_code.error());
    if (!exit_code.value()) return tarnevo::fail("child outlived the kill");
    auto end = Clock::now();
    // A job that cannot count its members (the process-group stand-in) ends
    // at the child's exit and counts as a residual.
    const bool empty = wait_for([&] { return (*job)->active_processes() == 0u; }, GONE_LIMIT, true);
    if (empty) end = Clock::now();
    const auto us = [](Clock::duration elapsed) {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
    };
    return Sample{us(end - start), us(terminated - start), empty};
}

tarnevo::Result<Measured> measure(const Load& load, const std::filesystem::path& child,
                                  const std::filesystem::path& base, std::uint64_t runs) {
    Measured measured;
    for (std::uint64_t run = 0; run < runs; ++run) {
        auto sample = measure_once(load, child, base, run);
        if (!sample) return tarnevo::fail(sample.error());
        measured.samples_us.push_back(sample->total_us);
        measured.terminate_us.push_back(sample->terminate_us);
        if (!sample->empty) ++measured.residuals;
    }
    return measured;
}

void report(const char* load, const char* machine, const Measured& measured) {
    const auto total = host::summarize_proof(measured.samples_us, measured.residuals);
    const auto call = host::summarize_proof(measured.terminate_us, 0);
    std::printf(
        "%-20s %-12s runs %3llu  p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms  (terminate() p99 %7.3f ms)  "
        "residual "
        "%u\n",
        load, machine, static_cast<unsigned long long>(total.runs), total.p50_ms, total.p99_ms, total.max_ms,
        call.p99_ms, total.residual_processes);
    std::fflush(stdout);
}

std::optional<std::uint64_t> parse_count(const std::string& text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = host::command_line_args(argc, argv);
    std::uint64_t runs = DEFAULT_RUNS;
    std::uint64_t load_per_core = 0;
    std::filesystem::path child = host::current_exe_path()->parent_path() / TARNEVO_BENCH_CHILD;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--runs" && has_value) {
            const auto parsed = parse_count(args[++i]);
            if (!parsed) {
                std::fprintf(stderr, "--runs takes a positive whole number\n");
                return 2;
            }
            runs = *parsed;
        } else if (args[i] == "--load" && has_value) {
            const auto parsed = parse_count(args[++i]);
            if (!parsed || *parsed > MAX_LOAD_PER_CORE) {
                std::fprintf(stderr, "--load takes a whole number from 1 to %llu\n",
                             static_cast<unsigned long long>(MAX_LOAD_PER_CORE));
                return 2;
            }
            load_per_core = *parsed;
        } else if (args[i] == "--child" && has_value) {
            child = host::path_from_utf8(args[++i]);
        } else {
            std::fprintf(stderr, "usage: tarnevo_bench_evict [--runs N] [--load N] [--child PATH]\n");
            return 2;
        }
    }

    const Load loads[] = {
        // The child and nine grandchildren; the child lists all ten pids once
        // the last one has started.
        {"tree of 10 processes",
         {"tree", "9"},
         [](const std::filesystem::path& work_dir) {
             return std::filesystem::exists(work_dir / "tree-pids.txt");
         },
         true},
        {"1 GiB resident",
         {"hold", "1024"},
         [](const std::filesystem::path& work_dir) {
             return read_file(work_dir / "task.log").find("ready") != std::string::npos;
         },
         false},
    };

    const auto base = std::filesystem::temp_directory_path() / ("tarnevo-bench-" + host::uuid_v4_hex());
    const unsigned cores = usable_cores();
    const auto busy_threads = static_cast<unsigned>(load_per_core) * cores;
    const std::string busy_name = std::to_string(busy_threads) + " busy";
    std::printf("%u cores, %llu runs per line\n", cores, static_cast<unsigned long long>(runs));
    int status = 0;
    for (const auto& load : loads) {
        for (const bool busy : {false, true}) {
            if (busy_threads != 0 && !load.under_load) continue;
            if (busy && busy_threads == 0) continue;
            std::optional<BusyLoad> spinning;
            if (busy) spinning.emplace(busy_threads);
            const auto measured = measure(load, child, base, runs);
            spinning.reset();
            if (!measured) {
                // The benchmark ends here: the later lines would start the
                // same processes again, and under Wine a start waits for the
                // new process's start-up without a limit of its own.
                std::fprintf(stderr, "%s: %s\n", load.name, measured.error().c_str());
                status = 1;
                break;
            }
            report(load.name, busy ? busy_name.c_str() : "idle", *measured);
        }
        if (status != 0) break;
    }
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    return status;
}
