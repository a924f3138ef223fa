// Reads docs/protocol.md the way its tests need it: every table with the
// heading it stands under, and the worked session as steps of bytes.
//
// Table rows are split at '|' and trimmed. The worked session is the fenced
// block of the section whose heading names it; in it, "C: NAME" starts bytes
// the client writes, "S: NAME" bytes the server writes, "D: TYPE CODE VALUE"
// an event from a pointer device, and indented lines carry hexadecimal bytes
// up to the first word that is not one ("??" stands for a byte that varies).
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace drapen::doc {

struct Table {
    std::string heading;  // the nearest heading above the table
    int line = 0;         // of the table's first row, for messages
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
};

inline constexpr int ANY_BYTE = -1;

struct Step {
    char who = 0;       // 'C' client writes, 'S' server writes, 'D' device event
    std::string label;  // what follows "C: " and so on
    int line = 0;
    std::vector<int> bytes;  // 0..255 or ANY_BYTE
};

struct ProtocolDoc {
    std::vector<Table> tables;
    std::vector<Step> session;
};

// Without backticks and surrounding white space.
inline std::string plain(const std::string& cell) {
    std::string out;
    for (char c : cell) {
        if (c != '`') out += c;
    }
    size_t b = out.find_first_not_of(" \t");
    size_t e = out.find_last_not_of(" \t");
    return b == std::string::npos ? std::string{} : out.substr(b, e - b + 1);
}

// A whole cell that is a number, decimal or 0x-hexadecimal.
inline std::optional<uint64_t> number(const std::string& cell) {
    std::string s = plain(cell);
    if (s.empty()) return std::nullopt;
    int base = 10;
    size_t at = 0;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        at = 2;
    }
    uint64_t v = 0;
    for (; at < s.size(); ++at) {
        char c = s[at];
        int d = c >= '0' && c <= '9' ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : 99;
        if (d >= base) return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return v;
}

namespace detail {

inline std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (size_t i = 1; i < line.size(); ++i) {  // behind the leading '|'
        if (line[i] == '|') {
            out.push_back(plain(cur));
            cur.clear();
        } else {
            cur += line[i];
        }
    }
    return out;
}

inline bool is_separator(const std::string& line) {
    return line.find_first_not_of("|-: ") == std::string::npos;
}

inline int hex_byte(const std::string& word) {
    if (word == "??") return ANY_BYTE;
    if (word.size() != 2) return -2;
    auto v = number("0x" + word);
    return v ? static_cast<int>(*v) : -2;
}

inline void session_line(const std::string& line, int number_of_line, std::vector<Step>& steps) {
    if (line.size() > 2 && line[1] == ':' && (line[0] == 'C' || line[0] == 'S' || line[0] == 'D')) {
        steps.push_back(Step{line[0], plain(line.substr(2)), number_of_line, {}});
        return;
    }
    if (steps.empty() || line.empty() || line[0] != ' ') return;
    std::istringstream words(line);
    for (std::string w; words >> w;) {
        int b = hex_byte(w);
        if (b == -2) break;  // the comment begins
        steps.back().bytes.push_back(b);
    }
}

}  // namespace detail

inline ProtocolDoc read_protocol_doc(const std::string& path) {
    ProtocolDoc doc;
    std::ifstream in(path);
    std::string line, heading;
    Table* table = nullptr;
    bool in_session = false, in_fence = false;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.rfind("```", 0) == 0) {
            in_fence = !in_fence;
            continue;
        }
        if (in_fence) {
            if (in_session) detail::session_line(line, n, doc.session);
            continue;
        }
        if (line.rfind('#', 0) == 0) {
            heading = line;
            in_session = line.find("worked session") != std::string::npos;
        }
        if (line.rfind('|', 0) != 0) {
            table = nullptr;
            continue;
        }
        if (table == nullptr) {
            doc.tables.push_back(Table{heading, n, detail::cells(line), {}});
            table = &doc.tables.back();
        } else if (!detail::is_separator(line)) {
            table->rows.push_back(detail::cells(line));
        }
    }
    return doc;
}

}  // namespace drapen::doc
