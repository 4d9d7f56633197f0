#include "host/autostart.hpp"

namespace tarnevo::host {

std::string autostart_command_line(std::string_view exe_path) {
    std::string line = "\"";
    line += exe_path;
    line += "\" --minimized";
    return line;
}

namespace {

// Exec arguments are quoted with double quotes, inside which '"', '`', '$'
// and '\' take a backslash; '%' starts a field code and is doubled.
std::string quote_exec_argument(std::string_view arg) {
    std::string out = "\"";
    for (const char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

// The value of a key is a string first: backslashes and control characters
// are escaped again at that level, after the Exec quoting.
std::string escape_desktop_entry_value(std::string_view value) {
    std::string out;
    for (const char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string desktop_entry_exec_value(std::string_view program, std::string_view arguments) {
    std::string line = quote_exec_argument(program);
    if (!arguments.empty()) {
        line += ' ';
        line += arguments;
    }
    return escape_desktop_entry_value(line);
}

std::string autostart_desktop_entry(std::string_view exe_path) {
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=TarnevoCafe\n"
        "Exec=";
    entry += desktop_entry_exec_value(exe_path, "--minimized");
    entry +=
        "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    return entry;
}

}  // namespace tarnevo::host
