// Stands in for Windows PowerShell under Wine, whose own powershell.exe does
// nothing at all. A test copies it over that program in its prefix's system
// folder, so the installer's, the uninstaller's and the updater's scripts
// really run.
//
// It takes the script from "-EncodedCommand" (Base64 of UTF-16LE) or from
// "-Command" (the rest of the command line), appends it to the record file
// named by STAND_IN_POWERSHELL_LOG, and carries out the statements those
// scripts use, as they write them: Start-Sleep, Wait-Process, the Move-Item
// retry loop, Start-Process, Remove-Item under an if on Test-Path (or its
// -not) and the shell object's shortcut.
// Anything else is recorded as unsupported and skipped; like Wine's own
// program it then still ends with 0.
//
// Record file: one record per entry, "<kind> <bytes>\n<text>\n", the kind
// "script" for each run's whole script and "unsupported" for each statement
// it did not carry out; the byte count makes any script text safe to split.

#include <windows.h>
// windows.h first: the COM headers need its types.
#include <objbase.h>
#include <shlobj.h>

#include <charconv>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.hpp"
#include "host/command_line.hpp"
#include "host/win/quote.hpp"
#include "host/win/wide.hpp"

namespace {

using tarnevo::host::win::narrow;
using tarnevo::host::win::widen;

// ---- record file --------------------------------------------------------

void record(std::string_view kind, std::wstring_view text) {
    // The log path may be up to 1040 characters with its terminator. GetEnvironmentVariableW
    // returns 0 for a variable that is unset or empty, and the needed size, which is not below the
    // buffer's, when the value does not fit. In both cases nothing is recorded and the script
    // still runs.
    wchar_t path[MAX_PATH * 4];
    const DWORD n = ::GetEnvironmentVariableW(L"STAND_IN_POWERSHELL_LOG", path, std::size(path));
    if (n == 0 || n >= std::size(path)) return;
    // The size in the entry's head counts the bytes of the narrowed text, not wide characters, and
    // leaves out the final newline. The text "break" of kind "script" becomes "script 5", a
    // newline, "break" and a newline.
    const std::string body = narrow(text);
    std::string entry = std::string(kind) + " " + std::to_string(body.size()) + "\n" + body + "\n";
    // Appending in one write keeps the records of programs that run at the
    // same time whole.
    HANDLE file =
        ::CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, entry.data(), static_cast<DWORD>(entry.size()), &written, nullptr);
    ::CloseHandle(file);
}

// ---- reading the script -------------------------------------------------

// PowerShell ends a single-quoted string at any of these, and reads one of
// them followed by another as the second one.
bool is_single_quote(wchar_t c) {
    return c == L'\'' || (c >= 0x2018 && c <= 0x201B);
}

// A piece of the script with its place in it. For a STRING, text holds the content without the
// outer quotes and with doubled ones reduced, while begin and end span the quotes too. The offsets
// are half-open, so a statement can later be cut out of the script exactly as it was written.
struct Token {
    enum Kind { WORD, STRING, OPEN, CLOSE, SEMICOLON, EQUALS } kind;
    std::wstring text;
    std::size_t begin = 0, end = 0;
};

