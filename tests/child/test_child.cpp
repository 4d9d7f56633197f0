// A small program that the process tests start as their child: it writes,
// exits, sleeps or echoes its arguments on request.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "host/command_line.hpp"
#include "host/text.hpp"

namespace {

long long number_arg(const std::vector<std::string>& args, std::size_t at) {
    long long value = 0;
    if (at < args.size()) std::from_chars(args[at].data(), args[at].data() + args[at].size(), value);
    return value;
}

void write_to(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = tarnevo::host::command_line_args(argc, argv);
    const std::string mode = args.size() > 1 ? args[1] : "";
    if (mode == "emit") {
        // Alternating blocks, so a parent that reads one stream at a time
        // deadlocks once the other pipe fills up.
        const std::string out_block(1024, 'o');
        const std::string err_block(1024, 'e');
        for (long long i = 0; i < number_arg(args, 2); ++i) {
            write_to(stdout, out_block);
            write_to(stderr, err_block);
        }
        return 0;
    }
    if (mode == "exit") {
        write_to(stdout, "to out\n");
        write_to(stderr, "to err\n");
        return static_cast<int>(number_arg(args, 2));
    }
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(number_arg(args, 2)));
        return 0;
    }
    if (mode == "args") {
        // Hex keeps blanks, quotes and line breaks of the arguments apart from
        // the line structure of the answer.
        for (std::size_t i = 2; i < args.size(); ++i)
            write_to(stdout, tarnevo::host::hex_lower(args[i]) + "\n");
        return 0;
    }
    if (mode == "stdin") {
        std::size_t total = 0;
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) total += n;
        write_to(stdout, std::to_string(total));
        return 0;
    }
    write_to(stderr, "unknown mode\n");
    return 2;
}
