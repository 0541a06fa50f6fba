#pragma once

#include <string>

// Windows only: the system's text for an error code from GetLastError, on one line.
std::string system_message(unsigned long error);