// Splits the script into tokens in one pass, dropping blanks. A word runs up to the next blank,
// quote, bracket, semicolon or equals sign, so "$i=0" gives the word "$i", EQUALS and the word
// "0", while "$i++" and "$s.Save" stay whole words. The only failure is a string without its
// closing quote, for which it returns none.
std::optional<std::vector<Token>> tokenize(std::wstring_view script) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    const auto special = [](wchar_t c) {
        return c == L'(' || c == L')' || c == L'{' || c == L'}' || c == L';' || c == L'=' || c == L'"' ||
               is_single_quote(c) || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
    };
    while (i < script.size()) {
        const wchar_t c = script[i];
        const std::size_t begin = i;
        if (c == L' ' || c == L'\t' || c == L'\r') {
            // A line break is not skipped with the other blanks: the next branch turns it into a
            // SEMICOLON, because it ends a statement too.
            ++i;
        } else if (c == L';' || c == L'\n') {
            tokens.push_back({Token::SEMICOLON, std::wstring(1, c), begin, ++i});
        } else if (c == L'=') {
            tokens.push_back({Token::EQUALS, L"=", begin, ++i});
        } else if (c == L'(' || c == L'{') {
            tokens.push_back({Token::OPEN, std::wstring(1, c), begin, ++i});
        } else if (c == L')' || c == L'}') {
            tokens.push_back({Token::CLOSE, std::wstring(1, c), begin, ++i});
        } else if (is_single_quote(c) || c == L'"') {
            const bool single = c != L'"';
            std::wstring text;
            ++i;
            // Reads up to the closing quote. The input 'it''s' takes "it", meets a quote followed
            // by another, keeps the second and goes on with "s", so the text is "it's". What
            // stands between double quotes is likewise taken as plain characters.
            for (;;) {
                if (i >= script.size()) return std::nullopt;  // never closed
                const wchar_t d = script[i++];
                const bool closes = single ? is_single_quote(d) : d == L'"';
                if (!closes) {
                    text += d;
                    continue;
                }
                const bool doubled =
                    i < script.size() && (single ? is_single_quote(script[i]) : script[i] == L'"');
                if (!doubled) break;
                text += script[i++];
            }
            tokens.push_back({Token::STRING, std::move(text), begin, i});
        } else {
            while (i < script.size() && !special(script[i])) ++i;
            tokens.push_back({Token::WORD, std::wstring(script.substr(begin, i - begin)), begin, i});
        }
    }
    return tokens;
}

// Node and Statement contain each other through vectors, so one has to be declared ahead. A vector
// may name an incomplete element type as long as that type is complete before the vector's members
// are used.
struct Statement;

// A token, or a bracketed group holding statements of its own.
struct Node {
    // For a group this is the opening bracket, whose text "(" or "{" tells the two sorts apart.
    // parse_block moves its end to that of the closing bracket.
    Token token;
    std::vector<Statement> group;  // for OPEN only
};

// One command or construct with its brackets nested. "if (a) { b; c }" is a single statement of
// three nodes: the word, a group of one statement and a group of two. The offsets run from the
// first node's begin to the last node's end.
struct Statement {
    std::vector<Node> nodes;
    std::size_t begin = 0, end = 0;
};

// Statements up to the bracket that closes `open` (none at the top level).
std::optional<std::vector<Statement>> parse_block(const std::vector<Token>& tokens, std::size_t& i,
                                                  wchar_t open) {
    std::vector<Statement> statements;
    Statement current;
    // Closes the statement being built. Empty ones are dropped, so blank lines and repeated
    // semicolons leave no trace, and the reset gives the next statement a fresh start after the
    // move.
    const auto finish = [&] {
        if (!current.nodes.empty()) statements.push_back(std::move(current));
        current = Statement{};
    };
    while (i < tokens.size()) {
        const Token& token = tokens[i++];
        if (token.kind == Token::SEMICOLON) {
            finish();
            continue;
        }
        if (token.kind == Token::CLOSE) {
            // At the top level open is 0 and so is the expected character, which no bracket
            // equals: a stray closing bracket fails there just as a mismatched pair such as "(}"
            // does.
            const wchar_t expected = open == L'(' ? L')' : open == L'{' ? L'}' : 0;
            if (token.text[0] != expected) return std::nullopt;
            finish();
            return statements;
        }
        if (current.nodes.empty()) current.begin = token.begin;
        Node node{token, {}};
        if (token.kind == Token::OPEN) {
            auto inner = parse_block(tokens, i, token.text[0]);
            if (!inner) return std::nullopt;
            node.group = std::move(*inner);
            // The recursive call returns right after consuming the closing bracket, so that token
            // is at i - 1. Taking over its end makes the enclosing statement's span cover the
            // whole group.
            node.token.end = tokens[i - 1].end;
        }
        current.end = node.token.end;
        current.nodes.push_back(std::move(node));
    }
    if (open != 0) return std::nullopt;  // a bracket never closed
    finish();
    return statements;
}

// ---- running it ---------------------------------------------------------

