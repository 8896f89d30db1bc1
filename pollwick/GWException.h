// The two failures of the download code that its callers tell apart.
#pragma once

#include <stdexcept>
#include <string>

namespace pollwick {

// The general failure of the download code.
class GWException : public std::runtime_error {
public:
    explicit GWException(const std::string& message) : std::runtime_error(message) {}
};

// A page or file could not be downloaded. Deliberately not a GWException: callers tell the two apart.
class GWSiteCheckException : public std::runtime_error {
public:
    explicit GWSiteCheckException(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace pollwick
