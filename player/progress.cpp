#include "player/progress.h"

#include <algorithm>
#include <cstdio>

#include "platform/platform.h"
#include "player/script_line.h"
#include "player/script_reader.h"

namespace {

constexpr long long pause_after_command_ms = 10;
constexpr int redraw_interval_ms = 100;

bool shown = false;
progress_state state;
// What the line was doing when the port was lost, to go back to when the wait for it ends.
activity before_loss = activity::sending;
long long before_loss_end_ms = 0;
long long total_pause_ms = 0;   // every pause of the script, when its length is known
long long pauses_begun_ms = 0;  // the pauses of the lines begun so far, this one's included
int losses = 0;
int comebacks = 0;
std::string drawn;            // what the terminal shows of the line now
std::size_t drawn_width = 0;  // the columns it covers, with the blanks that erased a longer one
long long drawn_at_ms = 0;    // when the line was last rewritten

long long seconds_up(long long ms) {
    return (std::max(ms, 0LL) + 999) / 1000;
}

// Reads the script as a run does, piece by piece, and totals its pieces and pauses. Only a regular
// file is read twice: a FIFO or a device would give its bytes to this count instead of the run.
bool total_script(const char* name, long long& pieces, long long& pause_ms) {
    if (!is_regular_file(name)) {
        return false;
    }
    script_file script;
    if (!open_script(script, name)) {
        return false;
    }
    char piece[piece_capacity];
    pieces = 0;
    pause_ms = 0;
    while (read_piece(script, piece) > 0) {
        cut_line(piece);
        pause_ms += split_line(piece).delay.ms;
        ++pieces;
    }
    std::fclose(script.file);
    return true;
}

std::string counted(int times) {
    return times == 1 ? "once" : times == 2 ? "twice" : std::to_string(times) + " times";
}

// Fits the text into the terminal's width: a line that wraps cannot be rewritten in place.
std::string fitted(std::string text) {
    int columns = stderr_columns();
    if (columns > 1 && text.size() >= static_cast<std::size_t>(columns)) {
        text.resize(static_cast<std::size_t>(columns - 1));
    }
    return text;
}

void draw(const std::string& text) {
    std::string out = "\r" + text;
    if (drawn_width > text.size()) {
        out += std::string(drawn_width - text.size(), ' ');
    }
    write_stderr_now(out);
    drawn = text;
    drawn_width = std::max(drawn_width, text.size());
}

// Two columns more than the line, where they fit: a terminal echoes a Ctrl-C as ^C after it.
void erase() {
    if (drawn_width > 0) {
        std::size_t columns = static_cast<std::size_t>(std::max(stderr_columns(), 0));
        std::size_t width = drawn_width + 2;
        if (columns > 0 && width >= columns) {
            width = std::max(columns - 1, drawn_width);
        }
        write_stderr_now("\r" + std::string(width, ' ') + "\r");
        drawn.clear();
        drawn_width = 0;
    }
}

}  // namespace

bool read_progress_setting(const char* text, bool& wanted) {
    std::string value = text == nullptr ? "" : text;
    if (value != "" && value != "0" && value != "1") {
        return false;
    }
    wanted = value != "0";
    return true;
}

std::string duration_text(long long ms) {
    long long s = std::max(ms, 0LL) / 1000;
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    }
    return text;
}

