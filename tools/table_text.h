// Plain text tables for the terminal: columns as wide as their widest cell, two spaces apart.
#pragma once

#include <string>
#include <vector>

namespace tools {

class TableText {
public:
    explicit TableText(std::vector<std::string> header) { rows_.push_back(std::move(header)); }
    void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    std::string Text() const;

private:
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace tools