bool same_word(std::wstring_view a, std::wstring_view b) {
    // Compares ordinally and without regard to case, as PowerShell treats command and property
    // names, and independently of the user's locale. The lengths are compared first.
    return a.size() == b.size() && ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                          static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool is_word(const Node& node, std::wstring_view word) {
    // The kind matters: a quoted 'break' is text, not the keyword.
    return node.token.kind == Token::WORD && same_word(node.token.text, word);
}

// Accepts a whole decimal number or nothing. "500" and "-3" are read; an empty text, "12x", "+5"
// and a value that overflows give none, and the callers then treat the statement as unsupported.
std::optional<long long> number(std::wstring_view text) {
    const std::string ascii = narrow(text);
    long long value = 0;
    const auto [end, error] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    if (error != std::errc() || end != ascii.data() + ascii.size()) return std::nullopt;
    return value;
}

// A command's named parameters: "-Name value" or a switch "-Name".
struct Command {
    std::wstring name;
    // The names are kept without their dash. A switch has an entry whose value is none, which
    // tells it apart from a parameter that was given an empty string.
    std::map<std::wstring, std::optional<std::wstring>> parameters;  // lower-case names

    // The parameters are exactly `expected`: each name with a value when its
    // flag is set, else as a switch.
    bool has_exactly(std::initializer_list<std::pair<const wchar_t*, bool>> expected) const {
        // With equal counts and each expected name found, no extra parameter can be left over,
        // provided the list names none twice. A Remove-Item without -Force has three parameters
        // instead of four and is refused, so a script that changes its options shows up in the
        // record.
        if (parameters.size() != expected.size()) return false;
        for (const auto& [name, takes_value] : expected) {
            auto found = parameters.find(widen(tarnevo::ascii_lower(narrow(name))));
            if (found == parameters.end() || found->second.has_value() != takes_value) return false;
        }
        return true;
    }
    const std::wstring& value(const wchar_t* name) const {
        // Call this only after has_exactly confirmed the name with a value: a missing name makes
        // at() throw, and a switch has no value to dereference.
        return *parameters.at(widen(tarnevo::ascii_lower(narrow(name))));
    }
};

// Reads "Start-Sleep -Milliseconds 500" as the name "Start-Sleep" and the parameter "milliseconds"
// with "500". Positional arguments, groups, a lone dash and a repeated parameter give none.
std::optional<Command> read_command(const Statement& statement) {
    const auto& nodes = statement.nodes;
    if (nodes.empty() || nodes[0].token.kind != Token::WORD) return std::nullopt;
    Command command{nodes[0].token.text, {}};
    for (std::size_t i = 1; i < nodes.size(); ++i) {
        const Token& token = nodes[i].token;
        if (token.kind != Token::WORD || token.text.size() < 2 || token.text[0] != L'-') return std::nullopt;
        const std::wstring name = widen(tarnevo::ascii_lower(narrow(token.text.substr(1))));
        std::optional<std::wstring> value;
        if (i + 1 < nodes.size()) {
            const Token& next = nodes[i + 1].token;
            // A quoted string is a value whatever it starts with, but a bare word with a dash
            // starts the next parameter. That is how "-Recurse -Force" becomes two switches and
            // not one parameter with a value.
            if (next.kind == Token::STRING || (next.kind == Token::WORD && next.text[0] != L'-')) {
                value = next.text;
                ++i;
            }
        }
        if (!command.parameters.emplace(name, std::move(value)).second) return std::nullopt;
    }
    return command;
}

// What `break` and a terminating error do to the statements around them.
enum class Flow { NEXT, BREAK, FAILED };

struct ShellObject {};
// The properties collected for a link until Save writes them. A property the script does not
// assign stays empty and is passed on as such.
struct ShortcutObject {
    std::wstring link, target, arguments, working_folder, icon, description;
};
using Object = std::variant<ShellObject, ShortcutObject>;

// Deletes what it can and goes on past what it cannot, as Remove-Item does
// with its errors silenced; read-only files go too (-Force).
void remove_tree(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return;
    // Windows refuses to delete a file or folder that is marked read-only, so the mark is removed
    // before either kind is deleted.
    if (attributes & FILE_ATTRIBUTE_READONLY) {
        ::SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        ::DeleteFileW(path.c_str());
        return;
    }
    // A junction or directory link is not entered: going in would delete the files of the folder
    // it points to. RemoveDirectoryW below then removes the link itself. Real folders are emptied
    // first, since only an empty one can be removed; if an entry could not be deleted, its folder
    // stays as well.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        const std::wstring prefix = path.back() == L'\\' || path.back() == L'/' ? path : path + L"\\";
        WIN32_FIND_DATAW found{};
        HANDLE search = ::FindFirstFileW((prefix + L"*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring_view name = found.cFileName;
                // Both names are returned by the search. Following them would recurse into the
                // same folder without end, or climb into its parent.
                if (name != L"." && name != L"..") remove_tree(prefix + found.cFileName);
            } while (::FindNextFileW(search, &found));
            ::FindClose(search);
        }
    }
    ::RemoveDirectoryW(path.c_str());
}

