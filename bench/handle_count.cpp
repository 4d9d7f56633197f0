// Windows only, for bench/run-idle --wine: prints the handle count, thread
// count and working set of every running process with the given image name,
// one line each: "PID HANDLES THREADS WORKING-SET-BYTES", from the system's
// process list. Under Wine these are the figures Wine's server keeps for the
// Windows side of the process.
#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fwprintf(stderr, L"usage: tarnevo_bench_handles IMAGE-NAME\n");
        return 2;
    }
    std::vector<unsigned char> list(1 << 16);
    for (;;) {
        ULONG needed = 0;
        const NTSTATUS status = NtQuerySystemInformation(SystemProcessInformation, list.data(),
                                                         static_cast<ULONG>(list.size()), &needed);
        if (status >= 0) break;
        if (list.size() >= (1u << 26)) return 1;
        list.resize(list.size() * 2);
    }
    int found = 0;
    for (std::size_t offset = 0;;) {
        const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(list.data() + offset);
        const std::wstring_view name(process->ImageName.Buffer ? process->ImageName.Buffer : L"",
                                     process->ImageName.Length / sizeof(wchar_t));
        if (_wcsicmp(std::wstring(name).c_str(), argv[1]) == 0) {
            std::printf(
                "%llu %lu %lu %llu\n",
                static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(process->UniqueProcessId)),
                static_cast<unsigned long>(process->HandleCount),
                static_cast<unsigned long>(process->NumberOfThreads),
                static_cast<unsigned long long>(process->VirtualMemoryCounters.WorkingSetSize));
            ++found;
        }
        if (process->NextEntryOffset == 0) break;
        offset += process->NextEntryOffset;
    }
    return found > 0 ? 0 : 1;
}
