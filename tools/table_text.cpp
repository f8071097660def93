// Plain text tables for the terminal.
#include "tools/table_text.h"

#include <algorithm>

namespace tools {

// Two passes over rows_: first every column's width becomes its widest cell, header included; then
// each row is written with those widths.
std::string TableText::Text() const {
    std::vector<size_t> widths;
    for (const auto& row : rows_) {
        // Rows may be ragged: widths grows to the longest row seen.
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    std::string out;
    for (const auto& row : rows_) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // Width 5, cell "in": 5 - 2 + 2 = 5 spaces; a row's last cell gets no padding, so
            // lines end without blanks.
            if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace tools
