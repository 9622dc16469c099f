/*
 * Hands control to movelta_lib::run, which ends the process itself.
 */
#include "app/movelta_lib.h"

int main() { movelta_lib::run(); }
