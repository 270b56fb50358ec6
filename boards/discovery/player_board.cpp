// The player image's hook in the reset handler (startup.cpp): its board's start-up before main.
#include "player_start.h"

extern "C" void board_start_before_main() {
    discovery::start_player_board();
}