// Builds the link file through COM, so the calling thread must have COM initialized, as main does
// before it runs the script. The properties are set first and written by IPersistFile::Save; a
// link object that cannot be created, a missing interface or a failed Save makes the result false.
bool save_shortcut(const ShortcutObject& shortcut) {
    IShellLinkW* link = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&link)))) {
        return false;
    }
    link->SetPath(shortcut.target.c_str());
    link->SetArguments(shortcut.arguments.c_str());
    link->SetWorkingDirectory(shortcut.working_folder.c_str());
    // "path,index", as the shell object takes it.
    const std::size_t comma = shortcut.icon.rfind(L',');
    // "app.exe,2" gives the path "app.exe" and the index 2. Splitting at the last comma keeps
    // earlier commas in the path, and when no number follows it the whole text is the path, with
    // index 0.
    const std::optional<long long> index = comma == std::wstring::npos
                                               ? std::nullopt
                                               : number(std::wstring_view(shortcut.icon).substr(comma + 1));
    link->SetIconLocation(index ? shortcut.icon.substr(0, comma).c_str() : shortcut.icon.c_str(),
                          index ? static_cast<int>(*index) : 0);
    link->SetDescription(shortcut.description.c_str());
    IPersistFile* file = nullptr;
    bool saved = false;
    if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        saved = SUCCEEDED(file->Save(shortcut.link.c_str(), TRUE));
        file->Release();
    }
    link->Release();
    return saved;
}

// Runs parsed statements by matching their shape against the few forms it knows. Blocks recurse
// through run_block, run and run_known, and the objects a script creates live as long as the
// interpreter. The statements must have been parsed from the same script that is given here,
// because their offsets are used to cut text out of it.
class Interpreter {
public:
    explicit Interpreter(std::wstring_view script) : script_(script) {}

    Flow run_block(const std::vector<Statement>& statements) {
        for (const Statement& statement : statements) {
            const Flow flow = run(statement);
            if (flow != Flow::NEXT) return flow;
        }
        return Flow::NEXT;
    }

private:
    Flow run(const Statement& statement) {
        // Only the innermost statement that was not understood is recorded, and the script goes on
        // after it. If an if has a condition that cannot be read, though, the whole statement is
        // recorded with its body and none of the body runs.
        if (auto flow = run_known(statement)) return *flow;
        record("unsupported", script_.substr(statement.begin, statement.end - statement.begin));
        return Flow::NEXT;
    }

    // None when the statement is none of those the scripts use.
    std::optional<Flow> run_known(const Statement& statement) {
        const auto& nodes = statement.nodes;
        if (nodes.size() == 1 && is_word(nodes[0], L"break")) return Flow::BREAK;
        if (nodes.size() == 4 && is_word(nodes[0], L"try") && is_block(nodes[1]) &&
            is_word(nodes[2], L"catch") && is_block(nodes[3])) {
            // In the retry loop the try holds a Move-Item and then a break. A failed move gives
            // FAILED, which skips the break and runs the catch, so the loop comes round again; a
            // successful one reaches the break, and BREAK passes through here to end the loop.
            const Flow tried = run_block(nodes[1].group);
            return tried == Flow::FAILED ? run_block(nodes[3].group) : tried;
        }
        if (nodes.size() == 3 && is_word(nodes[0], L"for") && nodes[1].token.text == L"(" &&
            is_block(nodes[2])) {
            return run_counted_loop(nodes[1].group, nodes[2].group);
        }
        if (nodes.size() == 3 && is_word(nodes[0], L"if") && nodes[1].token.text == L"(" &&
            is_block(nodes[2])) {
            const std::optional<bool> holds = condition(nodes[1].group);
            if (!holds) return std::nullopt;
            return *holds ? run_block(nodes[2].group) : Flow::NEXT;
        }
        // The left side is one word, either a variable such as "$w" or a property such as
        // "$s.Arguments"; assign tells them apart by the dot.
        if (nodes.size() >= 3 && nodes[0].token.kind == Token::WORD && nodes[1].token.kind == Token::EQUALS) {
            return assign(nodes[0].token.text, std::vector<Node>(nodes.begin() + 2, nodes.end()));
        }
        if (nodes.size() == 2 && nodes[0].token.kind == Token::WORD && nodes[1].token.text == L"(" &&
            nodes[1].group.empty()) {
            return call_save(nodes[0].token.text);
        }
        if (auto command = read_command(statement)) return run_command(*command);
        return std::nullopt;
    }

