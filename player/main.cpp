/*
 * Plays the run between platform setup and teardown, then ends by any stop request.
 */
#include "platform/platform.h"
#include "player/console.h"
#include "player/player.h"

int main(int argc, char** argv) {
    start_platform();
    console_open();
    int status = finish_run(run_player(argc, argv));
    finish_platform();
    // Comes last, so the transcript is flushed before a stop ends the process.
    end_if_stopped();
    return status;
}