std::string status_text(const progress_state& state, long long now_ms) {
    std::string text = "line " + std::to_string(state.line);
    if (state.lines_total >= 0) {
        text += " of " + std::to_string(state.lines_total);
    }
    long long activity_left_ms = std::max(state.activity_end_ms - now_ms, 0LL);
    switch (state.doing) {
        case activity::sending:
            text += " | sending";
            break;
        case activity::pausing:
            text += " | pausing, " + duration_text(seconds_up(activity_left_ms) * 1000) + " left";
            break;
        case activity::waiting_for_port:
            text += " | waiting for the port, " +
                    duration_text(seconds_up(activity_left_ms) * 1000) + " left";
            break;
    }
    text += " | " + duration_text(now_ms - state.started_ms) + " elapsed";
    if (state.lines_total >= 0) {
        long long this_line_ms = state.doing == activity::pausing
                                     ? activity_left_ms
                                     : pause_after_command_ms + state.line_pause_ms;
        long long later_lines = std::max(state.lines_total - state.line, 0LL);
        long long to_go_ms = this_line_ms + std::max(state.later_pause_ms, 0LL) +
                             later_lines * pause_after_command_ms;
        text += ", about " + duration_text(seconds_up(to_go_ms) * 1000) + " to go";
    }
    return text;
}

void start_progress(bool show, const char* script_name) {
    shown = show;
    state = progress_state{};
    total_pause_ms = 0;
    pauses_begun_ms = 0;
    losses = 0;
    comebacks = 0;
    drawn.clear();
    drawn_width = 0;
    if (!shown) {
        return;
    }
    long long pieces = 0;
    if (total_script(script_name, pieces, total_pause_ms)) {
        state.lines_total = pieces;
    }
    state.started_ms = monotonic_ms();
    drawn_at_ms = state.started_ms - redraw_interval_ms;  // the first refresh draws at once
    tick_while_sleeping(progress_refresh, redraw_interval_ms);
}

void progress_line(std::int32_t pause_ms) {
    if (!shown) {
        return;
    }
    ++state.line;
    state.doing = activity::sending;
    state.line_pause_ms = pause_ms;
    pauses_begun_ms += pause_ms;
    state.later_pause_ms = total_pause_ms - pauses_begun_ms;
    progress_refresh();
}

void progress_pause() {
    if (!shown) {
        return;
    }
    state.doing = activity::pausing;
    state.activity_end_ms = monotonic_ms() + state.line_pause_ms;
    progress_refresh();
}

void progress_port_lost(long long until_ms) {
    if (!shown) {
        return;
    }
    ++losses;
    progress_port_waited(until_ms);
}

void progress_port_waited(long long until_ms) {
    if (!shown) {
        return;
    }
    if (state.doing != activity::waiting_for_port) {
        before_loss = state.doing;
        before_loss_end_ms = state.activity_end_ms;
    }
    state.doing = activity::waiting_for_port;
    state.activity_end_ms = until_ms;
    progress_refresh();
}

void progress_port_back() {
    ++comebacks;
    progress_port_gone();
}

void progress_port_gone() {
    if (state.doing == activity::waiting_for_port) {
        state.doing = before_loss;
        state.activity_end_ms = before_loss_end_ms;
    }
    progress_refresh();
}

void progress_refresh() {
    if (!shown) {
        return;
    }
    long long now = monotonic_ms();
    if (now - drawn_at_ms < redraw_interval_ms) {
        return;
    }
    std::string text = fitted(status_text(state, now));
    if (text != drawn) {
        draw(text);
        drawn_at_ms = now;
    }
}

void progress_clear() {
    if (shown) {
        erase();
    }
}

void finish_progress(bool stopped) {
    if (!shown) {
        return;
    }
    tick_while_sleeping(nullptr, 0);
    erase();
    long long elapsed = monotonic_ms() - state.started_ms;
    std::string summary;
    if (stopped) {
        summary = "complay: stopped in line " + std::to_string(state.line);
        if (state.lines_total >= 0) {
            summary += " of " + std::to_string(state.lines_total);
        }
        summary += " after " + duration_text(elapsed);
    } else {
        summary = "complay: " + std::to_string(state.line) +
                  (state.line == 1 ? " line" : " lines") + " played in " + duration_text(elapsed);
    }
    if (losses > 0) {
        summary +=
            "; the port was lost " + counted(losses) +
            (comebacks == 0 ? " and did not come back" : " and came back " + counted(comebacks));
    }
    write_stderr_now(summary + "\n");
    shown = false;
}