    static bool is_block(const Node& node) {
        return node.token.kind == Token::OPEN && node.token.text == L"{";
    }

    // (Test-Path -LiteralPath 'path') or (-not (...)); none for anything else.
    static std::optional<bool> condition(const std::vector<Statement>& group) {
        if (group.size() != 1) return std::nullopt;
        const auto& nodes = group[0].nodes;
        // The inner group is evaluated by the same function, so negations can be nested. An inner
        // condition that is not understood stays none and is not turned into true.
        if (nodes.size() == 2 && is_word(nodes[0], L"-not") && nodes[1].token.text == L"(") {
            const std::optional<bool> inner = condition(nodes[1].group);
            if (!inner) return std::nullopt;
            return !*inner;
        }
        const std::optional<Command> command = read_command(group[0]);
        if (!command || !same_word(command->name, L"Test-Path") ||
            !command->has_exactly({{L"LiteralPath", true}})) {
            return std::nullopt;
        }
        // Attributes can be read for files and folders alike, so either counts as existing.
        return ::GetFileAttributesW(command->value(L"LiteralPath").c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    // for ($i=0; $i -lt N; $i++) { ... }
    std::optional<Flow> run_counted_loop(const std::vector<Statement>& header,
                                         const std::vector<Statement>& body) {
        // The semicolons inside the brackets split the header into three statements: "$i=0" with
        // three nodes, "$i -lt N" with three and "$i++" with one. Anything that departs from this
        // pattern is refused before the body runs even once.
        if (header.size() != 3) return std::nullopt;
        const auto& init = header[0].nodes;
        const auto& test = header[1].nodes;
        const auto& step = header[2].nodes;
        if (init.size() != 3 || init[0].token.text != L"$i" || init[1].token.kind != Token::EQUALS ||
            init[2].token.text != L"0") {
            return std::nullopt;
        }
        if (test.size() != 3 || test[0].token.text != L"$i" || !is_word(test[1], L"-lt")) return std::nullopt;
        if (step.size() != 1 || step[0].token.text != L"$i++") return std::nullopt;
        const std::optional<long long> count = number(test[2].token.text);
        if (!count) return std::nullopt;
        // The counter stays in this function and is not stored as a script variable. With N = 3
        // the body runs at most three times, and with zero or a negative N not at all. A BREAK is
        // used up here, so an outer loop carries on.
        for (long long i = 0; i < *count; ++i) {
            const Flow flow = run_block(body);
            if (flow == Flow::BREAK) break;
            if (flow == Flow::FAILED) return Flow::FAILED;
        }
        return Flow::NEXT;
    }

    // Tries three forms in turn: creating the shell object, creating a shortcut from it and
    // setting a shortcut's property. Whatever fits none of them, including a property of an
    // unknown variable, gives none and changes no object.
    std::optional<Flow> assign(const std::wstring& target, const std::vector<Node>& value) {
        // $w=New-Object -ComObject WScript.Shell
        if (value.size() == 3 && is_word(value[0], L"New-Object") && is_word(value[1], L"-ComObject") &&
            is_word(value[2], L"WScript.Shell") && is_variable(target)) {
            objects_[target] = ShellObject{};
            return Flow::NEXT;
        }
        // $s=$w.CreateShortcut('path')
        if (value.size() == 2 && value[0].token.kind == Token::WORD && value[1].token.text == L"(" &&
            value[1].group.size() == 1 && value[1].group[0].nodes.size() == 1 &&
            value[1].group[0].nodes[0].token.kind == Token::STRING && is_variable(target)) {
            const std::wstring& call = value[0].token.text;
            const std::size_t dot = call.find(L'.');
            if (dot == std::wstring::npos || !same_word(call.substr(dot + 1), L"CreateShortcut"))
                return std::nullopt;
            // The part before the dot has to name a shell object made earlier in the script, so
            // the order of the script's statements matters.
            auto shell = objects_.find(call.substr(0, dot));
            if (shell == objects_.end() || !std::holds_alternative<ShellObject>(shell->second))
                return std::nullopt;
            ShortcutObject shortcut;
            shortcut.link = value[1].group[0].nodes[0].token.text;
            // Creating the shortcut only remembers its path; no file exists until Save. Assigning
            // to a name already in use replaces the object it held.
            objects_[target] = shortcut;
            return Flow::NEXT;
        }
        // $s.Property='text'
        const std::size_t dot = target.find(L'.');
        if (value.size() != 1 || value[0].token.kind != Token::STRING || dot == std::wstring::npos) {
            return std::nullopt;
        }
        auto found = objects_.find(target.substr(0, dot));
        if (found == objects_.end()) return std::nullopt;
        auto* shortcut = std::get_if<ShortcutObject>(&found->second);
        if (shortcut == nullptr) return std::nullopt;
        const std::wstring property = target.substr(dot + 1);
        const std::wstring& text = value[0].token.text;
        if (same_word(property, L"TargetPath")) {
            shortcut->target = text;
        } else if (same_word(property, L"Arguments")) {
            shortcut->arguments = text;
        } else if (same_word(property, L"WorkingDirectory")) {
            shortcut->working_folder = text;
        } else if (same_word(property, L"IconLocation")) {
            shortcut->icon = text;
        } else if (same_word(property, L"Description")) {
            shortcut->description = text;
        } else {
            return std::nullopt;
        }
        return Flow::NEXT;
    }

    // $s.Save()
    std::optional<Flow> call_save(const std::wstring& call) {
        // "$s.Save" is split at its dot into the key "$s" and the method name. The object must be
        // a shortcut: a shell object has nothing to save.
        const std::size_t dot = call.find(L'.');
        if (dot == std::wstring::npos || !same_word(call.substr(dot + 1), L"Save")) return std::nullopt;
        auto found = objects_.find(call.substr(0, dot));
        if (found == objects_.end()) return std::nullopt;
        const auto* shortcut = std::get_if<ShortcutObject>(&found->second);
        if (shortcut == nullptr) return std::nullopt;
        // A failing method call is a terminating error.
        return save_shortcut(*shortcut) ? Flow::NEXT : Flow::FAILED;
    }

    static bool is_variable(const std::wstring& word) {
        // A word with a dot is a property and not a variable, which keeps "$s.Arguments" from
        // becoming a key of its own in objects_.
        return word.size() > 1 && word[0] == L'$' && word.find(L'.') == std::wstring::npos;
    }

    // A command is carried out only with the exact parameters listed for it. The checks come
    // before the effect, so a result of none means that nothing was done and the statement can be
    // recorded as skipped.
    std::optional<Flow> run_command(const Command& command) {
        if (same_word(command.name, L"Start-Sleep") && command.has_exactly({{L"Milliseconds", true}})) {
            const auto ms = number(command.value(L"Milliseconds"));
            // A quoted '-5' can get here as a value. The sign is checked because the cast to the
            // unsigned DWORD would turn it into a wait of many days.
            if (!ms || *ms < 0) return std::nullopt;
            ::Sleep(static_cast<DWORD>(*ms));
            return Flow::NEXT;
        }
        if (same_word(command.name, L"Wait-Process") &&
            command.has_exactly({{L"Id", true}, {L"Timeout", true}, {L"ErrorAction", true}}) &&
            same_word(command.value(L"ErrorAction"), L"SilentlyContinue")) {
            const auto id = number(command.value(L"Id"));
            const auto seconds = number(command.value(L"Timeout"));
            if (!id || !seconds || *id < 0 || *seconds < 0) return std::nullopt;
            // A process that is gone already is what the wait is for.
            if (HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(*id))) {
                ::WaitForSingleObject(process, static_cast<DWORD>(*seconds * 1000));
                ::CloseHandle(process);
            }
            // The script goes on whether the process ended or the time ran out; a timeout is not a
            // terminating error under SilentlyContinue.
            return Flow::NEXT;
        }
        if (same_word(command.name, L"Move-Item") && command.has_exactly({{L"LiteralPath", true},
                                                                          {L"Destination", true},
                                                                          {L"Force", false},
                                                                          {L"ErrorAction", true}})) {
            // The error action decides what a failed move means: under Stop it is FAILED and can
            // be caught by a try, under SilentlyContinue the script goes on. Other values are
            // refused. The destination is the full new name, not a folder to move into, and an
            // existing file there is replaced.
            const bool stop = same_word(command.value(L"ErrorAction"), L"Stop");
            if (!stop && !same_word(command.value(L"ErrorAction"), L"SilentlyContinue")) return std::nullopt;
            const bool moved =
                ::MoveFileExW(command.value(L"LiteralPath").c_str(), command.value(L"Destination").c_str(),
                              MOVEFILE_REPLACE_EXISTING);
            return moved || !stop ? Flow::NEXT : Flow::FAILED;
        }
        if (same_word(command.name, L"Start-Process") && command.has_exactly({{L"FilePath", true}})) {
            // Without a separate application name, CreateProcessW takes the program from the start
            // of the command line, so the path is quoted to keep one with spaces together. The
            // buffer must be writable, hence data() of a string that is not const. The new program
            // is not waited for.
            std::wstring command_line;
            tarnevo::host::append_quoted_arg(command_line, command.value(L"FilePath"));
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION started{};
            if (::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                 &startup, &started)) {
                ::CloseHandle(started.hThread);
                ::CloseHandle(started.hProcess);
            }
            return Flow::NEXT;
        }
        if (same_word(command.name, L"Remove-Item") &&
            command.has_exactly(
                {{L"LiteralPath", true}, {L"Recurse", false}, {L"Force", false}, {L"ErrorAction", true}}) &&
            same_word(command.value(L"ErrorAction"), L"SilentlyContinue")) {
            remove_tree(command.value(L"LiteralPath"));
            return Flow::NEXT;
        }
        return std::nullopt;
    }

