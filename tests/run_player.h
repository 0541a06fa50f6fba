#pragma once

#include <string>
#include <vector>

#include "player/player.h"

// Runs run_player on these arguments, the program's name first, as main hands them over.
inline int run_player_on(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return run_player(static_cast<int>(arguments.size()), argv.data());
}
