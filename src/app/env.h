// Environment defaults of options. Every reader is lenient: a value that does
// not read gives the fallback, never an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zel::app {

std::string getenv(const char* key, const std::string& fallback);
std::string getenv(const char* key, const char* fallback);
bool getenvBool(const char* key, bool fallback);
// getenvInt reads the same range as getenvInt64: the agent's integers are 64 bits wide.
int64_t getenvInt(const char* key, int64_t fallback);
int64_t getenvInt64(const char* key, int64_t fallback);
double getenvFloat(const char* key, double fallback);

// The readers' parsing of an already-fetched value, exposed for tests.
bool LeadingInt64(const std::string& trimmed, int64_t* out);
bool LeadingFloat(const std::string& trimmed, double* out);

// shellJoin quotes arguments that hold a blank, tab or quote for display.
std::string shellJoin(const std::vector<std::string>& args);

}  // namespace zel::app