    // A view, not a copy: the script's text must outlive the interpreter.
    std::wstring_view script_;
    // Keyed by the variable's name with its dollar sign, such as "$w".
    std::map<std::wstring, Object> objects_;
};

// The script of the command line; none when it carries none we can read.
std::optional<std::wstring> script_of(const std::vector<std::string>& args) {
    // Skips the known options before the script; -WindowStyle takes its value along. The first
    // script option ends the search, and any other argument, or a script option with nothing after
    // it, gives none.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string option = tarnevo::ascii_lower(args[i]);
        if (option == "-noprofile" || option == "-noninteractive") continue;
        if (option == "-windowstyle") {
            ++i;
            continue;
        }
        if (option == "-encodedcommand" && i + 1 < args.size()) {
            const std::optional<std::string> bytes = tarnevo::base64_decode(args[i + 1]);
            // UTF-16 units are two bytes each, so an odd count cannot be a whole script.
            if (!bytes || bytes->size() % 2 != 0) return std::nullopt;
            std::wstring script(bytes->size() / 2, L'\0');
            for (std::size_t k = 0; k < script.size(); ++k) {
                // The low byte comes first: the bytes 0x41 0x00 give 0x0041, "A". Going through
                // unsigned char keeps a byte of 0x80 or more from being sign-extended and spoiling
                // the other half.
                script[k] = static_cast<wchar_t>(static_cast<unsigned char>((*bytes)[2 * k]) |
                                                 static_cast<unsigned char>((*bytes)[2 * k + 1]) << 8);
            }
            return script;
        }
        if (option == "-command" && i + 1 < args.size()) {
            // PowerShell joins everything after -Command into the script.
            std::string script = args[i + 1];
            for (std::size_t k = i + 2; k < args.size(); ++k) script += " " + args[k];
            return widen(script);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = tarnevo::host::command_line_args(argc, argv);
    const std::optional<std::wstring> script = script_of(args);
    if (!script) {
        // With no script to show, the record gets the raw command line, so a test can see how the
        // program was called.
        record("unsupported", ::GetCommandLineW());
        return 0;
    }
    // Recorded before it is parsed or run, so the log holds the script even when it cannot be read
    // or the process ends halfway.
    record("script", *script);
    const std::optional<std::vector<Token>> tokens = tokenize(*script);
    std::size_t at = 0;
    std::optional<std::vector<Statement>> statements;
    if (tokens) statements = parse_block(*tokens, at, 0);
    if (!statements) {
        // A script that cannot be split or has unbalanced brackets is recorded a second time, now
        // as unsupported, and no part of it runs.
        record("unsupported", *script);
        return 0;
    }
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const Flow flow = Interpreter(*script).run_block(*statements);
    ::CoUninitialize();
    // Only a terminating error that no try caught gives 1. A break outside any loop ends the
    // script early but still counts as success.
    return flow == Flow::FAILED ? 1 : 0;
}
